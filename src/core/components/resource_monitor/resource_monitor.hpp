// Samples the core's CPU, memory and the disk of its state directory on the event loop,
// warns about low disk space ("low_space"), and holds the profiler the debug routes drive.
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "core/components/component.hpp"
#include "core/components/resource_monitor/profiler.hpp"
#include "core/utilities/osutils.hpp"
#include "core/utilities/process_inspection.hpp"

namespace corvane {

class AsyncGroup;
class Notifier;

class CoreResourceMonitor : public ResourceSampler {
 public:
  static constexpr std::uint64_t LOW_SPACE_THRESHOLD = 104857600;  // 100 MiB free

  struct Options {
    std::filesystem::path state_dir;
    std::filesystem::path log_dir;
    std::chrono::steady_clock::duration interval = std::chrono::seconds(5);
    // Free bytes as the disk reports them; replaceable so the low-space path can be driven.
    std::function<DiskUsage(const std::filesystem::path&)> disk_usage;
  };

  CoreResourceMonitor(common::Executor executor, Notifier* notifier, Options options);
  ~CoreResourceMonitor() override;

  void start();
  common::awaitable<void> stop();
  // One sample of CPU, memory and disk, and the low-space warning.
  void check_resources();

  nlohmann::json get_cpu_history_dict() const;
  nlohmann::json get_memory_history_dict() const;
  nlohmann::json get_disk_usage() const;

  Profiler& profiler() { return profiler_; }
  const std::filesystem::path& log_dir() const { return options_.log_dir; }

 protected:
  void on_memory_error(const std::string& error) override;

 private:
  Notifier* notifier_;
  Options options_;
  std::deque<nlohmann::json> disk_usage_data_;
  Profiler profiler_;
  std::unique_ptr<AsyncGroup> group_;
  common::Logger logger_;
};

class ResourceMonitorComponent : public Component {
 public:
  ResourceMonitorComponent() : Component("ResourceMonitorComponent") {}
  CoreResourceMonitor* resource_monitor() const { return monitor_.get(); }
  bool should_stop_on_component_error() const override { return false; }

 protected:
  common::awaitable<void> run() override;
  common::awaitable<void> shutdown() override;

 private:
  std::unique_ptr<CoreResourceMonitor> monitor_;
};

}  // namespace corvane
