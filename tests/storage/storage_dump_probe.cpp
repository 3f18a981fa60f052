// Test helper: builds a sample storage file, turns it into a dump and restores a dump,
// each in a process of its own, so a test can restore in a fresh process.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "shared-storage/storage_dump.h"
#include "formats/storage_layout.h"
#include "tests/storage/storage_sample.h"

int main(int argc, char** argv) {
    std::string command = argc > 1 ? argv[1] : "";
    if (command == "build" && argc == 3) {
        SampleImages images;
        return images.built && write_storage_file(images.first.data(), images.second.data(), argv[2],
                                                  kStorageScrambleKey) == 0
                   ? 0
                   : 1;
    }
    if (command == "dump" && argc == 4) return storage_file_to_dump(argv[2], argv[3]) == 0 ? 0 : 1;
    if (command == "restore" && argc == 3) {
        storage_free_cb release = nullptr;
        int status = 0;
        void* image = brp_restore_mmap_dump_status(argv[2], &release, &status);
        if (image == nullptr) {
            std::printf("not restored: %s\n", storage_status_text(status));
            return 1;
        }
        std::string problem = sample_problem(image);
        std::printf("restored at %p: %s\n", image, problem.empty() ? "sample intact" : problem.c_str());
        release(image);
        return problem.empty() ? 0 : 1;
    }
    std::fprintf(stderr, "usage: %s build FILE | dump FILE DUMP | restore DUMP\n", argv[0]);
    return 2;
}
