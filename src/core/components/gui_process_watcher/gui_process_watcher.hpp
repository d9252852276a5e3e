// Stops the core when the GUI process that started it has gone.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/components/component.hpp"

namespace corvane {

class AsyncGroup;

class GuiProcessWatcher {
 public:
  static constexpr std::chrono::seconds CHECK_INTERVAL{10};

  GuiProcessWatcher(common::Executor executor, int gui_pid, std::function<void()> shutdown_callback,
                    std::chrono::steady_clock::duration check_interval = CHECK_INTERVAL);
  ~GuiProcessWatcher();

  // The GUI process id from CORVANE_GUI_PID, when it is a number.
  static std::optional<int> get_gui_pid();

  void start();
  common::awaitable<void> stop();
  void check_gui_process();

 private:
  int gui_pid_;
  std::optional<std::int64_t> gui_created_at_;
  std::function<void()> shutdown_callback_;
  bool shutdown_callback_called_ = false;
  std::chrono::steady_clock::duration check_interval_;
  std::unique_ptr<AsyncGroup> group_;
  common::Logger logger_;
};

class GuiProcessWatcherComponent : public Component {
 public:
  GuiProcessWatcherComponent() : Component("GuiProcessWatcherComponent") {}
  GuiProcessWatcher* watcher() const { return watcher_.get(); }

 protected:
  common::awaitable<void> run() override;
  common::awaitable<void> shutdown() override;

 private:
  std::unique_ptr<GuiProcessWatcher> watcher_;
};

}  // namespace corvane
