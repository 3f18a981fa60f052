/*
 * Writes log lines to the local system log socket or to whatever sink the process-wide Logger
 * holds. SyslogWriter::connect() yields a writer that owns its descriptor until destruction, and
 * write() frames each line with priority, time, tag and process id. Logger::print() adds its own
 * time prefix and a line end, then calls the sink, doing nothing when none is set.
 */
#include "maintenance/common/logger.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

namespace vexa::maint {

namespace {

int connectUnix(const std::string& path, int type) {
    sockaddr_un addr{};
    // The path and its closing NUL must both fit, so a path as long as sun_path is already refused
    // rather than cut short.
    if (path.size() >= sizeof addr.sun_path) return -1;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

std::unique_ptr<SyslogWriter> SyslogWriter::connect(const std::vector<std::string>& socketPaths, int priority,
                                                    std::string tag) {
    // A Unix socket accepts only connections of its own type, so all paths are tried as datagram
    // sockets before any is tried as a stream.
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        for (const std::string& path : socketPaths) {
            int fd = connectUnix(path, type);
            // The tag is moved only on the way out, so no later round can see it emptied.
            if (fd >= 0) return std::unique_ptr<SyslogWriter>(new SyslogWriter(fd, priority, std::move(tag)));
        }
    }
    return nullptr;
}

SyslogWriter::~SyslogWriter() {
    ::close(fd_);
}

// With priority 14, tag "tool" and process id 42, a line "done" goes out as "<14>Dec  5 04:11:20
// tool[42]: done" plus a newline. MSG_NOSIGNAL keeps a closed peer from ending the process with
// SIGPIPE.
void SyslogWriter::write(const std::string& line) {
    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tm);
    std::string msg = fmt::format("<{}>{} {}[{}]: {}", priority_, stamp, tag_, ::getpid(), line);
    if (msg.empty() || msg.back() != '\n') msg += '\n';
    // A lost log line is not worth failing a run for.
    (void)::send(fd_, msg.data(), msg.size(), MSG_NOSIGNAL);
}

Logger& Logger::instance() {
    static Logger logger;
    return logger;
}

void Logger::print(const std::string& message) {
    if (!sink_) return;
    std::string line = logTimePrefix() + message;
    // The time prefix makes the line non-empty even for an empty message, so back() is valid here.
    if (line.back() != '\n') line += '\n';
    sink_(line);
}

std::string logTimePrefix() {
    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
    return stamp;
}

}  // namespace vexa::maint
