#pragma once
// The call context a matcher test judges: argument slots, the current script, the
// administrator regex, the dangerous-file list and the white list, in a private temporary
// directory. Everything is switched off again when the environment ends.
#include <cstdint>
#include <string>
#include <vector>

#include "shared-storage/string_map.h"
#include "tests/support/temp_dir.h"

namespace matcher_test {

class MatcherEnv {
  public:
    MatcherEnv();
    ~MatcherEnv();
    MatcherEnv(const MatcherEnv&) = delete;
    MatcherEnv& operator=(const MatcherEnv&) = delete;

    void set_call(const std::vector<std::string>& args, const char* script);
    // Compiles the expression and loads it as the administrator's regex, enabled.
    void set_admin_regex(const char* expression);
    // A version 4 white list with one global record.
    void set_whitelist_global(const std::vector<uint32_t>& ids);
    // Lists an absolute path on a dangerous-file directory of this environment.
    void add_dangerous_file(const std::string& path);
    const std::string& dir() const { return dir_; }

  private:
    test_support::TempDir temp_;
    std::string dir_;
    StrMap whitelist_{};
    bool whitelist_loaded_ = false;
};

}  // namespace matcher_test
