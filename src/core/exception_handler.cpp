/*
 * Turns an error that reached the core's unhandled-error path into a ReportedError. handle logs
 * the error, unwraps the wrapper errors and drops known network noise. It records what is left in
 * the process record, then hands it to the report callback or keeps it until someone takes it.
 * install routes the common unhandled-error hook into unhandled_error_observer, which guards
 * handle. The callback and the pending error share one mutex.
 */
#include "core/exception_handler.hpp"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "common/async.hpp"
#include "common/errors.hpp"
#include "common/exception_trace.hpp"
#include "core/components/component.hpp"
#include "core/errors.hpp"
#include "core/sentry_reporter/sentry_reporter.hpp"
#include "core/utilities/process_manager.hpp"

namespace corvane {
namespace {

// Operating-system error numbers that are network noise, as some platforms report them.
bool is_ignored_number(int value) {
  switch (value) {
    case 0:
    case 16:
    case 51:
    case 113:
    case EWOULDBLOCK:
    case 10022:
    case 10035:
    case 10053:
      return true;
    default:
      return false;
  }
}

bool is_ignored_code(const std::error_code& code) {
  // Comparing with an error condition means any category whose value maps to connection reset
  // matches, not only the generic category.
  if (code == std::errc::connection_reset) return true;
  // Raw numbers count only from the generic and system categories; the same number from another
  // category is not ignored.
  return (code.category() == std::generic_category() || code.category() == std::system_category()) &&
         is_ignored_number(code.value());
}

bool is_ignored_code(const boost::system::error_code& code) {
  if (code == boost::asio::error::connection_reset) return true;
  // Every resolver failure is ignored, whatever its code.
  if (code.category() == boost::asio::error::get_netdb_category() ||
      code.category() == boost::asio::error::get_addrinfo_category())
    return true;  // address-resolution failures
  return code.category() == boost::system::system_category() && is_ignored_number(code.value());
}

}  // namespace

nlohmann::json ReportedError::to_json() const {
  nlohmann::json j = nlohmann::json::object();
  j["type"] = type;
  j["text"] = text;
  j["event"] = event;
  j["additional_information"] = additional_information;
  j["long_text"] = long_text;
  j["context"] = context;
  j["last_core_output"] = last_core_output;
  // An unset should_stop becomes JSON null. handle always sets it, so its reports carry true or
  // false.
  j["should_stop"] = should_stop ? nlohmann::json(*should_stop) : nlohmann::json(nullptr);
  return j;
}

CoreExceptionHandler& CoreExceptionHandler::instance() {
  static CoreExceptionHandler* handler = new CoreExceptionHandler();  // lives until the process ends
  return *handler;
}

CoreExceptionHandler::CoreExceptionHandler()
    : reporter_(std::make_shared<SentryReporter>()), logger_(common::get_logger("CoreExceptionHandler")) {}

void CoreExceptionHandler::install() {
  // Errors from the loop arrive with should_stop unset, which handle turns into true, and with the
  // loop's location as the context.
  common::set_unhandled_error_handler([this](std::exception_ptr error, const std::string& where) {
    unhandled_error_observer(error, std::nullopt, where);
  });
}

bool CoreExceptionHandler::is_ignored(std::exception_ptr error) {
  // Catch order matters: both system_error types derive from std::runtime_error, so they must be
  // tested before the message check below.
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return is_ignored_code(e.code());
  } catch (const std::system_error& e) {
    return is_ignored_code(e.code());
  } catch (const std::runtime_error& e) {
    // Any other runtime_error is ignored only when its message contains this text.
    return std::string(e.what()).find("invalid info-hash") != std::string::npos;
  } catch (...) {
    return false;
  }
}

