#pragma once
// Errors of the data-access layer. All derive from the one error class of the system.
#include "platform/Exception.hpp"

#include <string>

namespace ostrolen {

// A value could not be converted (variant casts, date and number texts).
class EConvertError : public Exception {
public:
    using Exception::Exception;
};

// A Variant of one type was read as another type it cannot become.
class EVariantTypeCastError : public EConvertError {
public:
    using EConvertError::EConvertError;
};

// Misuse of a connection or data set (not connected, field not found, wrong state ...).
class EDatabaseError : public Exception {
public:
    using Exception::Exception;
};

// An error reported by the PostgreSQL server or by libpq. The message is the server's primary
// message (or the first line of libpq's message); the other diagnostic fields are kept, and
// Statement is the SQL that failed (empty for a failed connect or a lost session found while
// idle). Statement may hold values: it is for the program and its tests, not for a message.
class EPgError : public EDatabaseError {
public:
    EPgError(const std::string& message, std::string sqlState = {}, std::string severity = {},
             std::string detail = {}, std::string hint = {})
        : EDatabaseError(message), SqlState(std::move(sqlState)), Severity(std::move(severity)),
          Detail(std::move(detail)), Hint(std::move(hint)) {}
    std::string SqlState;
    std::string Severity;
    std::string Detail;
    std::string Hint;
    std::string Statement;
};

} // namespace ostrolen

namespace ostrolen {

// Silent abort: raised when an error handler asked not to report the error (Fail = false).
class EAbort : public Exception {
public:
    EAbort() : Exception("Operation aborted") {}
};

} // namespace ostrolen
