// Collects what an error report carries besides the error: component statuses and other
// context ("additional information"). Thread-safe.
#pragma once

#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace corvane {

class SentryReporter {
 public:
  // Stores `value` under additional_information[section][key].
  void set_additional_information(const std::string& section, const std::string& key, const std::string& value);
  // A copy of all additional information.
  nlohmann::json additional_information() const;

 private:
  mutable std::mutex mutex_;
  nlohmann::json additional_information_ = nlohmann::json::object();
};

}  // namespace corvane
