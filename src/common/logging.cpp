/*
 * Keeps a process-wide set of named spdlog loggers. All of them write into one distributing sink,
 * so swapping that sink's targets reroutes every logger at once. The sinks the configuration sets
 * and the taps are kept apart, and each change joins them again, so setting new sinks never loses
 * a tap. Levels set by name override the default level, both for loggers that exist and for
 * loggers made later. Each function takes the registry mutex.
 */
#include "common/logging.hpp"
#include "common/log_taps.hpp"

#include <map>
#include <mutex>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace common {
namespace {

struct Registry {
  std::mutex mutex;
  // This sink is shared by every logger and never replaced; only the list of sinks inside it
  // changes.
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sink = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::map<std::string, Logger> loggers;
  std::map<std::string, spdlog::level::level_enum> explicit_levels;
  std::vector<spdlog::sink_ptr> configured;
  std::vector<spdlog::sink_ptr> taps;
  spdlog::level::level_enum default_level = spdlog::level::info;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

Logger get_logger(const std::string& name) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  auto found = reg.loggers.find(name);
  if (found != reg.loggers.end()) return found->second;
  // A logger made before any sinks are set still works, and writes wherever the shared sink points
  // later.
  auto logger = std::make_shared<spdlog::logger>(name, reg.sink);
  auto level = reg.explicit_levels.find(name);
  logger->set_level(level != reg.explicit_levels.end() ? level->second : reg.default_level);
  // Warnings and worse are flushed at once so they are not lost in a crash.
  logger->flush_on(spdlog::level::warn);
  reg.loggers.emplace(name, logger);
  return logger;
}

namespace {

// Called with the registry's mutex held.
void apply_sinks(Registry& reg) {
  auto sinks = reg.configured;
  sinks.insert(sinks.end(), reg.taps.begin(), reg.taps.end());
  reg.sink->set_sinks(std::move(sinks));
}

}  // namespace

void set_log_sinks(std::vector<spdlog::sink_ptr> sinks) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.configured = std::move(sinks);
  apply_sinks(reg);
}

void add_log_tap(spdlog::sink_ptr tap) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.taps.push_back(std::move(tap));
  apply_sinks(reg);
}

void remove_log_tap(const spdlog::sink_ptr& tap) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  std::erase(reg.taps, tap);
  apply_sinks(reg);
}

void set_default_log_level(spdlog::level::level_enum level) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.default_level = level;
  for (auto& [name, logger] : reg.loggers) {
    // Loggers with a level set by name keep it when the default changes.
    if (!reg.explicit_levels.contains(name)) logger->set_level(level);
  }
}

void set_logger_level(const std::string& name, spdlog::level::level_enum level) {
  auto logger = get_logger(name);
  std::lock_guard lock(registry().mutex);
  registry().explicit_levels[name] = level;
  logger->set_level(level);
}

void setup_boot_logging() {
  auto out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  out->set_pattern("%Y-%m-%d %H:%M:%S,%e - %l - %n - %v");
  // The stdout sink lets everything through, so only each logger's own level filters records.
  out->set_level(spdlog::level::trace);
  set_log_sinks({out});
  set_default_log_level(spdlog::level::info);
}

void flush_logs() {
  std::lock_guard lock(registry().mutex);
  for (auto& [name, logger] : registry().loggers) logger->flush();
  registry().sink->flush();
}

bool LogRateLimit::allow(const Logger& logger) {
  const auto now = std::chrono::steady_clock::now();
  // Example: with per_second_ of 5 and 8 calls in one window, the first call more than a second
  // later logs "3 more such log lines suppressed" and starts a new count.
  if (now - window_start_ > std::chrono::seconds(1)) {
    if (in_window_ > per_second_ && logger) logger->warn("{} more such log lines suppressed", in_window_ - per_second_);
    window_start_ = now;
    in_window_ = 0;
  }
  return ++in_window_ <= per_second_;
}

}  // namespace common
