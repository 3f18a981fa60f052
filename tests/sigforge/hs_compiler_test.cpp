/*
 * Checks the wrappers over Hyperscan and PCRE against the installed libraries. The compile
 * wrappers hand back an error value that is false on success, alone or paired with the result, and
 * the tests read the message from it. The allocator is installed before the multi-pattern compile
 * because the database memory is obtained there and must come out aligned.
 */
#include "sigforge/hs_compiler.h"

#include <gtest/gtest.h>

#include "sigforge/pcre_compiler.h"

namespace sigforge {
namespace {

TEST(HsCompiler, ReturnCodeTexts) {
    const struct {
        hs_error_t code;
        const char* text;
    } cases[] = {
        {0, "The engine completed normally."},
        {-1, "A parameter passed to this function was invalid."},
        {-4, "The pattern compiler failed."},
        {-6, "The given database was built for a different platform (i.e., CPU type)."},
        {-11, "Unsupported CPU architecture."},
        {-99, "unexpected error, -99"},
        {3, "unexpected error, 3"},
    };
    for (const auto& c : cases) EXPECT_EQ(hs::HsErrorText(c.code), c.text) << c.code;
}

TEST(HsCompiler, CompileErrorsCarryTheCompilersMessage) {
    auto [db, error] = hs::Compile("a(", HS_FLAG_DOTALL, HS_MODE_BLOCK, nullptr);
    EXPECT_EQ(db, nullptr);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message, "Missing close parenthesis for group started at index 1.");
    EXPECT_FALSE(error->wrapped_hs_code);
}

TEST(HsCompiler, GenericMultiPatternDatabaseIsAlignedAndSized) {
    hs::InstallAlignedDatabaseAllocator();
    // In Hyperscan a zeroed platform means generic tuning and no special CPU features, so the
    // database does not depend on the machine that builds it.
    const hs_platform_info_t generic{};
    // Hyperscan takes a back-reference only in prefilter mode, where it may report more than the
    // expression matches.
    auto [db, error] =
        hs::CompileMulti({{"abc", HS_FLAG_DOTALL, 16}, {"(x)\\1", HS_FLAG_DOTALL | HS_FLAG_PREFILTER, 40}},
                         HS_MODE_BLOCK, generic);
    ASSERT_FALSE(error) << error->message;
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(db) % 64, 0u);
    auto [size, size_error] = hs::DatabaseSize(db);
    EXPECT_FALSE(size_error);
    EXPECT_GT(size, 0u);
    EXPECT_FALSE(hs::FreeDatabase(db));
    // The library's version, whichever is installed: the headers it was built with name it.
    const std::string headers_version =
        std::to_string(HS_MAJOR) + "." + std::to_string(HS_MINOR) + "." + std::to_string(HS_PATCH);
    EXPECT_EQ(hs::Version().rfind(headers_version, 0), 0u) << hs::Version();
}

TEST(PcreCompiler, CodeAndStudyBytes) {
    pcre8::Compiled compiled;
    EXPECT_FALSE(pcre8::Compile("abc|abd", 0, compiled));
    EXPECT_GT(compiled.code.size(), 16u);
    EXPECT_FALSE(compiled.study.empty());  // a fixed first character gives study data
    // The look-behind has no fixed length, which PCRE refuses. The same object is used again to
    // show that a failure clears the earlier code.
    const MaybeError error = pcre8::Compile("(?<=a+)b", 0, compiled);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message, "can not compile string");
    EXPECT_TRUE(compiled.code.empty());
}

}  // namespace
}  // namespace sigforge