void CoreExceptionHandler::unhandled_error_observer(std::exception_ptr error, std::optional<bool> should_stop,
                                                    const std::string& context, const std::string& message) {
  try {
    handle(std::move(error), should_stop, context, message);
  } catch (...) {
    const auto failure = std::current_exception();
    if (auto* manager = get_global_process_manager()) {
      // Recording the failure may itself throw; that is swallowed so the rethrow below still
      // carries the failure of handle.
      try {
        manager->current_process().set_error(common::describe_exception(failure));
      } catch (...) {
      }
    }
    logger_->error("Error occurred during the error handling: {}", common::describe_exception(failure));
    throw;
  }
}

void CoreExceptionHandler::handle(std::exception_ptr error, std::optional<bool> should_stop_given,
                                  const std::string& context, const std::string& message) {
  logger_->info("Processing unhandled error...");
  // Example: a loop error gives true, and the REST filter's false stays false. Only the unwrapping
  // below can change either value.
  bool should_stop = should_stop_given.value_or(true);
  // A null error still produces a report, built from the caller's message.
  if (!error) {
    const std::string text = "Received error without exception: " + message;
    logger_->warn("{}", text);
    error = std::make_exception_ptr(std::runtime_error(text));
  }
  logger_->error("{}\n{}", common::describe_exception(error), common::stack_trace_of(error));

  // Unwrap the errors that only carry another one.
  try {
    std::rethrow_exception(error);
  } catch (const DatabaseIsCorrupted& corrupted) {
    // Exit code 99 goes through the manager when one exists. std::_Exit follows, so the process
    // ends here even without a manager.
    if (auto* manager = get_global_process_manager()) manager->sys_exit(99, corrupted.what());
    std::_Exit(99);
  } catch (const ComponentStartupException& startup) {
    should_stop = startup.component().should_stop_on_component_error();
    // The component decides whether its startup failure stops the core, and the cause, not the
    // wrapper, is what gets reported.
    error = startup.cause();
  } catch (...) {
  }
  // This second pass also unwraps a startup cause that is itself a NoCrashException; should_stop
  // then ends false even if the component asked to stop.
  try {
    std::rethrow_exception(error);
  } catch (const NoCrashException& no_crash) {
    should_stop = false;
    error = no_crash.cause();
  } catch (...) {
  }

  // Ignored errors are only logged: no process record, no callback and no pending error.
  if (is_ignored(error)) {
    logger_->warn("The exception will be ignored: {}", common::describe_exception(error));
    return;
  }

  ReportedError reported;
  reported.type = common::exception_class_name(error);
  reported.text = common::exception_message(error);
  reported.long_text = common::stack_trace_of(error);
  reported.context = context;
  reported.should_stop = should_stop;
  reported.event = reporter_->event_from_exception(error);
  reported.additional_information = reporter_->additional_information();
  logger_->error("Unhandled exception occurred! {}\n{}", reported.to_json().dump(), reported.long_text);

  if (auto* manager = get_global_process_manager()) manager->current_process().set_error(reported.type + ": " + reported.text);

  ReportCallback callback;
  {
    // The callback is copied under the lock and called after the lock is released, so a callback
    // that sets or clears the callback cannot deadlock on this non-recursive mutex.
    std::lock_guard lock(mutex_);
    callback = report_callback_;
    // Only the first error that arrives without a callback is kept. Later ones are logged but not
    // stored until take_unreported_error empties the slot.
    if (!callback && !unreported_error_) unreported_error_ = reported;
  }
  if (callback) callback(reported);
}

void CoreExceptionHandler::set_report_callback(ReportCallback callback) {
  std::lock_guard lock(mutex_);
  report_callback_ = std::move(callback);
}

void CoreExceptionHandler::clear_report_callback() {
  std::lock_guard lock(mutex_);
  report_callback_ = nullptr;
}

std::optional<ReportedError> CoreExceptionHandler::take_unreported_error() {
  std::lock_guard lock(mutex_);
  auto error = std::move(unreported_error_);
  unreported_error_.reset();
  return error;
}

}  // namespace corvane
