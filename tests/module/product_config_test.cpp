// Product YAML configuration: token walk, change stamps, global/user merge.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "module/product_config.h"
#include "tests/support/temp_dir.h"

namespace {

// Exercises the YAML reader, the merge of global and user files and the change stamps through real
// files in a temporary directory. A test writes a file, calls the reload and compares the merged
// values left in config_. The reload decides from file times whether anything is new, so files go
// through write() or touch(), which give them distinct times. config_ and its stamps carry over
// from one reload to the next within a test, so the order of writes and reloads is part of what is
// checked.
class ProductConfigFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = temp_.path();
        nonpriv_ = dir_ + "/zentrix-merged-nonprivileged.config";
        merged_ = dir_ + "/zentrix-merged.config";
        user_ = dir_ + "/user.config";
        product_config_start(&config_);
    }

    // Writes the file and gives it a distinct modification time.
    void write(const std::string& path, const std::string& text) {
        // The temporary stream closes the file at the end of this statement, so touch() sets its
        // time after the last byte is written and no later flush can replace that time.
        std::ofstream(path) << text;
        touch(path);
    }
    void touch(const std::string& path) {
        struct timespec times[2];
        clock_gettime(CLOCK_REALTIME, &times[0]);
        // The growing offset separates files written within the same second: at second T the first
        // call gives T+1 and the second T+2, so no pause is needed between writes.
        times[0].tv_sec += ++tick_;
        times[1] = times[0];
        utimensat(AT_FDCWD, path.c_str(), times, 0);
    }
    // Returns the reload's own answer, 1 when something was read and 0 when nothing was. Without a
    // user the user path is null.
    int reload(bool with_user = true) {
        return yaml_configs_reload_from(&config_, nonpriv_.c_str(), merged_.c_str(),
                                        with_user ? user_.c_str() : nullptr);
    }
    // Sets the four values to -1 before reading, so a key the text does not set shows up as -1 and
    // can be told from an explicit off, which gives 0.
    int read(const std::string& text, int user, YamlConfigValues* values) {
        write(user_, text);
        *values = YamlConfigValues{-1, -1, -1, -1};
        return yaml_config_read(user_.c_str(), user, values);
    }

    test_support::TempDir temp_;
    std::string dir_, nonpriv_, merged_, user_;
    ProductConfig config_{};
    int tick_ = 0;
};

TEST_F(ProductConfigFiles, TokenWalk) {
    YamlConfigValues v;
    // Switch words are accepted in different letter case (On, TRUE), while mode words must match
    // exactly, as the Block cases below show.
    EXPECT_EQ(read("TAVRIN:\n  mode: KILL\n  blamer: On\n  jit_compatible_mode: false\n"
                   "  log_whitelisted: TRUE\nPERMISSIONS:\n  user_override_tavrin: true\n",
                   0, &v),
              kModeKill);
    EXPECT_EQ(v.blamer, 1);
    EXPECT_EQ(v.jit_compatible_mode, 0);
    EXPECT_EQ(v.log_whitelisted, 1);
    EXPECT_EQ(v.user_override, 1);

    EXPECT_EQ(read("TAVRIN:\n  mode: Block\n", 0, &v), kModeDisabled) << "mode words with case";
    // The same bad mode gives a different fallback by file kind: disabled for the global file (0),
    // unset for a user file (1), so that a user file without a valid mode does not override the
    // global one.
    EXPECT_EQ(read("TAVRIN:\n  mode: Block\n", 1, &v), kModeUnset);
    EXPECT_EQ(read("OTHER:\n  mode: LOG\n", 0, &v), kModeDisabled) << "mode outside TAVRIN";
    // An invalid later word does not leave the earlier LOG in force; the result is the fallback.
    EXPECT_EQ(read("TAVRIN:\n  mode: LOG\n  mode: WRONG\n", 0, &v), kModeDisabled)
        << "a later line replaces the earlier";
    EXPECT_EQ(read("TAVRIN:\n  mode:\n    - KILL\n    - LOG\n", 0, &v), kModeKill)
        << "only the first item of a list counts";
    EXPECT_EQ(read("TAVRIN:\n  mode:\n    - LOG\n  blamer: on\n", 0, &v), kModeLog);
    EXPECT_EQ(v.blamer, -1) << "the end of a nested block ends the section";
    EXPECT_EQ(read("X:\n  Y:\n    TAVRIN:\n      mode: BLOCK\n", 0, &v), kModeBlock)
        << "sections at any depth";
    EXPECT_EQ(read("TAVRIN:\n  blamer: null\n  log_whitelisted: NULL\n", 0, &v), kModeDisabled);
    EXPECT_EQ(v.blamer, -1);
    EXPECT_EQ(v.log_whitelisted, -1);
    // An unknown word such as yes counts as off and gives 0, whereas null above leaves the value
    // at -1.
    EXPECT_EQ(read("TAVRIN:\n  blamer: yes\n", 0, &v), kModeDisabled);
    EXPECT_EQ(v.blamer, 0);
}

