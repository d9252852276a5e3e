/*
 * Turns stored exceptions into short texts for logs: the class name of the dynamic type, the
 * message, or both joined as "Name: message".
 */
#include "common/errors.hpp"

#include <typeinfo>

#include <boost/core/demangle.hpp>

namespace common {

std::string exception_class_name(const std::exception& error) {
  std::string name = boost::core::demangle(typeid(error).name());
  // Drop namespaces and template arguments: "corvane::Foo" -> "Foo".
  if (auto angle = name.find('<'); angle != std::string::npos) name.erase(angle);
  if (auto colon = name.rfind("::"); colon != std::string::npos) name.erase(0, colon + 2);
  return name;
}

std::string exception_class_name(std::exception_ptr error) {
  // A null pointer gives "NoError", so describe_exception of null gives "NoError: ".
  if (!error) return "NoError";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return exception_class_name(e);
  } catch (...) {
    return "UnknownError";
  }
}

std::string exception_message(std::exception_ptr error) {
  if (!error) return "";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

std::string describe_exception(std::exception_ptr error) {
  return exception_class_name(error) + ": " + exception_message(error);
}

}  // namespace common
