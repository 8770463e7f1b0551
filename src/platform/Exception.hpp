#pragma once
// The one error class of the system: a message, like the runtime's general exception.
#include <stdexcept>
#include <string>

namespace ostrolen {

class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& msg) : std::runtime_error(msg) {}
    const std::string Message() const { return what(); }
};

} // namespace ostrolen
