// A thin layer over the Hyperscan compiler: compile one expression or a set, read a
// database's size, and the texts of Hyperscan's return codes.
#pragma once

#include <hs/hs.h>

#include <string>
#include <utility>
#include <vector>

#include "sigforge/error.h"

namespace sigforge::hs {

struct Pattern {
    std::string Expression;
    unsigned Flags = 0;
    unsigned Id = 0;
};

// The text of a Hyperscan return code ("unexpected error, %d" for an unknown one).
std::string HsErrorText(hs_error_t code);

// Compiles one expression; `platform` null means the running machine.
std::pair<hs_database_t*, MaybeError> Compile(const std::string& expression, unsigned flags, unsigned mode,
                                              const hs_platform_info_t* platform);

// Compiles a set of patterns into one database.
std::pair<hs_database_t*, MaybeError> CompileMulti(const std::vector<Pattern>& patterns, unsigned mode,
                                                   const hs_platform_info_t& platform);

std::pair<size_t, MaybeError> DatabaseSize(const hs_database_t* db);
MaybeError FreeDatabase(hs_database_t* db);
std::string Version();

// Makes Hyperscan allocate databases at 64-byte boundaries, so that an image copied to
// a 64-byte aligned place of the rule file keeps the alignment of its bytecode.
void InstallAlignedDatabaseAllocator();

}  // namespace sigforge::hs