TEST_F(ProductConfigFiles, UnreadableAndBrokenFiles) {
    // Five is a value the reader would not produce, so finding it afterwards proves that a missing
    // file leaves the values alone.
    YamlConfigValues v{5, 5, 5, 5};
    EXPECT_EQ(yaml_config_read((dir_ + "/missing").c_str(), 0, &v), kModeDisabled);
    EXPECT_EQ(yaml_config_read((dir_ + "/missing").c_str(), 1, &v), kModeUnset);
    EXPECT_EQ(v.blamer, 5) << "values untouched";
    // The unknown escape comes after a valid mode and blamer, so this checks that what was already
    // read is discarded with the rest.
    EXPECT_EQ(read("TAVRIN:\n  mode: LOG\n  blamer: on\n  bad: \"\\q\"\n", 0, &v), kModeDisabled);
    EXPECT_EQ(v.blamer, -1) << "a scanner error clears every value";
    EXPECT_EQ(read("TAVRIN:\n  mode: LOG\n  blamer: on\n\t- x: \"\n", 1, &v), kModeUnset);
}

TEST_F(ProductConfigFiles, StartValuesAndOnlyGlobalLog) {
    EXPECT_EQ(config_.mode, kModeUnset);
    EXPECT_EQ(config_.global_stamp.sec, 0);
    // No real file time has -1 nanoseconds, so the start stamp matches neither an existing file
    // nor the 0/0 stamp of a missing one.
    EXPECT_EQ(config_.global_stamp.nsec, -1);
    EXPECT_EQ(config_.user_stamp.nsec, -1);
    EXPECT_EQ(reload(), 0) << "no file at all: nothing read";
    EXPECT_EQ(config_.mode, kModeUnset);

    write(merged_, "TAVRIN:\n  mode: LOG\n");
    EXPECT_EQ(reload(), 1);
    EXPECT_EQ(config_.mode, kModeLog);
    // These three come from the defaults, as the file gives only a mode: JIT compatibility starts
    // on, the other two off.
    EXPECT_EQ(config_.jit_compatible_mode, 1);
    EXPECT_EQ(config_.log_whitelisted, 0);
    EXPECT_EQ(config_.blamer, 0);
    EXPECT_EQ(reload(), 0) << "unchanged";
}

TEST_F(ProductConfigFiles, UserOverride) {
    write(merged_, "TAVRIN:\n  mode: BLOCK\nPERMISSIONS:\n  user_override_tavrin: false\n");
    write(user_, "TAVRIN:\n  mode: KILL\n");
    EXPECT_EQ(reload(), 1);
    EXPECT_EQ(config_.mode, kModeBlock);

    write(merged_, "TAVRIN:\n  mode: BLOCK\n");
    EXPECT_EQ(reload(), 1);
    EXPECT_EQ(config_.mode, kModeKill) << "an override neither file gives allows the user's mode";

    // A null override counts as not given, so the user's KILL still wins, unlike the explicit
    // false at the top.
    write(merged_, "TAVRIN:\n  mode: BLOCK\nPERMISSIONS:\n  user_override_tavrin: null\n");
    EXPECT_EQ(reload(), 1);
    EXPECT_EQ(config_.mode, kModeKill);

    // Lower-case kill is no valid mode, yet the file's other values are still taken: a bad mode
    // does not reject the whole user file.
    write(user_, "TAVRIN:\n  mode: kill\n  blamer: on\n  jit_compatible_mode: off\n");
    EXPECT_EQ(reload(), 1);
    EXPECT_EQ(config_.mode, kModeBlock) << "an invalid user mode leaves the global one";
    EXPECT_EQ(config_.blamer, 1);
    EXPECT_EQ(config_.jit_compatible_mode, 0);
}

