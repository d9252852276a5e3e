// What an error report of the core carries besides the error: component statuses and other
// context ("additional information"), the anonymous report user, breadcrumbs, and the report
// event built from an error. The core never sends reports itself: the events travel to the
// window with each reported error, and the window sends them when the user agrees.
// Thread-safe.
#pragma once

#include <deque>
#include <exception>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace corvane {

class SentryReporter {
 public:
  static constexpr std::size_t MAX_BREADCRUMBS = 100;

  // Stores `value` under additional_information[section][key].
  void set_additional_information(const std::string& section, const std::string& key, const std::string& value);
  // A copy of all additional information.
  nlohmann::json additional_information() const;

  // The report user: the id is the MD5 digest of `user_id` in hexadecimal and the name a
  // made-up person's name derived from that digest; `user_id` itself is not kept.
  void set_user(const std::string& user_id);
  nlohmann::json user() const;

  void add_breadcrumb(const std::string& message, const std::string& category = "", const std::string& level = "info");

  // The report event for `error`: its class, message and stack, the release, the user and
  // the breadcrumbs so far. An empty object for no error.
  nlohmann::json event_from_exception(std::exception_ptr error) const;

 private:
  mutable std::mutex mutex_;
  nlohmann::json additional_information_ = nlohmann::json::object();
  nlohmann::json user_ = nlohmann::json::object();
  std::deque<nlohmann::json> breadcrumbs_;
};

// The MD5 digest of `data` in lower-case hexadecimal.
std::string md5_hex(const std::string& data);

// A made-up "First Last" name, the same for the same text.
std::string fake_person_name(const std::string& text);

}  // namespace corvane
