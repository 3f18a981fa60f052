// Errors as values: a message plus an optional wrapped cause, so a caller can
// both print the whole text and ask whether a particular error is in the chain.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace vexa::maint {

class Error {
  public:
    Error() = default;  // no error

    // A new error with its own identity (a fixed value callers compare against).
    static Error make(std::string message);
    // An error whose text already holds the cause's text and that keeps the cause
    // for `is`, like "%w".
    static Error wrap(std::string message, const Error& cause);

    explicit operator bool() const { return node_ != nullptr; }
    const std::string& message() const;
    // True when this error or any wrapped cause is `target` itself.
    bool is(const Error& target) const;
    Error cause() const;

  private:
    struct Node {
        std::string message;
        std::shared_ptr<const Node> cause;
    };
    explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
    std::shared_ptr<const Node> node_;
};

// The system's text for an errno value, lower-cased first letter
// ("no such file or directory").
std::string errnoText(int errnum);
// "OP PATH: TEXT", the form file-system errors take ("open /x: no such file or directory").
Error pathError(std::string_view op, std::string_view path, int errnum);

// A value and an error; the value is meaningful only without an error.
template <class T>
struct Result {
    T value{};
    Error err;
};

}  // namespace vexa::maint
