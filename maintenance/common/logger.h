// The tools' log: each line gets the local date and time prefix
// ("2026/12/17 04:11:20 ") and goes to one sink: nowhere, standard error or
// the system log.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vexa::maint {

// A connection to the local system log socket, sending each line with a
// fixed priority and tag in the local syslog datagram form.
class SyslogWriter {
  public:
    // Tries each socket path in turn, datagram first, then stream; null when none answers.
    static std::unique_ptr<SyslogWriter> connect(const std::vector<std::string>& socketPaths, int priority,
                                                 std::string tag);
    ~SyslogWriter();
    SyslogWriter(const SyslogWriter&) = delete;
    SyslogWriter& operator=(const SyslogWriter&) = delete;
    void write(const std::string& line);

  private:
    SyslogWriter(int fd, int priority, std::string tag)
        : fd_(fd), priority_(priority), tag_(std::move(tag)) {}
    int fd_;
    int priority_;
    std::string tag_;
};

class Logger {
  public:
    using Sink = std::function<void(const std::string& line)>;

    static Logger& instance();
    // A null sink discards the lines.
    void setSink(Sink sink) { sink_ = std::move(sink); }
    void print(const std::string& message);

    template <class... Args>
    void printf(fmt::format_string<Args...> format, Args&&... args) {
        if (sink_) print(fmt::format(format, std::forward<Args>(args)...));
    }

  private:
    Sink sink_;
};

// The prefix for a line logged now.
std::string logTimePrefix();

}  // namespace vexa::maint
