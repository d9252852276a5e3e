// Names and texts of exceptions, for logs and error reports.
#pragma once

#include <exception>
#include <string>

namespace common {

// The unqualified class name of the exception's dynamic type ("runtime_error",
// "InvalidConfigException").
std::string exception_class_name(const std::exception& error);

// "{class name}: {message}" for a stored exception; "UnknownError" for a non-std exception.
std::string describe_exception(std::exception_ptr error);

// The class name of a stored exception, or "UnknownError".
std::string exception_class_name(std::exception_ptr error);

// The message of a stored exception.
std::string exception_message(std::exception_ptr error);

}  // namespace common
