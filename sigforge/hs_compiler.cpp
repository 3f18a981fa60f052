/*
 * Wraps the Hyperscan calls so that callers get a value paired with an optional Error instead of
 * return codes and out-parameters. Compile errors pass through CompileFailure, which also releases
 * Hyperscan's error object; the other calls wrap their own return code. A database returned
 * without an error belongs to the caller, who releases it with FreeDatabase. The aligned allocator
 * has to be installed before the first compile whose database needs it.
 */
#include "sigforge/hs_compiler.h"

#include <cstdlib>

#include "sigforge/text_format.h"

namespace sigforge::hs {
namespace {

// A failed compile: the compiler's own message, or the return code wrapping the
// "compiler failed" error.
MaybeError CompileFailure(hs_error_t code, hs_compile_error_t* error) {
    MaybeError result;
    if (code == HS_COMPILER_ERROR && error != nullptr) {
        result = Error{error->message ? error->message : "", std::nullopt};
    } else {
        // A code of -2 gives "compile error -2, The pattern compiler failed." The text and the
        // wrapped code are those of HS_COMPILER_ERROR, and only the number in the message tells
        // what was returned.
        result = Error{Format("compile error %d, %s", code, HsErrorText(HS_COMPILER_ERROR).c_str()),
                       HS_COMPILER_ERROR};
    }
    // Freed only now because the message copied into the result belongs to this object.
    if (error != nullptr) hs_free_compile_error(error);
    return result;
}

void* AlignedAlloc(size_t size) {
    void* memory = nullptr;
    // posix_memalign reports failure by its return value and need not set the pointer, so null is
    // returned explicitly.
    if (posix_memalign(&memory, 64, size) != 0) return nullptr;
    return memory;
}

}  // namespace

std::string HsErrorText(hs_error_t code) {
    switch (code) {
        case 0:
            return "The engine completed normally.";
        case -1:
            return "A parameter passed to this function was invalid.";
        case -2:
            return "A memory allocation failed.";
        case -3:
            return "The engine was terminated by callback.";
        case -4:
            return "The pattern compiler failed.";
        case -5:
            return "The given database was built for a different version of Hyperscan.";
        case -6:
            return "The given database was built for a different platform (i.e., CPU type).";
        case -7:
            return "The given database was built for a different mode of operation.";
        case -8:
            return "A parameter passed to this function was not correctly aligned.";
        case -9:
            return "The memory allocator did not correctly return aligned memory.";
        case -10:
            return "The scratch region was already in use.";
        case -11:
            return "Unsupported CPU architecture.";
        default:
            return Format("unexpected error, %d", code);
    }
}

std::pair<hs_database_t*, MaybeError> Compile(const std::string& expression, unsigned flags, unsigned mode,
                                              const hs_platform_info_t* platform) {
    hs_database_t* db = nullptr;
    hs_compile_error_t* error = nullptr;
    // The expression is passed as a C string, so a zero byte inside it would end the pattern
    // there.
    const hs_error_t code = hs_compile(expression.c_str(), flags, mode, platform, &db, &error);
    if (code != HS_SUCCESS) return {nullptr, CompileFailure(code, error)};
    return {db, std::nullopt};
}

std::pair<hs_database_t*, MaybeError> CompileMulti(const std::vector<Pattern>& patterns, unsigned mode,
                                                   const hs_platform_info_t& platform) {
    std::vector<const char*> expressions;
    std::vector<unsigned> flags;
    std::vector<unsigned> ids;
    // One null entry for each pattern means that none has extended parameters.
    std::vector<const hs_expr_ext_t*> extensions(patterns.size(), nullptr);
    for (const auto& p : patterns) {
        // These pointers borrow from the caller's patterns, which must not change until the
        // compile call returns. The arrays are parallel: entry i in each describes pattern i.
        expressions.push_back(p.Expression.c_str());
        flags.push_back(p.Flags);
        ids.push_back(p.Id);
    }
    hs_database_t* db = nullptr;
    hs_compile_error_t* error = nullptr;
    const hs_error_t code =
        hs_compile_ext_multi(expressions.data(), flags.data(), ids.data(), extensions.data(),
                             static_cast<unsigned>(patterns.size()), mode, &platform, &db, &error);
    if (code != HS_SUCCESS) return {nullptr, CompileFailure(code, error)};
    return {db, std::nullopt};
}

std::pair<size_t, MaybeError> DatabaseSize(const hs_database_t* db) {
    size_t size = 0;
    const hs_error_t code = hs_database_size(db, &size);
    // Here the error carries the code that was really returned, so a caller can compare it.
    if (code != HS_SUCCESS) return {0, Error{HsErrorText(code), code}};
    return {size, std::nullopt};
}

MaybeError FreeDatabase(hs_database_t* db) {
    const hs_error_t code = hs_free_database(db);
    if (code != HS_SUCCESS) return Error{HsErrorText(code), code};
    return std::nullopt;
}

std::string Version() {
    return hs_version();
}

void InstallAlignedDatabaseAllocator() {
    // The setting applies to the whole process. std::free is the right partner because
    // posix_memalign memory is released with free; a replacement for one function needs a matching
    // one for the other.
    hs_set_database_allocator(AlignedAlloc, std::free);
}

}  // namespace sigforge::hs
