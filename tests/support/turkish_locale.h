// Builds the tr_TR.ISO-8859-9 locale into a private directory and points LOCPATH at it, so
// a test can switch to the locale in which toupper('i') is 0xDD without depending on the
// locales the machine happens to have generated.
#pragma once

#include <cstdlib>
#include <string>

namespace test_support {

constexpr const char* kTurkishLocale = "tr_TR.ISO-8859-9";

// True when the locale was built under dir and LOCPATH now names dir.
inline bool build_turkish_locale(const std::string& dir) {
    std::string command =
        "localedef -c -i tr_TR -f ISO-8859-9 '" + dir + "/" + kTurkishLocale + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return false;
    return setenv("LOCPATH", dir.c_str(), 1) == 0;
}

}  // namespace test_support
