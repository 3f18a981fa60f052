/*
 * Exercises the rule loader from file choice through reading, enumeration and unloading, on files
 * built in a temporary data directory. The fixture writes each file with a chosen modification
 * time, `load()` runs the loader on the directory, and the tests read the outcome back through the
 * `rules_` accessors. Those accessors take no handle: the loaded set is state of the whole
 * process, so each test unloads it at the end. A usable `.rules.v2` wins; otherwise the older
 * storage is taken, either from its dump or from the storage file under a lock. Two tests fork a
 * child to hold that lock.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "engine/call_args.h"
#include "engine/call_trace.h"
#include "engine/current_script.h"
#include "engine/rules_load.h"
#include "engine/rules_whitelist.h"
#include "tests/support/rules_v2_builder.h"
#include "tests/engine/ruleload_test_support.h"
#include "tests/support/storage_builder.h"
#include "tests/support/storage_dump_space.h"

namespace {

using test_builders::build_rules_v2;
using test_builders::DatabaseDef;
using test_builders::rule_storage_build;
using test_builders::RuleSetDef;
using test_builders::write_test_storage;

// Fixed times, 100 seconds apart, make the choice between files independent of how fast a test
// writes them.
constexpr time_t kOld = 1700000000;
constexpr time_t kNew = 1700000100;

class RulesLoad : public ::testing::Test {
  protected:
    TempDataDir data;
    TestDumpSpace dumps;
    // Runs before the fixture's members are destroyed, so the set is dropped while its directory
    // is still there, and nothing loaded reaches the next test.
    void TearDown() override { rules_unload(); }

    int load(const char* app_id = nullptr) {
        dumps.release();
        // Without an application id the options are still passed, holding a null id; a null
        // options pointer is a separate way to call the loader.
        RulesLoadOptions options{app_id};
        return rules_load_from(data.dir().c_str(), &options);
    }
    void write_v2(const std::string& relative, const DatabaseDef& def, time_t mtime = kOld) {
        write_bytes(data.file(relative), build_rules_v2(def));
        // The time has to be set after the write, because writing stamps the file with the current
        // time.
        set_mtime(data.file(relative), mtime);
    }
    void write_storage(const std::string& relative, const RuleSetDef& spec, time_t mtime = kOld) {
        // A failed ASSERT leaves only this helper, not the test that called it, so the test goes
        // on and fails again at its own checks.
        ASSERT_TRUE(write_test_storage(data.file(relative), rule_storage_build(spec)));
        set_mtime(data.file(relative), mtime);
    }
    void write_dump(const std::string& relative, const RuleSetDef& spec, time_t mtime) {
        // The dump is made from a storage file under a side name that is removed again, so the
        // directory gains only the dump. A `.rules` file has to be written separately, with its
        // own version, which lets a test tell the two sources apart.
        std::string raw = data.file(relative + ".src");
        ASSERT_TRUE(write_test_storage(raw, rule_storage_build(spec)));
        ASSERT_TRUE(dumps.make(raw, data.file(relative)));
        std::remove(raw.c_str());
        set_mtime(data.file(relative), mtime);
    }
    // The loader reads an older storage file only under a lock on this file. Without it such a set
    // gives kRulesLoadNoRuleSet, while a dump that is new enough still loads.
    void write_lock_file() { write_bytes(data.file(".vexa-lock"), "", 0); }
};

// `id` comes back as rules_version(), which lets a test see which of several files was loaded.
// "exec" carries a pattern and a list entry while "mail" has neither; the pattern is what gives
// the file a database and so a scratch after loading.
DatabaseDef v2_spec(int32_t id) {
    DatabaseDef def;
    def.id = id;
    add_function(def, "exec", 'e', 0x9, "e\\|", {101});
    add_function(def, "mail", 'm', 0x0, "", {});
    return def;
}

// The two lists overlap on purpose: "exec" is in both, "file_get_contents" only among the
// functions and "fwrite" only among the write loggers. "eval" is absent, so a set built from this
// reports eval as not hooked.
RuleSetDef storage_spec(int64_t version) {
    RuleSetDef spec;
    spec.version = version;
    spec.functions = {{"exec", "ed4"}, {"file_get_contents", "gs2"}};
    spec.write_loggers = {"exec", "fwrite"};
    return spec;
}

TEST_F(RulesLoad, NothingToLoad) {
    EXPECT_EQ(load(), kRulesLoadNoRuleSet);
    EXPECT_EQ(rules_storage_root(), nullptr);
    EXPECT_EQ(rules_v2_active(), 0);
    EXPECT_EQ(rules_version(), 0);
    // With no set loaded, eval counts as hooked. It is the older storage that can turn this off,
    // by not listing "eval".
    EXPECT_EQ(rules_eval_is_hooked(), 1);
}

// A file whose flag is false is not written and its time is ignored, hence the zeros in the cases.
struct ChoiceCase {
    const char* what;
    bool versioned;
    time_t versioned_mtime;
    bool plain;
    time_t plain_mtime;
    int32_t expected_id;  // versioned file has id 1, data-directory file id 2
};

class RulesV2Choice : public RulesLoad, public ::testing::WithParamInterface<ChoiceCase> {};

// Both files have the same content except for the id, so the version alone tells which was chosen,
// and the reported path has to agree with it.
TEST_P(RulesV2Choice, ChoosesByDirectoryAndTime) {
    const ChoiceCase& c = GetParam();
    if (c.versioned) write_v2("sigs/8.7/.rules.v2", v2_spec(1), c.versioned_mtime);
    if (c.plain) write_v2(".rules.v2", v2_spec(2), c.plain_mtime);
    ASSERT_EQ(load(), kRulesLoadOk) << c.what;
    EXPECT_EQ(rules_v2_active(), 1);
    EXPECT_EQ(rules_version(), c.expected_id) << c.what;
    std::string expected_path = c.expected_id == 1 ? data.file("sigs/8.7/.rules.v2") : data.file(".rules.v2");
    EXPECT_EQ(std::string(rules_loaded_file_path()), expected_path);
    EXPECT_NE(rules_v2_scratch(), nullptr);
    // A `.rules.v2` set has a storage root too, but no function name map, so a non-null root does
    // not tell the formats apart.
    EXPECT_EQ(rules_storage_root() != nullptr, true);
    EXPECT_EQ(rules_function_name_map(), nullptr);
}

// The data-directory file wins only when strictly newer. With both at 1700000000 the versioned
// file is taken; with the data file at 1700000100 against 1700000000, the data file is.
INSTANTIATE_TEST_SUITE_P(Cases, RulesV2Choice,
                         ::testing::Values(ChoiceCase{"equal times: versioned", true, kOld, true, kOld, 1},
                                           ChoiceCase{"versioned newer", true, kNew, true, kOld, 1},
                                           ChoiceCase{"data newer", true, kOld, true, kNew, 2},
                                           ChoiceCase{"versioned only", true, kOld, false, 0, 1},
                                           ChoiceCase{"data only", false, 0, true, kOld, 2}));

// The refused file has id 5 and the storage version 4242, so the version proves where the set came
// from. The refused file must leave nothing behind either: no active flag and no file.
TEST_F(RulesLoad, BadMagicFallsBackToOlderStorage) {
    DatabaseDef bad = v2_spec(5);
    bad.magic = 0x1122334455667788ULL;
    write_v2(".rules.v2", bad);
    write_lock_file();
    write_storage(".rules", storage_spec(4242));
    ASSERT_EQ(load(), kRulesLoadOk);
    EXPECT_EQ(rules_v2_active(), 0);
    EXPECT_EQ(rules_v2_file(), nullptr);
    EXPECT_EQ(rules_version(), 4242);
    EXPECT_EQ(std::string(rules_loaded_file_path()), data.file(".rules"));
}

struct RefusedV2Case {
    const char* what;
    DatabaseDef spec;
};

class RefusedRulesV2 : public RulesLoad, public ::testing::WithParamInterface<RefusedV2Case> {};

// Files that would load with every scan silently empty, or that would mis-size the
// matcher's bit sets, are refused like a bad file and the older storage is used.
TEST_P(RefusedRulesV2, FallsBackToOlderStorage) {
    write_v2(".rules.v2", GetParam().spec);
    write_lock_file();
    write_storage(".rules", storage_spec(7));
    ASSERT_EQ(load(), kRulesLoadOk) << GetParam().what;
    EXPECT_EQ(rules_v2_active(), 0) << GetParam().what;
    EXPECT_EQ(rules_v2_file(), nullptr);
    EXPECT_EQ(rules_version(), 7);
}

// Starts from a spec that is valid with id 9 and applies one change, so a refusal can only come
// from that change. If the file were loaded after all, the version would be 9 and not the
// storage's 7.
DatabaseDef with(std::function<void(DatabaseDef&)> change) {
    DatabaseDef spec = v2_spec(9);
    change(spec);
    return spec;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedRulesV2,
    ::testing::Values(RefusedV2Case{"database for another platform", with([](DatabaseDef& s) {
                                        s.hs_patch_offset = 16;
                                        s.hs_patch_xor = 0xFF;
                                    })},
                      RefusedV2Case{"database longer than the file", with([](DatabaseDef& s) {
                                        s.hs_patch_offset = 11;
                                        s.hs_patch_xor = 0x7F;
                                    })},
                      RefusedV2Case{"bad version", with([](DatabaseDef& s) { s.version = 0x600; })},
                      RefusedV2Case{"E below 16", with([](DatabaseDef& s) { s.bit_extra = 8; })},
                      RefusedV2Case{"W not covering E", with([](DatabaseDef& s) {
                                        // A word holds 64 bits, so 200 indexes need (200 + 63) /
                                        // 64 = 4 words; one word covers only the first 64.
                                        s.bit_words = 1;
                                        s.bit_extra = 200;
                                    })},
                      RefusedV2Case{"W beyond the cap", with([](DatabaseDef& s) {
                                        // The index count is exactly the words times 64, so the
                                        // words do cover it and the cap is the only one of these
                                        // limits that is broken.
                                        s.bit_words = kRulesV2MaxBitWords * 4;
                                        s.bit_extra = kRulesV2MaxBitWords * 4 * 64;
                                    })}));

// A function with an empty pattern brings no database, so there is nothing to allocate scratch
// for. A null scratch is therefore a normal state of a loaded set; rules_v2_active() is what tells
// whether one is loaded.
TEST_F(RulesLoad, RulesV2WithoutDatabasesLoadsWithoutScratch) {
    DatabaseDef def;
    add_function(def, "mail", 'm', 0, "", {});
    write_v2(".rules.v2", def);
    ASSERT_EQ(load(), kRulesLoadOk);
    EXPECT_EQ(rules_v2_active(), 1);
    EXPECT_EQ(rules_v2_scratch(), nullptr);
}

// Expected version 1 means the dump was used, 2 the storage file, and 0 that no set was loaded.
struct DumpCase {
    const char* what;
    time_t dump_mtime;
    bool lock_file;
    int expected_rc;
    int64_t expected_version;  // dump built with 1, storage file with 2
};

class OlderStorageChoice : public RulesLoad, public ::testing::WithParamInterface<DumpCase> {};

// The storage file stays at kNew and the dump's time moves around it. The lock file varies as
// well, because it matters on the storage path only.
TEST_P(OlderStorageChoice, DumpOrStorageByModificationTime) {
    const DumpCase& c = GetParam();
    write_storage(".rules", storage_spec(2), kNew);
    write_dump(".rulesdump", storage_spec(1), c.dump_mtime);
    if (c.lock_file) write_lock_file();
    EXPECT_EQ(load(), c.expected_rc) << c.what;
    EXPECT_EQ(rules_version(), c.expected_version) << c.what;
}

// A dump is taken when it is at least as new as the storage file: at 1700000100 against 1700000100
// it wins, at 1700000099 it loses. Once it loses, the storage file needs the lock file, and
// without that the load ends with no set instead of going back to the stale dump.
INSTANTIATE_TEST_SUITE_P(
    Cases, OlderStorageChoice,
    ::testing::Values(DumpCase{"dump as new as storage", kNew, true, kRulesLoadOk, 1},
                      DumpCase{"dump newer, no lock file needed", kNew + 5, false, kRulesLoadOk, 1},
                      DumpCase{"dump one second older: storage read", kNew - 1, true, kRulesLoadOk, 2},
                      DumpCase{"dump older and lock file missing", kNew - 1, false, kRulesLoadNoRuleSet, 0}));

// The storage file is chosen first, and only the dump in the same directory is then considered.
// Versioned storage at kNew beats the data directory's at kOld, and the dump beside it is equally
// new, so version 4 loads. The other dump, version 5, is ignored although it is newer than its own
// storage file.
TEST_F(RulesLoad, VersionedStorageDumpBesideTheChosenFile) {
    write_storage(".rules", storage_spec(2), kOld);
    write_storage("sigs/8.7/.rules", storage_spec(3), kNew);
    write_dump("sigs/8.7/.rulesdump", storage_spec(4), kNew);
    write_dump(".rulesdump", storage_spec(5), kNew);
    ASSERT_EQ(load(), kRulesLoadOk);
    EXPECT_EQ(rules_version(), 4);
    // The reported path is the storage file's, even though the content came from the dump beside
    // it.
    EXPECT_EQ(std::string(rules_loaded_file_path()), data.file("sigs/8.7/.rules"));
}

TEST_F(RulesLoad, DamagedDumpFallsBackToStorageFile) {
    write_storage(".rules", storage_spec(2), kOld);
    // The length 29 leaves out the terminating zero. The time set next makes this dump newer than
    // the storage file, so it is tried first and the fallback really runs.
    write_bytes(data.file(".rulesdump"), "not a dump at all, just bytes", 29);
    set_mtime(data.file(".rulesdump"), kNew);
    write_lock_file();
    ASSERT_EQ(load(), kRulesLoadOk);
    EXPECT_EQ(rules_version(), 2);
}

// No dump and no `.rules.v2` exist here, so there is nothing left to fall back to. The lock file
// is present, which leaves the damage as the only reason for the failure.
TEST_F(RulesLoad, DamagedStorageFileGivesNoRuleSet) {
    write_storage(".rules", storage_spec(2));
    std::vector<uint8_t> bytes = read_bytes(data.file(".rules"));
    bytes[bytes.size() - 10] ^= 0x40;  // CRC mismatch
    write_bytes(data.file(".rules"), bytes);
    write_lock_file();
    EXPECT_EQ(load(), kRulesLoadNoRuleSet);
    EXPECT_EQ(rules_storage_root(), nullptr);
}

TEST_F(RulesLoad, StorageWithoutRootGivesThree) {
    RuleSetDef spec;
    // The storage itself is intact and merely lacks a root, which has its own return code,
    // distinct from finding no usable rule set.
    spec.with_root = false;
    write_storage(".rules", spec);
    write_lock_file();
    EXPECT_EQ(load(), kRulesLoadNoRoot);
    EXPECT_EQ(rules_storage_root(), nullptr);
}

TEST_F(RulesLoad, WaitsForALockHeldByAnotherProcess) {
    write_storage(".rules", storage_spec(2));
    write_lock_file();
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    // fcntl locks belong to a process and never conflict within it, so the lock must be held by a
    // child for the loader to wait at all.
    pid_t child = fork();
    if (child == 0) {
        int fd = open(data.file(".vexa-lock").c_str(), O_RDWR);
        struct flock lock {};
        // Zeroed start and length fields cover the file from its beginning to its end, however
        // long it is, so an empty lock file can be locked too.
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        fcntl(fd, F_SETLKW, &lock);
        (void)!write(ready[1], "x", 1);
        // Gives the parent time to reach the lock while it is held. If the parent is slower than
        // this, the lock is already free and the test still passes.
        usleep(300 * 1000);
        // Marks the release before it happens: the loader can only finish after it.
        write_bytes(data.file("released"), "x", 1);
        lock.l_type = F_UNLCK;
        fcntl(fd, F_SETLK, &lock);
        // `_exit` runs no destructors and no exit handlers, so the child neither tears down the
        // fixture the parent is still using nor reports test results.
        _exit(0);
    }
    close(ready[1]);  // a child that dies early gives end of file here, not a hang
    char byte;
    // The byte arrives after the child's lock call, so the load below cannot run ahead of it.
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    EXPECT_EQ(load(), kRulesLoadOk);
    // This is the proof of waiting: the child creates the file before unlocking, so a loader that
    // ignored the lock would normally finish before it exists.
    EXPECT_TRUE(std::filesystem::exists(data.file("released")));
    EXPECT_EQ(rules_version(), 2);
    int status = 0;
    waitpid(child, &status, 0);
    close(ready[0]);
}

// Does nothing, but has to be installed: the default action of SIGALRM ends the process, while a
// handler lets the blocked lock call return.
void on_alarm(int) {}

// Goes through the results of a locked read: no lock file, file read, file missing, and lock
// refused. The image must be empty after each call that read nothing.
TEST_F(RulesLoad, LockedReadReturnCodes) {
    write_storage(".rules", storage_spec(2));
    StorageImage image{};
    EXPECT_EQ(rules_storage_read_locked(data.file(".vexa-lock").c_str(), data.file(".rules").c_str(), &image),
              kRulesLockedReadNoLockFile);
    EXPECT_EQ(image.data, nullptr);

    write_lock_file();
    EXPECT_EQ(rules_storage_read_locked(data.file(".vexa-lock").c_str(), data.file(".rules").c_str(), &image),
              kRulesLockedReadDone);
    ASSERT_NE(image.data, nullptr);
    // The caller owns the image after a read and releases it before using the variable again.
    storage_image_release(&image);

    // "Done" means that the lock was obtained, not that there is data: a missing storage file
    // gives the same code with a null image, so callers have to look at `data` too.
    EXPECT_EQ(
        rules_storage_read_locked(data.file(".vexa-lock").c_str(), data.file("missing").c_str(), &image),
        kRulesLockedReadDone);
    EXPECT_EQ(image.data, nullptr);

    // A wait that is interrupted is a refused lock.
    int ready[2];
    // `ready` tells the parent that the lock is held, and `done` tells the child when to let go.
    // The lock thus lasts as long as the parent needs, with no fixed delay.
    int done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t child = fork();
    if (child == 0) {
        int fd = open(data.file(".vexa-lock").c_str(), O_RDWR);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        fcntl(fd, F_SETLKW, &lock);
        (void)!write(ready[1], "x", 1);
        close(done[1]);  // so that a parent that stops early ends this wait too
        char b;
        (void)!read(done[0], &b, 1);  // held until the parent is done
        _exit(0);
    }
    // Each side closes the ends it does not use, so the death of the other side shows as end of
    // file instead of a read that never returns.
    close(ready[1]);
    close(done[0]);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    struct sigaction sa {};
    sa.sa_handler = on_alarm;
    sigaction(SIGALRM, &sa, nullptr);  // no SA_RESTART: the wait returns EINTR
    struct itimerval timer {};
    // The alarm repeats: under load a single one could fire before the wait begins and
    // leave this process blocked on the child's lock for ever.
    timer.it_value.tv_usec = 100 * 1000;
    timer.it_interval.tv_usec = 100 * 1000;
    setitimer(ITIMER_REAL, &timer, nullptr);
    EXPECT_EQ(rules_storage_read_locked(data.file(".vexa-lock").c_str(), data.file(".rules").c_str(), &image),
              kRulesLockedReadLockRefused);
    // A zeroed timer stops the alarms. This comes before the waitpid below, which a further alarm
    // could interrupt.
    timer = {};
    setitimer(ITIMER_REAL, &timer, nullptr);
    EXPECT_EQ(image.data, nullptr);
    (void)!write(done[1], "x", 1);
    int status = 0;
    // The child exits only after the byte written to `done`; waiting for it any earlier would
    // block both processes.
    waitpid(child, &status, 0);
    // The default action comes back only once the timer is off; with the timer running, the next
    // alarm would end the test process.
    signal(SIGALRM, SIG_DFL);
    for (int fd : {ready[0], done[1]}) close(fd);
}

// Holds copies of the strings and only the presence of a record, so the results do not depend on
// how long the callback's pointers stay valid.
struct EnumCall {
    std::string name;
    std::string category;
    int traced;
    int write_logger;
    bool has_record;
};

// A category is three characters with no reliance on a terminator, hence the explicit length. A
// null category is stored as an empty string, so "" in a result means that none was passed.
void collect(const char* name, const char* category, int traced, int write_logger, const uint8_t* record,
             void* user) {
    auto* calls = static_cast<std::vector<EnumCall>*>(user);
    calls->push_back(
        {name, category != nullptr ? std::string(category, 3) : "", traced, write_logger, record != nullptr});
}

// "fopen" is added after "exec" and "mail" yet has to be reported first, with the others following
// in the order added. Four functions are defined and three reported, because the one marked as
// `rinit` is left out.
TEST_F(RulesLoad, EnumeratesRulesV2FopenFirstAndNeverRinit) {
    DatabaseDef def = v2_spec(3);
    def.fopen = add_function(def, "fopen", 'f', 1, "", {});
    def.rinit = add_function(def, "rinit", 0, 0, "", {500});
    write_v2(".rules.v2", def);
    ASSERT_EQ(load(), kRulesLoadOk);
    std::vector<EnumCall> calls;
    rules_enum_functions(collect, &calls);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].name, "fopen");
    EXPECT_EQ(calls[0].write_logger, 1);
    EXPECT_EQ(calls[1].name, "exec");
    EXPECT_EQ(calls[1].traced, 1);
    EXPECT_EQ(calls[1].write_logger, 1);
    EXPECT_TRUE(calls[1].has_record);
    EXPECT_EQ(calls[1].category, "");
    EXPECT_EQ(calls[2].name, "mail");
    EXPECT_EQ(calls[2].write_logger, 0);
    // Enumeration is callable again at any time while the set is loaded.
    std::vector<EnumCall> again;
    // Returns 1 when a `.rules.v2` set is loaded and 0 for the older storage, so the result tells
    // a caller whether this enumeration applied.
    EXPECT_EQ(rules_v2_enum_functions(collect, &again), 1);
    EXPECT_EQ(again.size(), 3u);
    EXPECT_EQ(rules_eval_is_hooked(), 1);
}

TEST_F(RulesLoad, EnumeratesOlderStorageFunctionsThenWriteLoggers) {
    write_storage(".rules", storage_spec(2));
    write_lock_file();
    ASSERT_EQ(load(), kRulesLoadOk);
    std::vector<EnumCall> calls;
    rules_enum_functions(collect, &calls);
    ASSERT_EQ(calls.size(), 3u);
    // Compared as a set, since the order among the listed functions is not part of what is
    // checked; only their place before the remaining write loggers is.
    std::set<std::string> first_two{calls[0].name, calls[1].name};
    EXPECT_EQ(first_two, (std::set<std::string>{"exec", "file_get_contents"}));
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(calls[i].traced, 1);
        EXPECT_FALSE(calls[i].has_record);
        // "exec" is in both lists but is reported once, with the write-logger flag set. "fwrite",
        // known only as a write logger, follows untraced and without a category.
        EXPECT_EQ(calls[i].write_logger, calls[i].name == "exec" ? 1 : 0);
        EXPECT_EQ(calls[i].category, calls[i].name == "exec" ? "ed4" : "gs2");
    }
    EXPECT_EQ(calls[2].name, "fwrite");
    EXPECT_EQ(calls[2].traced, 0);
    EXPECT_EQ(calls[2].write_logger, 1);
    EXPECT_EQ(calls[2].category, "");
    EXPECT_EQ(rules_v2_enum_functions(collect, &calls), 0);
    EXPECT_EQ(rules_eval_is_hooked(), 0);

    // Exactly three characters with no room for a terminator, so a string made from it needs the
    // length given. An unknown name gives null.
    char category[3];
    ASSERT_NE(rules_func_category("exec", category), nullptr);
    EXPECT_EQ(std::string(category, 3), "ed4");
    EXPECT_EQ(rules_func_category("nope", category), nullptr);
}

TEST_F(RulesLoad, EvalHookedWhenTheStorageListsIt) {
    // The same set without this entry reports 0, so the added function alone accounts for the
    // result.
    RuleSetDef spec = storage_spec(2);
    spec.functions.push_back({"eval", "vd0"});
    write_storage(".rules", spec);
    write_lock_file();
    ASSERT_EQ(load(), kRulesLoadOk);
    EXPECT_EQ(rules_eval_is_hooked(), 1);
}

// The first load takes the `.rules.v2` file although a storage file is there too. Deleting the
// file does not undo an existing mapping, so the null file and scratch after the second load show
// that loading again drops the previous set.
TEST_F(RulesLoad, ReloadAfterRulesV2RemovedLeavesNoMapping) {
    write_v2(".rules.v2", v2_spec(3));
    write_storage(".rules", storage_spec(2));
    write_lock_file();
    ASSERT_EQ(load(), kRulesLoadOk);
    ASSERT_NE(rules_v2_file(), nullptr);
    std::remove(data.file(".rules.v2").c_str());
    ASSERT_EQ(load(), kRulesLoadOk);
    EXPECT_EQ(rules_v2_file(), nullptr);
    EXPECT_EQ(rules_v2_scratch(), nullptr);
    EXPECT_EQ(rules_v2_active(), 0);
    rules_unload();
    EXPECT_EQ(rules_storage_root(), nullptr);
    EXPECT_EQ(rules_version(), 0);
    rules_unload();  // safe when nothing is loaded
}

// A null id and the ids "-1" and "-17" select the global file. "shop" selects
// `applications/shop_rules_whitelist`, the id being the front part of the file name.
struct WhitelistChoice {
    const char* app_id;
    const char* expected_key;
};

class RulesLoadWhitelist : public RulesLoad, public ::testing::WithParamInterface<WhitelistChoice> {};

// Writes an API 4 file with one record for `script` and id 42.
void write_v4_whitelist(const std::string& path, const std::string& script) {
    std::vector<uint8_t> b = {4, 0, 0, 0};
    // The length counts the terminating zero and is stored low byte first. "/shop.php" has 9
    // characters, so the length is 10, written as the bytes 10 and 0.
    uint16_t length = static_cast<uint16_t>(script.size() + 1);
    b.push_back(static_cast<uint8_t>(length));
    b.push_back(static_cast<uint8_t>(length >> 8));
    b.insert(b.end(), script.begin(), script.end());
    b.push_back(0);
    b.push_back(1);
    uint32_t id = 42;
    b.insert(b.end(), reinterpret_cast<uint8_t*>(&id), reinterpret_cast<uint8_t*>(&id) + 4);
    write_bytes(path, b);
}

// Both white lists exist in every case and name different scripts. One entry under the expected
// key shows that a single file was read and that the two are not merged.
TEST_P(RulesLoadWhitelist, ReadsTheApplicationsFileOrTheGlobalOne) {
    write_v2(".rules.v2", v2_spec(3));
    write_v4_whitelist(data.file("rules_whitelist"), "/global.php");
    write_v4_whitelist(data.file("applications/shop_rules_whitelist"), "/shop.php");
    ASSERT_EQ(load(GetParam().app_id), kRulesLoadOk);
    StrMap* map = rules_whitelist_map();
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->entry_count, 1u);
    EXPECT_NE(strmap_get(map, GetParam().expected_key), nullptr);
    // The map's header stands in the root's white-list slots.
    EXPECT_EQ(std::memcmp(static_cast<uint8_t*>(rules_storage_root()) + 18 * 8, map, sizeof *map), 0);
    // The current script finds its entry in the loaded set's map.
    rules_set_current_script(GetParam().expected_key, nullptr, 1);
    EXPECT_EQ(rules_whitelist_has_id(42), 1);
    // After unloading, neither the current white list nor the id may be found, although the script
    // was set before: the entry belonged to the map that is now gone.
    rules_unload();
    EXPECT_EQ(rules_current_whitelist(), nullptr);
    EXPECT_EQ(rules_whitelist_has_id(42), 0);
    // The current script is state shared between tests, so it is reset here and not left set for
    // the next one.
    rules_set_current_script(nullptr, nullptr, 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, RulesLoadWhitelist,
                         ::testing::Values(WhitelistChoice{nullptr, "/global.php"},
                                           WhitelistChoice{"-1", "/global.php"},
                                           WhitelistChoice{"-17", "/global.php"},
                                           WhitelistChoice{"shop", "/shop.php"}));

TEST_F(RulesLoad, OlderStorageWhitelistLivesInRootSlots) {
    write_storage(".rules", storage_spec(2));
    write_lock_file();
    write_v4_whitelist(data.file("rules_whitelist"), "/global.php");
    ASSERT_EQ(load(), kRulesLoadOk);
    StrMap* map = rules_whitelist_map();
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->entry_count, 1u);
    // The slots are eight bytes wide, so the map header is expected at byte 18 * 8 = 144 of the
    // root, the same place as for a `.rules.v2` set.
    EXPECT_EQ(std::memcmp(static_cast<uint8_t*>(rules_storage_root()) + 18 * 8, map, sizeof *map), 0);
}

// In the flags, 4 turns on the argument patterns and 2 the host list; 6 asks for both. A hit turns
// the letter into upper case. "eval($x)" with 4 matches a pattern and gives 'E', while with 2 only
// hosts are looked up and it stays 'e'.
TEST_F(RulesLoad, ArgumentPatternsAndHostListMarkTheLetter) {
    RuleSetDef spec = storage_spec(2);
    spec.rce_patterns = {{"eval\\(", false}, {"base64_decode", true}};
    spec.black_urls = {"evil.example"};
    spec.rule_ids = {10, 11};
    write_storage(".rules", spec);
    write_lock_file();
    ASSERT_EQ(load(), kRulesLoadOk);

    struct {
        const char* arg;
        int flags;
        char expected;
        int internal;
    } cases[] = {
        {"eval($x)", 4, 'E', 0},
        {"xeval($x)", 4, 'e', 0},             // anchored
        {"base64_decode('...')", 4, 'E', 1},  // log-only pattern: internal result
        {"eval($x)", 2, 'e', 0},
        {"http://www.evil.example/x", 2, 'E', 0},
        {"evil", 2, 'e', 0},  // under 5 characters: never looked up
        {"http://good.example/", 6, 'e', 0},
        {"e", 4, 'e', 0},
    };
    for (const auto& c : cases) {
        // Arguments and the internal flag are kept outside the loop's variables. Without clearing
        // both, a hit from one case would show up in the next.
        call_arg_reset();
        call_arg_add(c.arg, static_cast<int32_t>(std::strlen(c.arg)));
        rules_internal_flag_clear();
        char letter = 'e';
        rules_mark_trace_letter(&letter, c.flags);
        EXPECT_EQ(letter, c.expected) << c.arg << " flags " << c.flags;
        EXPECT_EQ(rules_internal_flag(), c.internal) << c.arg;
    }
    call_arg_reset();
    char letter = 'e';
    rules_mark_trace_letter(&letter, 6);
    EXPECT_EQ(letter, 'e');  // no arguments
    rules_internal_flag_clear();
}

}  // namespace
