// Named loggers shared by every library of the project.
// Every logger writes into one shared sink list, so switching from the boot logger to the
// configured log files re-routes loggers that already exist.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/logger.h>

namespace common {

using Logger = std::shared_ptr<spdlog::logger>;

// Returns the logger named `name`, creating it on first use. Thread-safe.
Logger get_logger(const std::string& name);

// Replaces the sinks behind every logger, existing and future.
void set_log_sinks(std::vector<spdlog::sink_ptr> sinks);

// Sets the level that new loggers get and applies it to all existing ones, except loggers
// whose level was set by name with set_logger_level.
void set_default_log_level(spdlog::level::level_enum level);

// Sets one logger's level (created if needed); it keeps it across set_default_log_level.
void set_logger_level(const std::string& name, spdlog::level::level_enum level);

// Basic logging: INFO and above to standard output. Called at process start.
void setup_boot_logging();

// Flushes every sink.
void flush_logs();

// A budget for log lines that others can cause (peers, other local users): at most
// `per_second` lines a second. When a new second begins after a busy one, the lines left out
// are reported once to `logger`.
class LogRateLimit {
 public:
  explicit LogRateLimit(std::size_t per_second = 10) : per_second_(per_second) {}
  // Whether one more line fits; reports what the last window left out through `logger`.
  bool allow(const Logger& logger = nullptr);

 private:
  std::size_t per_second_;
  std::chrono::steady_clock::time_point window_start_{};
  std::size_t in_window_ = 0;
};

}  // namespace common
