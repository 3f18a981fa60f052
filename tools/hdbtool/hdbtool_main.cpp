// hdbtool: builds, checks and benchmarks the call-chain hash database tv_v1.hdb.
#include <clocale>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "module/hashdb/hdb.h"
#include "tools/hdbtool/hdbtool_keys.h"

namespace {

// Runs one of three commands over hash databases. Making and benchmarking share a path: list files
// are read into a key set, the set is flattened to an array, a database is written from it, and
// the file is reopened to look the keys up again. Checking skips the building and looks up keys
// given on the command line. The array borrows its records from the set, so the set has to outlive
// every build and lookup. Commands return the process exit status, 0 for success and 1 for any
// failure.
constexpr size_t kPathRoom = 4096;
constexpr uint16_t kDefaultDeep = 12;
constexpr size_t kBenchmarkLookups = 10000000;
constexpr size_t kLineRoom = 4096;

const char* g_program = "hdbtool";

// Returns the failure status, so a command can print the help and leave in one statement.
int usage() {
    fprintf(stderr,
            "Usage:\n"
            "       %s [cmd] [args]\n"
            "       Commands:\n"
            "               benchmark [file]...\n"
            "               check [database] [ver:deep:hash,flags]...\n"
            "               make [database] [ver:list:file]...\n",
            g_program);
    return 1;
}

// The nanosecond part may be negative and still adds up: from 1.9 s to 3.1 s gives 2 + (-0.8) =
// 1.2. The monotonic clock keeps the result free of changes to the system time.
double seconds_since(const timespec& start) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec - start.tv_sec) +
           static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

timespec clock_now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

// Flushes because the text has no line end, so a line-buffered stdout would hold it back until the
// work it announces is over.
void say(const char* text) {
    fputs(text, stdout);
    fflush(stdout);
}

// Reads every key line of a list file into the set; gives the count of key lines read,
// or -1 with a message when the file cannot be read (a directory, an I/O error).
ssize_t read_keys(FILE* in, const char* path, GHashTable* set, const hdb_record_t& defaults) {
    char line[kLineRoom];
    ssize_t count = 0;
    while (fgets(line, sizeof line, in) != nullptr) {
        size_t len = strlen(line);
        // A line longer than the buffer is no key line; skip the rest of it.
        if (len == sizeof line - 1 && line[len - 1] != '\n') {
            // An int, since EOF has to stay distinct from every byte value.
            int c;
            while ((c = fgetc(in)) != EOF && c != '\n') {
            }
            continue;
        }
        // Starts afresh from the defaults for each line, so a deep given on one line does not
        // carry over to the next.
        hdb_record_t r = defaults;
        // Blank lines and other texts without a key are passed over silently and not counted.
        if (!parse_key_line(line, &r)) continue;
        key_set_add(set, &r);
        // Counts lines, not distinct keys: the same key on two lines adds 2 here but leaves one
        // record in the set.
        ++count;
    }
    // fgets returns null at the end of the file and on an error alike; only ferror tells them
    // apart.
    if (ferror(in)) {
        fprintf(stderr, "Can't read input file '%s': %s\n", path, strerror(errno));
        return -1;
    }
    return count;
}

// Writes db with algorithm and prints the build line; false when nothing was written.
bool build(CMPH_ALGO algorithm, const char* name, hdb_record_t** keys, size_t count, const char* db) {
    printf("Build %s... ", name);
    fflush(stdout);
    timespec start = clock_now();
    size_t packed = 0, slots = 0;
    // A size of 0 is the failure signal; packed and slots are filled in for the report only.
    size_t size = hdb_write(algorithm, keys, count, db, &packed, &slots);
    if (size == 0) {
        // Ends the open progress line on stdout before the message goes to stderr.
        printf("\n");
        fprintf(stderr, "Can't build DB '%s'\n", db);
        return false;
    }
    // The ' flag groups digits by the locale that main sets.
    printf("Done. DB size %'zu bytes (Index Size %'zu Max %'zu). Time spend %f sec.\n", size, packed, slots,
           seconds_since(start));
    return true;
}

