// The GUI's error classes and the one place every GUI error is reported to.
#pragma once

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

namespace corvane::gui {

// Base of every error that makes the GUI stop.
class CoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class CoreConnectionError : public CoreError {
 public:
  using CoreError::CoreError;
};

class CoreConnectTimeoutError : public CoreError {
 public:
  using CoreError::CoreError;
};

class CoreCrashedError : public CoreError {
 public:
  using CoreError::CoreError;
};

class UpgradeError : public CoreError {
 public:
  using CoreError::CoreError;
};

// Raised on purpose by a key chord to exercise error reporting; the GUI keeps running.
class CorvaneGuiTestException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An event from the core that is not valid JSON or does not fit its topic.
class CoreEventError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Receives every error that escapes a GUI handler. The error handler of the main window
// installs itself here; before that (and in tests) errors are only logged.
using GuiErrorSink = std::function<void(std::exception_ptr)>;
void set_gui_error_sink(GuiErrorSink sink);
void report_gui_error(std::exception_ptr error);

// Throws `error` and reports it, so the report carries the stack of the throw.
template <typename Error>
void report_new_gui_error(const Error& error) {
  try {
    throw error;
  } catch (...) {
    report_gui_error(std::current_exception());
  }
}

}  // namespace corvane::gui
