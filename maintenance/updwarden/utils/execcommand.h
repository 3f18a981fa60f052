// Running the package tools: no shell, standard output and error interleaved
// as written, and the whole process group ended when the time-out runs out.
#pragma once

#include <string>
#include <vector>

#include "maintenance/common/duration.h"
#include "maintenance/common/error.h"

namespace updwarden::utils {

using vexa::maint::Duration;
using vexa::maint::Error;

struct CommandOutput {
    std::string output;  // standard output and standard error, in the order written
    Error err;           // failed start, non-zero status or killed at the time-out
};

class ExecCommander {
  public:
    virtual ~ExecCommander() = default;
    virtual CommandOutput ExecCommand(const std::string& name, const std::vector<std::string>& args) = 0;
};

class ExecCommandWithTimeout : public ExecCommander {
  public:
    explicit ExecCommandWithTimeout(Duration timeout) : timeout_(timeout) {}
    CommandOutput ExecCommand(const std::string& name, const std::vector<std::string>& args) override;

  private:
    Duration timeout_;
};

// The program file for `name`: itself when it holds a "/", else the first
// executable file of that name in a PATH directory.
vexa::maint::Result<std::string> lookPath(const std::string& name);

}  // namespace updwarden::utils
