// libcurl loaded on first use: which libraries load, what a failed load leaves, and
// that nothing is loaded until asked. The loader's state lives for the process, so each
// case runs in a child of its own (a death test that exits with 0 when all held).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "module/curl_library.h"

namespace {

struct LoadCase {
    const char* name;
    const char* library;
    bool loads;
    const char* error_holds;  // a piece of curl_library_error after the load
};

void PrintTo(const LoadCase& c, std::ostream* os) {
    *os << c.name;
}

// In the child: 0 when the load gave what the case says, else the number of the check
// that failed.
int check_load(const LoadCase& c) {
    if (curl_library_loaded() != nullptr) return 1;
    int rc = curl_library_load(c.library);
    const CurlLibrary* curl = curl_library();
    if ((rc == 0) != c.loads || (curl != nullptr) != c.loads || curl_library_loaded() != curl) return 2;
    if (strstr(curl_library_error(), c.error_holds) == nullptr) return 3;
    if (!c.loads) return 0;
    // Every function came from the library and answers like libcurl.
    if (curl->global_init == nullptr || curl->global_cleanup == nullptr || curl->easy_perform == nullptr ||
        curl->easy_setopt == nullptr || curl->easy_getinfo == nullptr)
        return 4;
    if (curl->global_init(CURL_GLOBAL_ALL) != CURLE_OK) return 5;
    CURL* handle = curl->easy_init();
    if (handle == nullptr) return 6;
    long code = -1;
    if (curl->easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK || code != 0) return 7;
    curl_slist* list = curl->slist_append(nullptr, "A: b");
    if (list == nullptr || strcmp(list->data, "A: b") != 0) return 8;
    curl->slist_free_all(list);
    curl->easy_cleanup(handle);
    curl->global_cleanup();
    return 0;
}

class CurlLibraryLoad : public ::testing::TestWithParam<LoadCase> {};

TEST_P(CurlLibraryLoad, GivesEveryFunctionOrNone) {
    EXPECT_EXIT(exit(check_load(GetParam())), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, CurlLibraryLoad,
    ::testing::Values(
        LoadCase{"system_libcurl", kCurlLibraryName, true, ""},
        LoadCase{"missing", "libvexa-no-such-curl.so.4", false, "libvexa-no-such-curl.so.4"},
        // A library that loads but is not libcurl: nothing half-resolved is handed out.
        LoadCase{"not_libcurl", "libz.so.1", false, "curl_"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CurlLibrary, AFailedLoadIsKeptForTheProcess) {
    EXPECT_EXIT(
        {
            if (curl_library_load("libvexa-no-such-curl.so.4") != -1) exit(1);
            // The system's libcurl is there, but the answer stands: no path search per lookup.
            if (curl_library() != nullptr || curl_library_load(kCurlLibraryName) != -1) exit(2);
            exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(CurlLibrary, LoadsOnlyWhenFirstAsked) {
    EXPECT_EXIT(
        {
            if (curl_library_loaded() != nullptr) exit(1);
            if (curl_library() == nullptr) exit(2);
            if (curl_library_loaded() != curl_library()) exit(3);
            exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
