/*
 * Builds immutable error chains out of shared nodes. An error's identity is the address of its
 * node, so copies match each other while two errors made from the same text do not; a null node
 * means no error.
 */
#include "maintenance/common/error.h"

#include <cctype>
#include <cstring>

namespace vexa::maint {

Error Error::make(std::string message) {
    return Error(std::make_shared<const Node>(Node{std::move(message), nullptr}));
}

Error Error::wrap(std::string message, const Error& cause) {
    return Error(std::make_shared<const Node>(Node{std::move(message), cause.node_}));
}

const std::string& Error::message() const {
    static const std::string kNone;
    return node_ ? node_->message : kNone;
}

bool Error::is(const Error& target) const {
    // An empty target matches only an empty error, not the end of a chain.
    if (!target.node_) return !node_;
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
        if (n == target.node_.get()) return true;
    }
    return false;
}

Error Error::cause() const {
    return node_ ? Error(node_->cause) : Error();
}

std::string errnoText(int errnum) {
    char buf[256];
    // This strerror_r returns a pointer to the text, which need not point into buf.
    std::string text = strerror_r(errnum, buf, sizeof buf);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

Error pathError(std::string_view op, std::string_view path, int errnum) {
    std::string msg;
    msg.append(op).append(" ").append(path).append(": ").append(errnoText(errnum));
    return Error::make(std::move(msg));
}

}  // namespace vexa::maint
