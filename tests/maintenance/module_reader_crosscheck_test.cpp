// iniblend's output read by the module's own module.ini reader: every key reads
// back as before a compact or aligned rewrite, and as iniblend itself read it.
#include <gtest/gtest.h>

#include "module/config_ini.h"
#include "maintenance/iniblend/ini_file.h"
#include "tests/maintenance/module_ini_reference.h"
#include "tests/maintenance/test_util.h"

namespace iniblend {
namespace {

using vexa::maint::testing::TempDir;

// Load, lookup and free work on state inside the module's reader, so one file must be freed before
// the next is loaded. Values are copied into strings before config_free. A key for which
// config_get returns null is left out, so absent and empty stay distinct in the comparison.
std::map<std::string, std::string> readByModule(const std::string& path,
                                                const std::vector<std::string>& keys) {
    config_load(path.c_str());
    std::map<std::string, std::string> out;
    for (const std::string& k : keys)
        if (const char* v = config_get(k.c_str())) out[k] = v;
    config_free();
    return out;
}

TEST(ModuleReaderCrossCheck, RewritesReadBackUnchanged) {
    TempDir dir;
    std::string text =
        "# c\n a = 1\nb==2\ncr=x\ry\n\"q\" = \"v\"\n; x = y\nk=on ; note\nlong=" + std::string(29990, 'l') +
        "\n" + std::string(30005, 'm') + "=cut\n[s]\nc = 3\n\ttabbed\t=\tv\t\nk=late\n";
    std::string before = dir.write("before.ini", text);
    std::vector<std::string> keys;
    // The same key list serves for the file before and after the rewrite, so a key lost on the way
    // shows up as a difference.
    for (const auto& [k, v] : testing::moduleRead(before)) keys.push_back(k);
    auto expected = readByModule(before, keys);
    // Stops the test here on a mismatch, because the later checks build on these values.
    ASSERT_EQ(expected, testing::moduleRead(before));  // the restated reader agrees with the module's
    auto file = IniFile::parse(text).value;
    for (bool pretty : {false, true}) {
        auto out = file.serialize(pretty);
        ASSERT_FALSE(out.err) << out.err.message();
        EXPECT_EQ(readByModule(dir.write("after.ini", out.value), keys), expected)
            << (pretty ? "pretty" : "compact");
    }
    // These are the keys of the default section as iniblend sees them. The module pays no heed to
    // section headings, so for it "k=late" below [s] replaces the earlier "k".
    for (const std::string& k : file.keys()) {
        if (k == "k") continue;  // a later section line overrides it for the module
        EXPECT_EQ(file.get(k), expected[k]) << k;
    }
}

TEST(ModuleReaderCrossCheck, MergedFixtureReadsAsMerged) {
    // Lookups go by name, so the names are first collected with the restated reader.
    auto keysOf = [](const std::string& path) {
        std::vector<std::string> keys;
        for (const auto& [k, v] : testing::moduleRead(path)) keys.push_back(k);
        return keys;
    };
    std::string merged = vexa::maint::testing::fixture("iniblend/merged.module.ini");
    auto module = readByModule(merged, keysOf(merged));
    EXPECT_EQ(module["send_statistics"], "off");
    EXPECT_EQ(module["config_reload_sec"], "60");
    // The quotes are part of the value, just as the text after ";" is in the next check.
    EXPECT_EQ(module["path_to_log_new"], "\"sock:/opt/zentrix/lib/tavrin.sock\"");
    EXPECT_EQ(module["admin_key"], "x ; not a comment");
    std::string pretty = vexa::maint::testing::fixture("iniblend/merged-pretty-removed.module.ini");
    auto aligned = readByModule(pretty, keysOf(pretty));
    EXPECT_EQ(aligned["send_statistics"], "off");
    EXPECT_EQ(aligned["filter_messages_skip"], "10");
    EXPECT_EQ(aligned.count("old_only"), 0u);
}

}  // namespace
}  // namespace iniblend
