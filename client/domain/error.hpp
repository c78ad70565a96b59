#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zarnu {

// The one exception type of the core's own checks. `what()` is a sentence for
// the user; callers branch on `code` only, never on the message.
class Error : public std::runtime_error {
public:
    Error(std::string code_, const std::string& message, std::vector<std::string> next_steps_ = {})
        : std::runtime_error(message), code(std::move(code_)), next_steps(std::move(next_steps_)) {}

    std::string code;
    std::vector<std::string> next_steps;
};

inline void require(bool ok, const std::string& code, const std::string& message,
                    const std::vector<std::string>& next_steps = {}) {
    if (!ok) throw Error(code, message, next_steps);
}

}  // namespace zarnu
