// Every error that escapes a task or callback of the core's event loop ends here: it is
// recorded in the process record and reported to the GUI over the event stream.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/logging.hpp"

namespace corvane {

class SentryReporter;

// One error as the GUI receives it.
struct ReportedError {
  std::string type;
  std::string text;
  nlohmann::json event = nlohmann::json::object();
  nlohmann::json additional_information = nlohmann::json::object();
  std::string long_text;
  std::string context;
  std::string last_core_output;
  std::optional<bool> should_stop;

  nlohmann::json to_json() const;
};

class CoreExceptionHandler {
 public:
  using ReportCallback = std::function<void(const ReportedError&)>;

  // The process-wide handler.
  static CoreExceptionHandler& instance();

  // Makes this handler the event loop's handler of unhandled errors.
  void install();

  // Handles one error. `should_stop` defaults to true (an error of the loop itself); the REST
  // error filter passes false. `message` describes a context without an exception.
  void unhandled_error_observer(std::exception_ptr error, std::optional<bool> should_stop = {},
                                const std::string& context = "", const std::string& message = "no message");

  // Set by the REST component while the event stream exists.
  void set_report_callback(ReportCallback callback);
  void clear_report_callback();
  // The first error that arrived while no callback was set; taking it clears it.
  std::optional<ReportedError> take_unreported_error();

  const std::shared_ptr<SentryReporter>& reporter() const { return reporter_; }

  // True for errors known to be harmless network noise.
  static bool is_ignored(std::exception_ptr error);

 private:
  CoreExceptionHandler();
  void handle(std::exception_ptr error, std::optional<bool> should_stop, const std::string& context,
              const std::string& message);

  std::mutex mutex_;
  ReportCallback report_callback_;
  std::optional<ReportedError> unreported_error_;
  std::shared_ptr<SentryReporter> reporter_;
  common::Logger logger_;
};

}  // namespace corvane
