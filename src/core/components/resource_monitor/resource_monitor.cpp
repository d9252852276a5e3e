/*
 * Runs check_resources on a group task every interval. Each pass records a CPU and memory sample
 * through the ResourceSampler base, then a disk entry for the state directory, keeps the last
 * HISTORY_SIZE entries and notifies low space below 100 MiB free. stop() cancels the loop and
 * writes the profiler statistics if profiling is still on. The component builds the monitor from
 * the session config after its base run.
 */
#include "core/components/resource_monitor/resource_monitor.hpp"

#include <chrono>

#include "core/components/session.hpp"
#include "core/config/corvane_config.hpp"
#include "core/notification_topics.hpp"
#include "core/notifier.hpp"
#include "core/utilities/async_group.hpp"

namespace corvane {
namespace {

double unix_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

CoreResourceMonitor::CoreResourceMonitor(common::Executor executor, Notifier* notifier, Options options)
    : notifier_(notifier),
      options_(std::move(options)),
      group_(std::make_unique<AsyncGroup>(std::move(executor))),
      logger_(common::get_logger("CoreResourceMonitor")) {
  // The default reads the real disk; a disk_usage supplied in Options is kept.
  if (!options_.disk_usage)
    options_.disk_usage = [](const std::filesystem::path& path) { return ::corvane::get_disk_usage(path); };
}

CoreResourceMonitor::~CoreResourceMonitor() = default;

void CoreResourceMonitor::start() {
  logger_->info("Starting...");
  group_->add_task(
      [this](common::CancelToken token) -> common::awaitable<void> {
        // The first check runs at once on start; the loop only ends through cancellation of the
        // token during sleep.
        while (true) {
          check_resources();
          co_await common::sleep_for(options_.interval, token);
        }
      },
      "CoreResourceMonitor check_resources");
}

common::awaitable<void> CoreResourceMonitor::stop() {
  co_await group_->cancel();
  // A running profiler is stopped so its samples reach log_dir; a write failure is only logged, so
  // shutdown goes on.
  if (profiler_.is_running()) {
    try {
      profiler_.stop(options_.log_dir);
    } catch (const std::exception& e) {
      logger_->warn("Cannot write the profiler statistics: {}", e.what());
    }
  }
}

void CoreResourceMonitor::on_memory_error(const std::string& error) {
  logger_->warn("Failed to get memory full info: {}", error);
}

void CoreResourceMonitor::check_resources() {
  const double now = unix_now();
  sample(now);
  DiskUsage usage;
  try {
    // A failed disk read skips the disk entry and the warning, but the CPU and memory sample above
    // is already recorded.
    usage = options_.disk_usage(options_.state_dir);
  } catch (const std::exception& e) {
    logger_->warn("Cannot read the disk usage of {}: {}", options_.state_dir.string(), e.what());
    return;
  }
  nlohmann::json disk = {{"time", now}, {"total", usage.total}, {"used", usage.used}, {"free", usage.free},
                         {"percent", usage.percent}};
  disk_usage_data_.push_back(disk);
  while (disk_usage_data_.size() > HISTORY_SIZE) disk_usage_data_.pop_front();
  // For example, 50 MiB free is 52428800, below 104857600, so the warning is logged and the same
  // disk JSON is sent as the notification.
  if (usage.free < LOW_SPACE_THRESHOLD) {
    logger_->warn("Warning! Less than 100MB of disk space available");
    if (notifier_) notifier_->notify(topics::LowSpace(disk));
  }
}

nlohmann::json CoreResourceMonitor::get_cpu_history_dict() const {
  auto list = nlohmann::json::array();
  for (const auto& sample : cpu_history()) list.push_back({{"time", sample.time}, {"cpu", sample.cpu}});
  return list;
}

nlohmann::json CoreResourceMonitor::get_memory_history_dict() const {
  auto list = nlohmann::json::array();
  for (const auto& sample : memory_history()) list.push_back({{"time", sample.time}, {"mem", sample.mem}});
  return list;
}

nlohmann::json CoreResourceMonitor::get_disk_usage() const {
  return nlohmann::json(std::vector<nlohmann::json>(disk_usage_data_.begin(), disk_usage_data_.end()));
}

common::awaitable<void> ResourceMonitorComponent::run() {
  co_await Component::run();
  auto& config = session().config();
  CoreResourceMonitor::Options options;
  options.state_dir = config.state_dir();
  options.log_dir = config.get_path_as_absolute(config.general.log_dir);
  // A poll_interval of 0 or less becomes 1 second, so the loop never spins without sleeping.
  options.interval = std::chrono::seconds(std::max<std::int64_t>(1, config.resource_monitor.poll_interval));
  monitor_ = std::make_unique<CoreResourceMonitor>(session().executor(), &session().notifier(), std::move(options));
  monitor_->start();
}

common::awaitable<void> ResourceMonitorComponent::shutdown() {
  co_await Component::shutdown();
  if (monitor_) co_await monitor_->stop();
}

}  // namespace corvane