TEST_F(ProductConfigFiles, UserValuesOverGlobalNullKeepsGlobal) {
    write(merged_, "TAVRIN:\n  mode: LOG\n  blamer: on\n  log_whitelisted: on\n");
    write(user_, "TAVRIN:\n  blamer: null\n  log_whitelisted: off\n");
    EXPECT_EQ(reload(), 1);
    EXPECT_EQ(config_.mode, kModeLog);
    EXPECT_EQ(config_.blamer, 1) << "user null keeps the global value";
    EXPECT_EQ(config_.log_whitelisted, 0);
}

TEST_F(ProductConfigFiles, TouchingTheUserFileRereadsBoth) {
    write(merged_, "TAVRIN:\n  mode: LOG\n");
    write(user_, "TAVRIN:\n  mode: BLOCK\n");
    EXPECT_EQ(reload(), 1);
    EXPECT_EQ(reload(), 0);
    // Only the time changes here, not the text, which is enough for a new reading.
    touch(user_);
    EXPECT_EQ(reload(), 1);
    EXPECT_EQ(config_.mode, kModeBlock);
    touch(merged_);
    EXPECT_EQ(reload(), 1) << "a changed global file with a user file";
}

TEST_F(ProductConfigFiles, UserFileWithoutGlobalYieldsDisabled) {
    // The user file denies the override itself, so its LOG cannot replace the disabled mode that
    // comes from the missing global file.
    write(user_, "TAVRIN:\n  mode: LOG\nPERMISSIONS:\n  user_override_tavrin: false\n");
    EXPECT_EQ(reload(), 1);
    EXPECT_EQ(config_.mode, kModeDisabled) << "the read of the missing global file yields 3";
}

TEST_F(ProductConfigFiles, NonprivilegedFirstThenMergedAgainstTheSameStamp) {
    write(merged_, "TAVRIN:\n  mode: KILL\n");
    // Written second, this file gets the later time. Both global files share one stamp, so once
    // this one is removed the merged file's earlier time differs from the stored one and is read,
    // although it has not changed since.
    write(nonpriv_, "TAVRIN:\n  mode: LOG\n");
    EXPECT_EQ(reload(false), 1);
    EXPECT_EQ(config_.mode, kModeLog);
    std::filesystem::remove(nonpriv_);
    EXPECT_EQ(reload(false), 1) << "the merged file's time differs from the stamp";
    EXPECT_EQ(config_.mode, kModeKill);
    EXPECT_EQ(reload(false), 0);
}

TEST_F(ProductConfigFiles, FileChanged) {
    ChangeStamp stamp = kChangeStampStart;
    std::string path = dir_ + "/watched";
    EXPECT_EQ(file_changed(path.c_str(), &stamp), 1) << "missing with a stamp not yet zero";
    EXPECT_EQ(stamp.sec, 0);
    EXPECT_EQ(stamp.nsec, 0);
    EXPECT_EQ(file_changed(path.c_str(), &stamp), 0);
    write(path, "x");
    EXPECT_EQ(file_changed(path.c_str(), &stamp), 1);
    EXPECT_EQ(file_changed(path.c_str(), &stamp), 0);
    touch(path);
    EXPECT_EQ(file_changed(path.c_str(), &stamp), 1);
    // Removal counts as a change once; the next call finds the file still missing and reports 0.
    std::filesystem::remove(path);
    EXPECT_EQ(file_changed(path.c_str(), &stamp), 1);
    EXPECT_EQ(file_changed(path.c_str(), &stamp), 0);
}

TEST(ProductConfigPaths, ApplicationIdOrUser) {
    char* user_path = nullptr;
    char* base_path = nullptr;
    setenv("APPLICATION_ROOT", "approot", 1);
    // Both paths come back as separate heap strings that the caller frees. APPLICATION_ROOT
    // supplies the base path here.
    ASSERT_EQ(product_config_user_paths(1, "shop_7", &user_path, &base_path), 0);
    EXPECT_STREQ(user_path, "/etc/zentrix/user_config/shop_7/zentrix.config");
    EXPECT_STREQ(base_path, "approot");
    free(user_path);
    free(base_path);
    unsetenv("APPLICATION_ROOT");

    // The id "-1" means no application id, so the user's name takes its place in the path. Only
    // root's name is known beforehand, so for other users the path is not compared.
    ASSERT_EQ(product_config_user_paths(1, "-1", &user_path, &base_path), 0);
    std::string expected_user = getuid() == 0 ? "root" : "";
    if (!expected_user.empty()) {
        EXPECT_EQ(std::string(user_path), "/etc/zentrix/user_config/" + expected_user + "/zentrix.config");
    }
    EXPECT_NE(base_path, nullptr) << "the user's home";
    free(user_path);
    free(base_path);
}

}  // namespace