// Parses every spec and opens every list before reading any, so a bad argument or missing file
// ends the command before the database is touched. After writing, it reopens the database and
// succeeds only if every key comes back with its flags.
int cmd_make(int argc, char** argv) {
    if (argc < 4) return usage();
    const char* db = argv[2];
    struct spec {
        uint16_t ver;
        uint32_t flags;
        std::string path;
        FILE* in;
    };
    std::vector<spec> specs;
    for (int i = 3; i < argc; ++i) {
        spec s{};
        char path[kPathRoom];
        if (!parse_list_spec(argv[i], &s.ver, &s.flags, path, sizeof path)) return usage();
        s.path = path;
        specs.push_back(s);
    }
    for (size_t i = 0; i < specs.size(); ++i) {
        specs[i].in = fopen(specs[i].path.c_str(), "r");
        if (specs[i].in == nullptr) {
            fprintf(stderr, "Can't open input file '%s': %s\n", specs[i].path.c_str(), strerror(errno));
            // Only the files before i are open at this point.
            for (size_t j = 0; j < i; ++j) fclose(specs[j].in);
            return 1;
        }
    }
    GHashTable* set = key_set_new();
    for (size_t i = 0; i < specs.size(); ++i) {
        spec& s = specs[i];
        hdb_record_t defaults{0, s.ver, kDefaultDeep, s.flags};
        ssize_t n = read_keys(s.in, s.path.c_str(), set, defaults);
        fclose(s.in);
        if (n < 0) {
            // File i is already closed above, so the cleanup starts at the one after it.
            for (size_t j = i + 1; j < specs.size(); ++j) fclose(specs[j].in);
            g_hash_table_destroy(set);
            return 1;
        }
        printf("File = %s, count = %'zd\n", s.path.c_str(), n);
    }
    size_t count = 0;
    hdb_record_t** keys = key_set_array(set, &count);
    printf("Hash count = %'zu\n", count);
    int rc = 0;
    if (count > 0) {
        // With no keys nothing is written and the status stays 0. Otherwise it is a failure until
        // the reopened database is about to be compared.
        rc = 1;
        if (build(CMPH_BDZ, "BDZ", keys, count, db)) {
            say("Check BDZ... ");
            hdb_t* h = hdb_open(db);
            if (h == nullptr) {
                fprintf(stderr, "Can't reopen DB\n");
            } else {
                rc = 0;
                for (size_t i = 0; i < count; ++i) {
                    const hdb_record_t* found = hdb_lookup(h, keys[i]);
                    // The flags must match exactly, since the set has already merged the flags of
                    // repeated keys into one record.
                    if (found == nullptr || found->flags != keys[i]->flags) {
                        printf("Not equal! %d\n", static_cast<int>(i));
                        rc = 1;
                        break;
                    }
                }
                if (rc == 0) printf("Done.\n");
                hdb_close(h);
            }
        }
    }
    // Frees only the pointer array; the records themselves go with the set on the next line.
    g_free(keys);
    g_hash_table_destroy(set);
    return rc;
}

// Reads all keys before opening the database, then stops at the first one that is missing or lacks
// a flag.
int cmd_check(int argc, char** argv) {
    if (argc < 4) return usage();
    std::vector<hdb_record_t> keys;
    for (int i = 3; i < argc; ++i) {
        // Flags start at 0, so a key given without flags only has to be present.
        hdb_record_t r{};
        // The colon is required because a bare hash would leave ver and deep at 0 instead of
        // naming a full key.
        if (!parse_key_line(argv[i], &r) || strchr(argv[i], ':') == nullptr) return usage();
        keys.push_back(r);
    }
    hdb_t* h = hdb_open(argv[2]);
    if (h == nullptr) {
        fprintf(stderr, "Can't reopen DB\n");
        return 1;
    }
    int rc = 0;
    for (const hdb_record_t& k : keys) {
        printf("%hu:%hu:%lx,%d... ", k.ver, k.deep, static_cast<unsigned long>(k.hash),
               static_cast<int>(k.flags));
        const hdb_record_t* found = hdb_lookup(h, &k);
        if (found == nullptr) {
            printf("Not found!\n");
            rc = 1;
            break;
        }
        // The stored flags may hold more than was asked: stored 5 satisfies 4 or 1, but not 2.
        if ((found->flags & k.flags) != k.flags) {
            printf("Flags not found!\n");
            rc = 1;
            break;
        }
        printf("Found.\n");
    }
    if (rc == 0) printf("Done.\n");
    hdb_close(h);
    return rc;
}

