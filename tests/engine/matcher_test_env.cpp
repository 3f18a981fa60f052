/*
 * Drives the engine's process-wide call state for matcher tests by writing small input files into
 * a private directory and loading them through the engine's own functions. set_call hands over the
 * arguments, the script and the white list, so a white list has to be loaded before the call that
 * should see it. The destructor undoes these settings, because the next test in the process would
 * otherwise inherit them.
 */
#include "tests/engine/matcher_test_env.h"

#include <fcntl.h>
#include <pcre.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "engine/admin_regex.h"
#include "engine/call_args.h"
#include "engine/current_script.h"
#include "engine/rules_whitelist.h"
#include "engine/sha256_text.h"

namespace matcher_test {
namespace {

// The regex loader only takes a file newer than the last one it read.
timespec next_mtime() {
    // Starts ahead of the clock and is shared by the whole process, so a later file counts as
    // newer even when both are written within the same second.
    static time_t next = time(nullptr) + 10;
    return timespec{next++, 0};
}

}  // namespace

MatcherEnv::MatcherEnv() : dir_(temp_.path()) {}

MatcherEnv::~MatcherEnv() {
    admin_regex_set_enabled(0);
    admin_regex_free();
    dangerlist_open(nullptr);
    if (whitelist_loaded_) rules_whitelist_free(&whitelist_);
    rules_set_current_script(nullptr, nullptr, 1);
    call_arg_reset();
}

void MatcherEnv::set_call(const std::vector<std::string>& args, const char* script) {
    call_arg_reset();
    for (const auto& a : args) call_arg_add(a.data(), static_cast<int32_t>(a.size()));
    rules_set_current_script(script, whitelist_loaded_ ? &whitelist_ : nullptr, 1);
}

void MatcherEnv::set_admin_regex(const char* expression) {
    const char* error = nullptr;
    int offset = 0;
    pcre* code = pcre_compile(expression, 0, &error, &offset, nullptr);
    if (code == nullptr) throw std::runtime_error(error);
    size_t size = 0;
    pcre_fullinfo(code, nullptr, PCRE_INFO_SIZE, &size);
    std::string path = dir_ + "/tv-combined-compiled";
    {
        // The inner scope closes the file before its time is set; a later flush would move the
        // time back to now.
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(code), static_cast<std::streamsize>(size));
    }
    pcre_free(code);
    timespec times[2] = {next_mtime(), next_mtime()};
    times[0] = times[1];
    utimensat(AT_FDCWD, path.c_str(), times, 0);
    admin_regex_reload_file(path.c_str());
    admin_regex_set_enabled(1);
    if (admin_regex_pattern() == nullptr) throw std::runtime_error("admin regex not loaded");
}

// Byte layout for {3004}: 4 for the version, 2 for the name length, 1 zero byte as the name, 1 for
// the count and 4 for the id, 12 in total. The count is one byte, so at most 255 ids fit.
void MatcherEnv::set_whitelist_global(const std::vector<uint32_t>& ids) {
    std::string bytes;
    auto put = [&bytes](const void* p, size_t n) { bytes.append(static_cast<const char*>(p), n); };
    uint32_t api = kRulesWhitelistApi4;
    put(&api, 4);
    uint16_t name_length = 1;
    put(&name_length, 2);
    bytes.push_back('\0');
    auto count = static_cast<uint8_t>(ids.size());
    put(&count, 1);
    for (uint32_t id : ids) put(&id, 4);
    std::string path = dir_ + "/rules_whitelist";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    if (whitelist_loaded_) rules_whitelist_free(&whitelist_);
    rules_whitelist_load(&whitelist_, path.c_str());
    whitelist_loaded_ = true;
}

void MatcherEnv::add_dangerous_file(const std::string& path) {
    std::string list = dir_ + "/dangerlist/";
    std::filesystem::create_directories(list);
    // Room for 64 hex digits and the terminator; the empty file's name alone is the entry.
    char name[65];
    sha256_hex_text(path.c_str(), name);
    std::ofstream(list + name) << "";
    dangerlist_open(list.c_str());
}

}  // namespace matcher_test
