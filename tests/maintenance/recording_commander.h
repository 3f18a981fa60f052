// A fake command runner: records every program and argument list and answers
// from a script of outputs and errors, so tests see the exact command lines.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "maintenance/updwarden/utils/execcommand.h"

namespace updwarden::testing {

struct RecordedCommand {
    std::string name;
    std::vector<std::string> args;
    bool operator==(const RecordedCommand&) const = default;
};

class RecordingCommander : public utils::ExecCommander {
  public:
    // Answers are used in order; with none left, empty output and no error.
    void answer(std::string output, std::string error = "") {
        answers_.push_back(
            {std::move(output), error.empty() ? vexa::maint::Error() : vexa::maint::Error::make(error)});
    }
    utils::CommandOutput ExecCommand(const std::string& name, const std::vector<std::string>& args) override {
        calls.push_back({name, args});
        if (answers_.empty()) return {};
        utils::CommandOutput out = answers_.front();
        answers_.pop_front();
        return out;
    }
    std::vector<RecordedCommand> calls;

  private:
    std::deque<utils::CommandOutput> answers_;
};

}  // namespace updwarden::testing