// One benchmark run; the suffix is added to the list file's name, so each algorithm writes its own
// database beside the list.
struct algorithm {
    CMPH_ALGO id;
    const char* name;
    const char* suffix;
};

constexpr algorithm kBenchmarkAlgorithms[] = {
    {CMPH_CHD, "CHD", ".chd"},
    {CMPH_CHD_PH, "CHD_PH", ".chdph"},
    {CMPH_BDZ, "BDZ", ".bdz"},
    {CMPH_BDZ_PH, "BDZ_PH", ".bdzph"},
};

// Builds a database from the list with each algorithm in turn and times the lookups in it. The
// first failure ends the run for this file, and databases already written stay on disk.
int benchmark_file(const char* file) {
    if (*file == '\0') return usage();
    FILE* in = fopen(file, "r");
    if (in == nullptr) {
        fprintf(stderr, "Can't open input file '%s': %s\n", file, strerror(errno));
        return 1;
    }
    printf("File = %s\n", file);
    GHashTable* set = key_set_new();
    // The ver of 0 and flags of 1 are stand-by values for plain hash lines; a full key text in the
    // list overrides them.
    ssize_t read = read_keys(in, file, set, hdb_record_t{0, 0, kDefaultDeep, 1});
    fclose(in);
    if (read < 0) {
        g_hash_table_destroy(set);
        return 1;
    }
    size_t count = 0;
    hdb_record_t** keys = key_set_array(set, &count);
    printf("Count = %'zu\n", count);
    int rc = 0;
    if (count > 0) {
        // Keeps the total near ten million lookups whatever the list size: 4,000 keys give 2,500
        // rounds. The count check above also guards this division.
        size_t rounds = kBenchmarkLookups / count;
        printf("Search rounds = %'zu\n", rounds);
        for (const algorithm& a : kBenchmarkAlgorithms) {
            std::string db = std::string(file) + a.suffix;
            if (!build(a.id, a.name, keys, count, db.c_str())) {
                rc = 1;
                break;
            }
            printf("Check %s... ", a.name);
            fflush(stdout);
            hdb_t* h = hdb_open(db.c_str());
            if (h == nullptr) {
                fprintf(a.id == CMPH_CHD ? stdout : stderr, "Can't open DB\n");
                rc = 1;
                break;
            }
            // Starts after the open, so the time covers lookups alone.
            timespec start = clock_now();
            // The inner break leaves one round only; testing rc here ends the remaining rounds
            // too.
            for (size_t r = 0; r < rounds && rc == 0; ++r) {
                for (size_t i = 0; i < count; ++i) {
                    // Checks presence only, unlike make, which compares the flags as well.
                    if (hdb_lookup(h, keys[i]) == nullptr) {
                        fprintf(stderr, "Not equal! %d\n", static_cast<int>(i));
                        rc = 1;
                        break;
                    }
                }
            }
            if (rc == 0) printf("Done. Time spend %f sec.\n", seconds_since(start));
            hdb_close(h);
            // Leaves only after the close, so a failed lookup does not keep the database open.
            if (rc != 0) break;
        }
    }
    g_free(keys);
    g_hash_table_destroy(set);
    return rc;
}

// Stops at the first file that fails and returns its status; later files are not run.
int cmd_benchmark(int argc, char** argv) {
    if (argc < 3) return usage();
    for (int i = 2; i < argc; ++i)
        if (int rc = benchmark_file(argv[i]); rc != 0) return rc;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Takes the user's locale, without which the grouped numbers in the reports would print with
    // no separators.
    setlocale(LC_ALL, "");
    if (argc > 0 && argv[0] != nullptr) {
        const char* slash = strrchr(argv[0], '/');
        // The help text shows the name without its directory: /usr/bin/hdbtool becomes hdbtool.
        g_program = slash != nullptr ? slash + 1 : argv[0];
    }
    if (argc < 2) return usage();
    if (strcmp(argv[1], "make") == 0) return cmd_make(argc, argv);
    if (strcmp(argv[1], "check") == 0) return cmd_check(argc, argv);
    if (strcmp(argv[1], "benchmark") == 0) return cmd_benchmark(argc, argv);
    return usage();
}
