/*
 * Collects error-report context under one mutex: additional information, a pseudonymous user, and
 * the newest MAX_BREADCRUMBS breadcrumbs. BreadcrumbSink feeds log records of level info and above
 * into add_breadcrumb, skipping loggers named by ignore_logger. event_from_exception then copies
 * the breadcrumbs and user into one event together with the error's class, message and the frames
 * from report_stacktrace. So only breadcrumbs and a user set before that call appear in the event.
 */
#include "core/sentry_reporter/sentry_reporter.hpp"

#include <openssl/evp.h>

#include <array>
#include <chrono>

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include "common/errors.hpp"
#include "common/exception_trace.hpp"
#include "core/version.hpp"

namespace corvane {
namespace {

// Seconds since the Unix epoch with a fractional part, the timestamp used by breadcrumbs and
// events.
double unix_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Log records as breadcrumbs, with the level names of the report service.
class BreadcrumbSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit BreadcrumbSink(std::shared_ptr<SentryReporter> reporter) : reporter_(std::move(reporter)) {
    set_level(spdlog::level::info);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& record) override {
    // Repeats the sink's own level filter and also drops the off level, so only info, warn, err
    // and critical records go on.
    if (record.level < spdlog::level::info || record.level == spdlog::level::off) return;
    const std::string logger(record.logger_name.begin(), record.logger_name.end());
    if (reporter_->is_logger_ignored(logger)) return;
    std::string message(record.payload.begin(), record.payload.end());
    // Cut in bytes: a 3000-byte message keeps its first 2048.
    if (message.size() > SentryReporter::MAX_BREADCRUMB_MESSAGE) message.resize(SentryReporter::MAX_BREADCRUMB_MESSAGE);
    reporter_->add_breadcrumb(message, logger, level_name(record.level));
  }
  void flush_() override {}

 private:
  // Maps spdlog levels to the report service's names; info and any level not listed become "info".
  static const char* level_name(spdlog::level::level_enum level) {
    switch (level) {
      case spdlog::level::warn: return "warning";
      case spdlog::level::err: return "error";
      case spdlog::level::critical: return "fatal";
      default: return "info";
    }
  }

  std::shared_ptr<SentryReporter> reporter_;
};

}  // namespace

nlohmann::json report_stacktrace(std::exception_ptr error) {
  const auto traced = common::stack_frames_of(error);
  if (traced.empty()) return nullptr;
  auto frames = nlohmann::json::array();
  // Walks the frames in reverse, so the last frame that stack_frames_of lists comes first in the
  // output.
  for (auto it = traced.rbegin(); it != traced.rend(); ++it) {
    // The address is lower-case hex with a 0x prefix, e.g. 4096 becomes "0x1000"; a function
    // without a name is reported as "<unknown>".
    nlohmann::json frame = {{"instruction_addr", fmt::format("{:#x}", it->address)},
                            {"function", it->function.empty() ? "<unknown>" : it->function},
                            {"in_app", it->own_code}};
    if (!it->file.empty()) frame["filename"] = it->file;
    if (it->line > 0) frame["lineno"] = it->line;
    if (!it->module.empty()) frame["package"] = it->module;
    frames.push_back(std::move(frame));
  }
  return {{"frames", std::move(frames)}};
}

std::string md5_hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // EVP_Digest writes the digest length into size, 16 for MD5, giving 32 hex characters; on
  // failure the result is an empty string.
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr) != 1) return "";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::string fake_person_name(const std::string& text) {
  static constexpr std::array first = {"Alice", "Bruno", "Clara", "Daniel", "Elena", "Felix", "Greta", "Hugo",
                                       "Irene", "Jonas", "Karin", "Lars",  "Maria", "Nils",  "Olga",  "Pavel",
                                       "Rosa",  "Simon", "Tessa", "Ugo",   "Vera",  "Walter", "Yara", "Zeno"};
  static constexpr std::array last = {"Andersen", "Bakker", "Costa",  "Dubois", "Eriksen", "Fischer", "Garcia",
                                      "Horvat",   "Ivanova", "Jansen", "Kowalski", "Larsen", "Moreau",  "Novak",
                                      "Olsen",    "Petrov", "Quinn",  "Rossi",  "Schmidt", "Tanaka",  "Urban",
                                      "Vargas",   "Weber",  "Young"};
  const std::string digest = md5_hex(text);
  // The first and second groups of eight hex digits are read as two 32-bit numbers and reduced
  // modulo the list sizes, 24 each; e.g. a = 26 selects first[2]. Equal text therefore always
  // gives the same name.
  const auto a = std::stoul(digest.substr(0, 8), nullptr, 16);
  const auto b = std::stoul(digest.substr(8, 8), nullptr, 16);
  return std::string(first[a % first.size()]) + " " + last[b % last.size()];
}

void SentryReporter::set_additional_information(const std::string& section, const std::string& key,
                                                const std::string& value) {
  std::lock_guard lock(mutex_);
  additional_information_[section][key] = value;
}

nlohmann::json SentryReporter::additional_information() const {
  std::lock_guard lock(mutex_);
  return additional_information_;
}

void SentryReporter::set_user(const std::string& user_id) {
  // The digest is taken before locking; the name comes from the hex id, so fake_person_name hashes
  // the digest text once more.
  const std::string id = md5_hex(user_id);
  std::lock_guard lock(mutex_);
  user_ = {{"id", id}, {"username", fake_person_name(id)}};
}

nlohmann::json SentryReporter::user() const {
  std::lock_guard lock(mutex_);
  return user_;
}

void SentryReporter::add_breadcrumb(const std::string& message, const std::string& category, const std::string& level) {
  std::lock_guard lock(mutex_);
  breadcrumbs_.push_back({{"message", message}, {"category", category}, {"level", level}, {"timestamp", unix_now()}});
  while (breadcrumbs_.size() > MAX_BREADCRUMBS) breadcrumbs_.pop_front();
}

void SentryReporter::ignore_logger(const std::string& name) {
  std::lock_guard lock(mutex_);
  ignored_loggers_.insert(name);
}

bool SentryReporter::is_logger_ignored(const std::string& name) const {
  std::lock_guard lock(mutex_);
  return ignored_loggers_.contains(name);
}

spdlog::sink_ptr SentryReporter::make_breadcrumb_sink(std::shared_ptr<SentryReporter> reporter) {
  return std::make_shared<BreadcrumbSink>(std::move(reporter));
}

nlohmann::json SentryReporter::event_from_exception(std::exception_ptr error) const {
  if (!error) return nlohmann::json::object();
  nlohmann::json exception = {{"type", common::exception_class_name(error)},
                              {"value", common::exception_message(error)}};
  // The stacktrace key is set only when the stack is known. The exception part is built before
  // locking, so the lock covers only copying the breadcrumbs and user.
  if (auto stacktrace = report_stacktrace(error); !stacktrace.is_null()) exception["stacktrace"] = std::move(stacktrace);
  std::lock_guard lock(mutex_);
  nlohmann::json event = {{"exception", {{"values", nlohmann::json::array({exception})}}},
                          {"release", CORVANE_VERSION},
                          {"platform", "native"},
                          {"level", "error"},
                          {"timestamp", unix_now()},
                          {"breadcrumbs", std::vector<nlohmann::json>(breadcrumbs_.begin(), breadcrumbs_.end())}};
  // The user is left out until set_user has run, since user_ starts as an empty object.
  if (!user_.empty()) event["user"] = user_;
  return event;
}

}  // namespace corvane
