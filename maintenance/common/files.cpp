/*
 * Reads, writes, creates and removes files with direct system calls, turning a failed step into an
 * Error built from the step's name, the path and errno. Both writing functions go through
 * openAndWrite(), which opens the file, lets writeAll() store the data and closes it again; they
 * differ only in the open flags. The existence check hands back the bare errno instead.
 */
#include "maintenance/common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vexa::maint {

namespace {

Error writeAll(int fd, const std::string& path, const std::string& data) {
    size_t done = 0;
    // write() may take only part of the data, so each round resumes at `done`: with 10 bytes and a
    // first write of 4, the next call starts at offset 4 with 6 left. Empty data makes no call.
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return pathError("write", path, errno);
        }
        done += static_cast<size_t>(n);
    }
    return {};
}

Error openAndWrite(const std::string& path, const std::string& data, int flags, mode_t mode) {
    int fd = ::open(path.c_str(), flags | O_WRONLY | O_CLOEXEC, mode);
    if (fd < 0) return pathError("open", path, errno);
    Error err = writeAll(fd, path, data);
    // close() can report a late write failure, so it counts as an error, but an earlier write
    // error is kept as the first cause.
    if (::close(fd) != 0 && !err) err = pathError("close", path, errno);
    return err;
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {{}, pathError("open", path, errno)};
    std::string data;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // close() may change errno, so the read's value is saved first.
            int e = errno;
            ::close(fd);
            return {{}, pathError("read", path, e)};
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return {std::move(data), {}};
}

Error writeFile(const std::string& path, const std::string& data, mode_t mode) {
    return openAndWrite(path, data, O_CREAT | O_TRUNC, mode);
}

Error createFileExclusive(const std::string& path, const std::string& data, mode_t mode) {
    return openAndWrite(path, data, O_CREAT | O_EXCL, mode);
}

Error removeFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0) return pathError("remove", path, errno);
    return {};
}

int pathStatus(const std::string& path) {
    // lstat() does not follow a symbolic link, so a dangling link counts as existing.
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? 0 : errno;
}

}  // namespace vexa::maint
