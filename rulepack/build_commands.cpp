#include "rulepack/build_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/sha256_text.h"
#include "formats/storage_records.h"
#include "rulepack/rulepack_fail.h"
#include "engine/vexa_paths.h"
#include "rulepack/storage_contents.h"
#include "rulepack/verify_storage.h"
#include "rulepack/working_rule.h"
#include "rulepack/yaml_rules.h"
#include "shared-storage/storage_arena.h"
#include "shared-storage/storage_dump.h"
#include "shared-storage/storage_file.h"
#include "formats/storage_layout.h"
#include "shared-storage/string_map.h"

namespace {

// The measuring arena: builds run here first to learn the size the real images need. The
// first attempt of a command uses the static region; a build that does not fit there is
// measured again, in a fresh child, in a region twice as large.
constexpr size_t kMeasuringArenaSize = 20971520;
// Images are sized in 32 bits: a larger measuring region could not be used.
constexpr uint64_t kMeasuringArenaLimit = UINT32_MAX;
unsigned char g_static_measuring_arena[kMeasuringArenaSize];
unsigned char* g_measuring_arena = g_static_measuring_arena;
uint64_t g_measuring_arena_size = kMeasuringArenaSize;

// In a build child: the pipe that tells the parent how much of the arena a measuring
// build had used when the child ended during it (nothing is written otherwise).
int g_measuring_report_fd = -1;
bool g_measuring = false;

void report_measuring_exit() {
    if (!g_measuring || g_measuring_report_fd < 0 || !g_measuring_arena) return;
    uint64_t used = brp_get_used_size(g_measuring_arena);
    ssize_t written = write(g_measuring_report_fd, &used, sizeof used);
    (void)written;
}

// Starts a measuring build from an empty arena, so each image is sized by its own build
// and not by every build before it in this process.
int measuring_arena_reset() {
    if (!g_measuring_arena) return -1;
    memset(g_measuring_arena, 0, kRegionHeaderSize);
    g_measuring = true;
    return brp_init(g_measuring_arena, g_measuring_arena_size);
}

// Image size of a build: what the measuring build used plus a tenth.
uint32_t image_size_from_measure() {
    g_measuring = false;
    uint32_t used = (uint32_t)brp_get_used_size(g_measuring_arena);
    return used + used / 10;
}

// Builds the root record of a storage in region and loads the sources into it; false when
// the region cannot hold the root.
bool build_rule_storage(void* region) {
    void* root = brp_calloc(region, 1, (int32_t)kStorageRootSize);
    if (!root) return false;
    if (brp_make_pointers_table(region, 1) != 0) return false;
    brp_set_pointer_to_number(region, kStorageRootPointerNumber, root);
    load_all_sources(rule_source_paths_default(), region, root);
    return true;
}

// Two zeroed images of size bytes, or failure.
bool allocate_images(uint32_t size, void** image1, void** image2) {
    *image1 = calloc(1, size);
    *image2 = calloc(1, size);
    return *image1 && *image2;
}

void release_images(void* image1, void* image2) {
    free(image1);
    free(image2);
}

// Gives the next build child a measuring arena of `room` bytes: the static one for the
// first attempt, a heap block (null when it cannot be had) for a larger one.
void use_measuring_room(uint64_t room) {
    g_measuring_arena_size = room;
    g_measuring_arena =
        room == kMeasuringArenaSize ? g_static_measuring_arena : static_cast<unsigned char*>(malloc(room));
}

void read_to_end(int fd, std::string* into) {
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into->append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(fd);
}

// One build child and what it left: its wait status, its standard error (held back so
// that an attempt that did not fit stays silent), and the arena use of a measuring build
// that it ended during.
struct BuildChildRun {
    int status = 0;
    bool waited = false;
    std::string errors;
    bool ended_measuring = false;
    uint64_t measured_use = 0;
};

template <typename Body>
BuildChildRun run_build_child_once(Body body, uint64_t room, const char* fork_line) {
    int errors[2];
    int report[2];
    if (pipe(errors) != 0) rulepack_fail("%s", fork_line);
    if (pipe(report) != 0) rulepack_fail("%s", fork_line);
    fflush(nullptr);
    pid_t child = fork();
    if (child < 0) rulepack_fail("%s", fork_line);
    if (child == 0) {
        close(errors[0]);
        close(report[0]);
        dup2(errors[1], STDERR_FILENO);
        close(errors[1]);
        g_measuring_report_fd = report[1];
        use_measuring_room(room);
        atexit(report_measuring_exit);
        body();
        _exit(kRulepackExitFailure);
    }
    close(errors[1]);
    close(report[1]);
    BuildChildRun run;
    read_to_end(errors[0], &run.errors);
    std::string report_bytes;
    read_to_end(report[0], &report_bytes);
    if (report_bytes.size() == sizeof run.measured_use) {
        run.ended_measuring = true;
        memcpy(&run.measured_use, report_bytes.data(), sizeof run.measured_use);
    }
    int status = 0;
    pid_t waited;
    while ((waited = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
    }
    run.waited = waited == child;
    run.status = status;
    return run;
}

// Runs a build child until its measuring builds fit: a child that ends during one is run
// again with twice the room, unless the same build already failed at the same point (a
// real error, whose line is then shown). The child's failure is reported on standard
// output.
template <typename Body>
void run_build_child(Body body, const char* fork_line, const char* signal_line, const char* status_line) {
    uint64_t room = kMeasuringArenaSize;
    bool failed_before = false;
    uint64_t failed_use = 0;
    for (;;) {
        BuildChildRun run = run_build_child_once(body, room, fork_line);
        const bool failed = run.waited && WIFEXITED(run.status) && WEXITSTATUS(run.status) != 0;
        if (failed && run.ended_measuring && room < kMeasuringArenaLimit &&
            !(failed_before && run.measured_use == failed_use)) {
            failed_before = true;
            failed_use = run.measured_use;
            room = std::min<uint64_t>(room * 2, kMeasuringArenaLimit);
            continue;
        }
        fwrite(run.errors.data(), 1, run.errors.size(), stderr);
        fflush(stderr);
        if (!run.waited) rulepack_fail_stdout(status_line, 255);
        if (WIFSIGNALED(run.status)) rulepack_fail_stdout(signal_line, WTERMSIG(run.status));
        if (failed) rulepack_fail_stdout(status_line, WEXITSTATUS(run.status));
        return;
    }
}

void rename_or_fail(const char* code, const char* from, const char* to) {
    if (rename(from, to) != 0) {
        int error = errno;
        rulepack_fail("[%s] Can't rename %s to %s (Errno:%d, %s)", code, from, to, error, strerror(error));
    }
    chmod(to, 0644);
}

void raw_name_of(const char* name, char* out, size_t size) {
    snprintf(out, size, "%s%s", name, VEXA_BUILD_RAW_SUFFIX);
}

[[noreturn]] void mkbin_child() {
    if (measuring_arena_reset() != 0)
        rulepack_fail("[0149] Something wrong on initialization calculate size state");
    if (!build_rule_storage(g_measuring_arena))
        rulepack_fail("[0150] Something wrong on global data allocation calculate size state");
    uint32_t size = image_size_from_measure();
    void* image1 = nullptr;
    void* image2 = nullptr;
    if (!allocate_images(size, &image1, &image2))
        rulepack_fail("[0151] Something wrong on global data memory allocation");
    if (brp_init(image1, size) != 0) rulepack_fail("[0152] Something wrong on initialization");
    if (!build_rule_storage(image1)) rulepack_fail("[0153] Something wrong on global data allocation");
    if (brp_init(image2, size) != 0) rulepack_fail("[0154] Something wrong on copy initialization");
    if (!build_rule_storage(image2)) rulepack_fail("[0155] Something wrong on copy global data allocation");
    char raw[64];
    raw_name_of(VEXA_RULES_STORAGE_FILE, raw, sizeof raw);
    if (write_storage_file(image1, image2, raw, kStorageScrambleKey) != 0)
        rulepack_fail("[0156] Something wrong on bin creation");
    release_images(image1, image2);
    fflush(nullptr);
    _exit(0);
}

// The script list: a region map from script value to the address of a region copy of its
// base name, in root pointer 0.
bool build_script_list(void* region, const StrMap* base_names) {
    void* header = brp_calloc(region, 1, (int32_t)kStoredStrMapSize);
    if (!header) return false;
    StrMap map{};
    StrMapIter it = strmap_iter_begin();
    while (const char* script = strmap_iter_next(base_names, &it)) {
        char* base = brp_strdup(region, static_cast<const char*>(strmap_iter_value(&it)));
        if (!base) return false;
        map.scratch = reinterpret_cast<uint64_t>(base);
        uint64_t address = map.scratch;
        if (brp_strmap_put(&map, script, &address, sizeof address, region) != 0) return false;
    }
    memcpy(header, &map, sizeof map);
    if (brp_make_pointers_table(region, 1) != 0) return false;
    brp_set_pointer_to_number(region, kStorageRootPointerNumber, header);
    return true;
}

// One script's rules, copied newest first, each in front of the previous: file order.
bool build_script_rules(void* region, const WorkingRule* newest) {
    void* first = nullptr;
    for (const WorkingRule* rule = newest; rule; rule = rule->next) {
        void* copy = copy_rule_to_region(region, rule);
        if (!copy) return false;
        storage_set_address(copy, kRuleNextOffset, first);
        first = copy;
    }
    if (brp_make_pointers_table(region, 1) != 0) return false;
    brp_set_pointer_to_number(region, kStorageRootPointerNumber, first);
    return true;
}

[[noreturn]] void mksbins_child(StrMap* script_map, StrMap* base_names) {
    if (measuring_arena_reset() != 0)
        rulepack_fail("[0162] Something wrong on initialization calculate size state");
    if (!build_script_list(g_measuring_arena, base_names))
        rulepack_fail("[0163] Something wrong on list allocation calculate size state");
    uint32_t size = image_size_from_measure();
    void* image1 = nullptr;
    void* image2 = nullptr;
    if (!allocate_images(size, &image1, &image2))
        rulepack_fail("[0164] Something wrong on global data memory allocation");
    if (brp_init(image1, size) != 0) rulepack_fail("[0165] Something wrong on initialization");
    if (!build_script_list(image1, base_names))
        rulepack_fail("[0166] Something wrong on list allocation calculate size state");
    if (brp_init(image2, size) != 0) rulepack_fail("[0167] Something wrong on copy initialization");
    if (!build_script_list(image2, base_names))
        rulepack_fail("[0168] Something wrong on list allocation calculate size state");
    char raw[64];
    raw_name_of(VEXA_AUTORULES_LIST_FILE, raw, sizeof raw);
    if (write_storage_file(image1, image2, raw, kStorageScrambleKey) != 0)
        rulepack_fail("[0169] Something wrong on bin creation");
    release_images(image1, image2);

    StrMapIter it = strmap_iter_begin();
    while (const char* script = strmap_iter_next(script_map, &it)) {
        const WorkingRule* newest = nullptr;
        memcpy(&newest, strmap_iter_value(&it), sizeof newest);
        const char* base = static_cast<const char*>(strmap_get(base_names, script));
        std::string path = std::string(base) + VEXA_SCRIPT_RULES_SUFFIX + VEXA_BUILD_RAW_SUFFIX;
        if (measuring_arena_reset() != 0)
            rulepack_fail("[0170] Something wrong on initialization calculate size state");
        if (!build_script_rules(g_measuring_arena, newest))
            rulepack_fail("[0027] Something wrong on copy rules list to storage");
        size = image_size_from_measure();
        if (!allocate_images(size, &image1, &image2))
            rulepack_fail("[0171] Something wrong on global data memory allocation");
        if (brp_init(image1, size) != 0 || !build_script_rules(image1, newest))
            rulepack_fail("[0172] Something wrong on initialization");
        if (brp_init(image2, size) != 0 || !build_script_rules(image2, newest))
            rulepack_fail("[0173] Something wrong on copy initialization");
        if (write_storage_file(image1, image2, path.c_str(), kStorageScrambleKey) != 0)
            rulepack_fail("[0174] Something wrong on bin creation");
        release_images(image1, image2);
    }
    script_map_free(script_map);
    strmap_free(base_names);
    fflush(nullptr);
    _exit(0);
}

}  // namespace

void script_base_name(const char* script, char* out) {
    char hex[kSha256HexLength + 1];
    // The zero byte is part of the hashed value: the module hashes it too.
    sha256_hex(script, strlen(script) + 1, hex);
    hex[kSha256HexLength] = 0;
    snprintf(out, 11 + kSha256HexLength, "%s%s", VEXA_AUTORULES_BASE_PREFIX, hex);
}

int build_rules_bin() {
    run_build_child([] { mkbin_child(); }, "[0148] Fork error",
                    "[0158] Child terminated abnormally, signal %d", "[0157] Child exited with code %d");

    char raw[64];
    raw_name_of(VEXA_RULES_STORAGE_FILE, raw, sizeof raw);
    void* image = load_storage_file(raw, kStorageScrambleKey);
    if (!image) rulepack_fail("[0159] Something wrong on restore test");
    RulepackError err;
    if (!verify_storage(image, true, rule_source_paths_default(), &err)) rulepack_error_exit(err);
    free(image);
    rename_or_fail("0202", raw, VEXA_RULES_STORAGE_FILE);
    return 0;
}

int build_script_storages(const char* rules_path) {
    StrMap script_map{};
    read_yaml_rules(rules_path, nullptr, &script_map, "");
    if (script_map.entry_count == 0) {
        fprintf(stderr, "[0160] No host scripts rules find\n");
        return 0;
    }
    StrMap base_names{};
    std::vector<std::string> scripts;
    StrMapIter it = strmap_iter_begin();
    while (const char* script = strmap_iter_next(&script_map, &it)) {
        char base[96];
        script_base_name(script, base);
        if (strmap_put(&base_names, script, base, strlen(base) + 1) != 0)
            rulepack_fail("[0164] Something wrong on global data memory allocation");
        scripts.emplace_back(script);
    }

    run_build_child([&] { mksbins_child(&script_map, &base_names); }, "[0161] Fork error",
                    "[0176] Child terminated abnormally, signal %d", "[0175] Child exited with code %d");

    char raw[64];
    raw_name_of(VEXA_AUTORULES_LIST_FILE, raw, sizeof raw);
    void* image = load_storage_file(raw, kStorageScrambleKey);
    if (!image) rulepack_fail("[0177] Something wrong on restore test of %s", raw);
    free(image);
    // Renamed over the old file: a reader sees the old list or the new one, never none.
    rename_or_fail("0203", raw, VEXA_AUTORULES_LIST_FILE);

    for (const std::string& script : scripts) {
        const char* base = static_cast<const char*>(strmap_get(&base_names, script.c_str()));
        std::string final_name = std::string(base) + VEXA_SCRIPT_RULES_SUFFIX;
        std::string raw_name = final_name + VEXA_BUILD_RAW_SUFFIX;
        void* rules_image = load_storage_file(raw_name.c_str(), kStorageScrambleKey);
        if (!rules_image) rulepack_fail("[0178] Something wrong on restore test of %s", raw_name.c_str());
        free(rules_image);
        rename_or_fail("0203", raw_name.c_str(), final_name.c_str());
    }
    script_map_free(&script_map);
    strmap_free(&base_names);
    return 0;
}

int mk_mmap_dumpfile(const char* bin_path, const char* dump_path) {
    char temp_path[4096];
    size_t len = strlen(dump_path);
    if (len > 4095 - strlen(VEXA_BUILD_TEMP_SUFFIX)) {
        printf("Create %s file... fail\n", dump_path);
        fprintf(stderr, "dump path too long: %zu characters\n", len);
        return 1;
    }
    snprintf(temp_path, sizeof temp_path, "%s%s", dump_path, VEXA_BUILD_TEMP_SUFFIX);
    printf("Create %s [%s] file... ", dump_path, temp_path);
    fflush(stdout);
    if (storage_file_to_dump(bin_path, temp_path) < 0) {
        printf("fail\n");
        return 1;
    }
    if (rename(temp_path, dump_path) != 0) {
        perror("rename(tmpfile, dumpfile)");
        return 1;
    }
    printf("done\n");
    return 0;
}

int test_mmap_dumpfile(const char* dump_path, bool integrity) {
    printf("%s test mmap %s file... ", integrity ? "integrity" : "quick", dump_path);
    fflush(stdout);
    storage_free_cb release = nullptr;
    void* image = brp_restore_mmap_dump(dump_path, &release);
    if (!image) {
        printf("fail\n");
        return 1;
    }
    RulepackError err;
    if (integrity && !verify_storage(image, false, rule_source_paths_default(), &err))
        rulepack_error_exit(err);
    printf("success\n");
    if (release) release(image);
    return 0;
}
