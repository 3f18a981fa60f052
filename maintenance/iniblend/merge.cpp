#include "maintenance/iniblend/merge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fmt/format.h>

#include "maintenance/common/files.h"
#include "maintenance/iniblend/iniblend_paths.h"

#ifndef VEXA_DEFAULT_SENTRY_DSN
#define VEXA_DEFAULT_SENTRY_DSN ""
#endif

namespace iniblend {

using vexa::maint::errnoText;
using vexa::maint::pathError;

const char* defaultSentryDsn() {
    return VEXA_DEFAULT_SENTRY_DSN;
}

vexa::maint::ParseOutcome parseFlags(const std::string& programName, const std::vector<std::string>& args,
                                     arguments& a, std::ostream& errors) {
    vexa::maint::FlagSet flags(programName);
    flags.addString("old", &a.oldPath, paths::kDefaultOldIni, "Path to default ini file");
    flags.addString("cur", &a.curPath, paths::kDefaultCurIni, "Path to module.ini file");
    flags.addString("new", &a.newPath, paths::kDefaultNewIni, "Path to new (downloaded) default ini file");
    flags.addString("sentry_dsn", &a.sentryDSN, defaultSentryDsn(), "Sentry data source name");
    flags.addBool("remove-keys", &a.isRemoveKeys, false,
                  "Remove keys that the new config file no longer has");
    flags.addBool("pretty", &a.isPrettyFormat, false,
                  "Format output of ini file to align '=' sign with spaces");
    flags.addBool("update", &a.isUpdate, false, "Update module.ini with values from new config file");
    return flags.parse(args, errors);
}

Result<IniFile> loadIni(const std::string& path) {
    auto text = vexa::maint::readFile(path);
    if (text.err) return {{}, text.err};
    auto parsed = IniFile::parse(text.value);
    if (parsed.err) return {{}, Error::wrap(path + ": " + parsed.err.message(), parsed.err)};
    return parsed;
}

void checkAndRemoveKeys(const IniFile& old, IniFile& cur, const IniFile& next) {
    for (const std::string& key : cur.keys()) {
        if (cur.get(key).value_or("") == old.get(key).value_or("") && !next.has(key)) cur.remove(key);
    }
}

void checkAndModifyKeys(const IniFile& old, IniFile& cur, const IniFile& next) {
    for (const std::string& key : next.keys()) {
        std::string newValue = next.get(key).value_or("");
        std::string curValue = cur.get(key).value_or("");
        if (curValue == old.get(key).value_or("") && !newValue.empty() && newValue != curValue)
            cur.set(key, newValue);
    }
}

Result<IniFile> runUpdate(const std::string& oldPath, const std::string& curPath, const std::string& newPath,
                          bool removeKeys) {
    auto old = loadIni(oldPath);
    if (old.err) return old;
    auto cur = loadIni(curPath);
    if (cur.err) return cur;
    auto next = loadIni(newPath);
    if (next.err) return next;
    if (removeKeys) checkAndRemoveKeys(old.value, cur.value, next.value);
    checkAndModifyKeys(old.value, cur.value, next.value);
    return cur;
}

Error saveIni(const IniFile& file, const std::string& path, bool pretty) {
    auto text = file.serialize(pretty);
    if (text.err) return text.err;
    // Replace the file a link points to, not the link.
    std::string target = path;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return pathError("lstat", path, errno);
    if (S_ISLNK(st.st_mode)) {
        char resolved[PATH_MAX];
        if (::realpath(path.c_str(), resolved) == nullptr) return pathError("realpath", path, errno);
        target = resolved;
    }
    if (::stat(target.c_str(), &st) != 0) return pathError("stat", target, errno);
    // Beside the target, so the rename stays within one file system.
    size_t slash = target.rfind('/');
    std::string tmp = slash == std::string::npos
                          ? "." + target + ".XXXXXX"
                          : target.substr(0, slash + 1) + "." + target.substr(slash + 1) + ".XXXXXX";
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return pathError("open", tmp, errno);
    auto fail = [&](Error e) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return e;
    };
    size_t done = 0;
    while (done < text.value.size()) {
        ssize_t n = ::write(fd, text.value.data() + done, text.value.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(pathError("write", tmp, errno));
        }
        done += static_cast<size_t>(n);
    }
    if (::fchown(fd, st.st_uid, st.st_gid) != 0) return fail(pathError("chown", tmp, errno));
    if (::fchmod(fd, st.st_mode & 07777) != 0) return fail(pathError("chmod", tmp, errno));
    if (::fsync(fd) != 0) return fail(pathError("sync", tmp, errno));
    if (::close(fd) != 0) {
        ::unlink(tmp.c_str());
        return pathError("close", tmp, errno);
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return Error::make("rename " + tmp + " " + target + ": " + errnoText(e));
    }
    return {};
}

std::vector<keyDif> runCheckAndReport(const std::string& oldPath, const std::string& curPath) {
    auto old = loadIni(oldPath);
    if (old.err) return {};
    auto cur = loadIni(curPath);
    if (cur.err) return {};
    std::vector<keyDif> difs;
    for (const std::string& key : cur.value.keys()) {
        auto def = old.value.get(key);
        std::string value = cur.value.get(key).value_or("");
        if (!def || *def != value) difs.push_back({key, def.value_or(""), value});
    }
    for (const std::string& key : old.value.keys()) {
        if (!cur.value.has(key)) difs.push_back({key, old.value.get(key).value_or(""), ""});
    }
    return difs;
}

std::string describeDifferences(const std::vector<keyDif>& difs) {
    std::string out;
    for (size_t i = 0; i < difs.size(); ++i) {
        if (i) out += "|";
        out += fmt::format("key: {}, default value: {}, current value: {}", difs[i].key, difs[i].defaultValue,
                           difs[i].currentValue);
    }
    return out;
}

}  // namespace iniblend
