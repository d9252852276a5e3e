// What an error report of the core carries besides the error: component statuses and other
// context ("additional information"), the anonymous report user, breadcrumbs, and the report
// event built from an error. The core never sends reports itself: the events travel to the
// window with each reported error, and the window sends them when the user agrees.
// Thread-safe.
#pragma once

#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <nlohmann/json.hpp>
#include <spdlog/common.h>

namespace corvane {

class SentryReporter {
 public:
  static constexpr std::size_t MAX_BREADCRUMBS = 100;
  // Longer log messages are cut to this many bytes in a breadcrumb.
  static constexpr std::size_t MAX_BREADCRUMB_MESSAGE = 2048;

  // Stores `value` under additional_information[section][key].
  void set_additional_information(const std::string& section, const std::string& key, const std::string& value);
  // A copy of all additional information.
  nlohmann::json additional_information() const;

  // The report user: the id is the MD5 digest of `user_id` in hexadecimal and the name a
  // made-up person's name derived from that digest; `user_id` itself is not kept.
  void set_user(const std::string& user_id);
  nlohmann::json user() const;

  void add_breadcrumb(const std::string& message, const std::string& category = "", const std::string& level = "info");

  // Log records of the logger `name` never become breadcrumbs.
  void ignore_logger(const std::string& name);
  bool is_logger_ignored(const std::string& name) const;
  // A log sink that turns every record of level INFO and higher into a breadcrumb (category:
  // the logger's name) unless its logger is ignored. It keeps the reporter alive.
  static spdlog::sink_ptr make_breadcrumb_sink(std::shared_ptr<SentryReporter> reporter);

  // The report event for `error`: its class, message and the stack where it was thrown as
  // the report service's frames (outermost first), the release, the user and the
  // breadcrumbs so far. An empty object for no error.
  nlohmann::json event_from_exception(std::exception_ptr error) const;

 private:
  mutable std::mutex mutex_;
  nlohmann::json additional_information_ = nlohmann::json::object();
  nlohmann::json user_ = nlohmann::json::object();
  std::deque<nlohmann::json> breadcrumbs_;
  std::set<std::string> ignored_loggers_;
};

// The stack where `error` was thrown in the report service's stack-trace structure:
// {"frames": [...]} ordered from the outermost call to the throwing function, each frame with
// "instruction_addr", "function", "filename" and "lineno" when known, "package" and "in_app".
// Null when the stack is unknown.
nlohmann::json report_stacktrace(std::exception_ptr error);

// The MD5 digest of `data` in lower-case hexadecimal.
std::string md5_hex(const std::string& data);

// A made-up "First Last" name, the same for the same text.
std::string fake_person_name(const std::string& text);

}  // namespace corvane
