// The error value passed back by the compiler's operations: its text is what "%v"
// prints; an error made with "%w" keeps the wrapped Hyperscan return code so a caller
// can test which error it was.
#pragma once

#include <optional>
#include <string>

namespace sigforge {

struct Error {
    std::string message;
    std::optional<int> wrapped_hs_code;  // set when the error wraps a Hyperscan error
};

using MaybeError = std::optional<Error>;

}  // namespace sigforge
