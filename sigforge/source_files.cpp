/*
 * Reads a file whole in 64 KiB blocks through POSIX calls, handing failures back as an Error
 * value, and joins directory and file names into paths.
 */
#include "sigforge/source_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "sigforge/text_format.h"

namespace sigforge {

MaybeError ReadWholeFile(const std::string& path, std::string& content) {
    content.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error{"open " + path + ": " + SystemReason(errno), std::nullopt};
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // A signal interrupted the call before it read anything, so it is repeated.
            if (errno == EINTR) continue;
            // close may overwrite errno, so the reason is saved first.
            const int saved = errno;
            ::close(fd);
            content.clear();
            return Error{"read " + path + ": " + SystemReason(saved), std::nullopt};
        }
        if (n == 0) break;
        content.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return std::nullopt;
}

std::string JoinPath(const std::string& directory, const std::string& name) {
    if (directory.empty() || directory == ".") return name;
    if (directory.back() == '/') return directory + name;
    return directory + "/" + name;
}

}  // namespace sigforge
