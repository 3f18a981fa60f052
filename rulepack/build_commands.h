#pragma once
// rulepack's commands. Each build runs in a forked child that reads the sources and writes
// the storage file under a ".raw" name from two images built at different addresses; the
// parent reads it back, checks it and only then renames it into place with mode 0644.
// Every function ends the process; its result is the exit status.

// mkbin: .rules from the sources in the current directory.
int build_rules_bin();
// mksbins: autorules.slist and one "autorules.<sha256>.srule" per script of rules_path.
int build_script_storages(const char* rules_path);
// mkdump: a memory-map dump of a storage file, written under dumpfile.tmp and renamed.
int mk_mmap_dumpfile(const char* bin_path, const char* dump_path);
// qtest (integrity false) and test (integrity true, verifies against the sources).
int test_mmap_dumpfile(const char* dump_path, bool integrity);
// rwldump: a rules white-list file printed as YAML.
int dump_rules_whitelist(const char* path);

// "autorules." and the 64 hex digits of the SHA-256 of the script value with its
// terminating zero byte; out holds at least 75 bytes.
void script_base_name(const char* script, char* out);
