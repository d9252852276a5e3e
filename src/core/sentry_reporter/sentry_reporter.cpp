#include "core/sentry_reporter/sentry_reporter.hpp"

namespace corvane {

void SentryReporter::set_additional_information(const std::string& section, const std::string& key,
                                                const std::string& value) {
  std::lock_guard lock(mutex_);
  additional_information_[section][key] = value;
}

nlohmann::json SentryReporter::additional_information() const {
  std::lock_guard lock(mutex_);
  return additional_information_;
}

}  // namespace corvane
