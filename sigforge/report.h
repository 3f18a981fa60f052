// The compiler's summary report and its logger.
#pragma once

#include <chrono>
#include <ostream>
#include <string>

#include "sigforge/rules_database.h"
#include "sigforge/yaml_rules_file.h"

namespace sigforge {

// Writes lines prefixed with the local date and time, adding the line feed when missing.
class Logger {
  public:
    explicit Logger(std::ostream& out) : out_(out) {}
    void Print(const std::string& line);

  private:
    std::ostream& out_;
};

// "file.Signs = ..." to "file.RulesMap = ...": what the sources hold.
std::string SourcesSummary(const YamlRulesFile& file);

// The third column of the function listing.
std::string FunctionDescription(const RulesDatabaseFunction& function);

// The function listing: one block per letter and the `rinit` line, sorted as texts.
std::string FunctionListing(const RulesDatabase& db);

// "---\nDB Functions = ..., List:\n<listing>---\n".
std::string BuildSummary(const RulesDatabase& db, std::chrono::nanoseconds elapsed);

// "HS = ..., Total Size = ..., List:\n<databases>\n---\n".
std::string DatabaseSummary(const RulesDatabase& db);

}  // namespace sigforge
