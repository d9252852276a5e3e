/*
 * Watches the GUI process and asks the core to shut down once it has gone. GuiProcessWatcher
 * records the process's creation time, then polls the pid in a task of its AsyncGroup at each
 * interval. The first check that finds the process missing, a zombie or replaced by another
 * process under the same pid calls the shutdown callback, and only once.
 * GuiProcessWatcherComponent reads the pid, fails its start when that process is not running,
 * makes the callback set the session's shutdown event, and cancels the polling group in its
 * shutdown.
 */
#include "core/components/gui_process_watcher/gui_process_watcher.hpp"

#include <cstdlib>

#include "core/utilities/async_group.hpp"
#include "core/utilities/osutils.hpp"

namespace corvane {

GuiProcessWatcher::GuiProcessWatcher(common::Executor executor, int gui_pid, std::function<void()> shutdown_callback,
                                     std::chrono::steady_clock::duration check_interval)
    : gui_pid_(gui_pid),
      shutdown_callback_(std::move(shutdown_callback)),
      check_interval_(check_interval),
      group_(std::make_unique<AsyncGroup>(std::move(executor))),
      logger_(common::get_logger("GuiProcessWatcher")) {}

GuiProcessWatcher::~GuiProcessWatcher() = default;

std::optional<int> GuiProcessWatcher::get_gui_pid() {
  const char* value = std::getenv("CORVANE_GUI_PID");
  // An unset or empty variable means there is no GUI to watch.
  if (!value || !*value) return std::nullopt;
  char* end = nullptr;
  const long pid = std::strtol(value, &end, 10);
  // The whole value must be a positive decimal number: "123" gives 123, while "12x", "0" and "-5"
  // give nullopt.
  if (*end != '\0' || pid <= 0) return std::nullopt;
  return static_cast<int>(pid);
}

void GuiProcessWatcher::start() {
  logger_->info("Watching GUI process with pid {}", gui_pid_);
  // When the status cannot be read here, no creation time is kept, and later checks accept any
  // process found under the pid.
  if (auto status = read_process_status(gui_pid_)) gui_created_at_ = status->created_at;
  group_->add_task(
      [this](common::CancelToken token) -> common::awaitable<void> {
        // The loop has no exit condition; it runs until stop() cancels the group.
        while (true) {
          co_await common::sleep_for(check_interval_, token);
          check_gui_process();
        }
      },
      "GuiProcessWatcher check");
}

common::awaitable<void> GuiProcessWatcher::stop() { co_await group_->cancel(); }

void GuiProcessWatcher::check_gui_process() {
  // The polling task keeps running after the callback; this flag keeps the shutdown from being
  // requested twice.
  if (shutdown_callback_called_) {
    logger_->info("The shutdown callback was already called; skip checking the GUI process");
    return;
  }
  auto status = read_process_status(gui_pid_);
  // A process id is reused once its process has gone: the creation time tells the GUI from a
  // newcomer under the same id.
  const bool same_process = status && (!gui_created_at_ || status->created_at == *gui_created_at_);
  if (same_process && !status->is_zombie()) {
    logger_->info("GUI process checked, it is still working");
    return;
  }
  logger_->info("GUI process is not working, initiate Core shutdown");
  shutdown_callback_called_ = true;
  shutdown_callback_();
}

common::awaitable<void> GuiProcessWatcherComponent::run() {
  co_await Component::run();
  const auto pid = GuiProcessWatcher::get_gui_pid();
  // Without a pid the start still succeeds, with no watcher and nothing to cancel at shutdown.
  if (!pid) {
    logger_->warn("Cannot found GUI process to watch");
    co_return;
  }
  auto status = read_process_status(*pid);
  // Throwing here makes the component's start fail instead of watching a process that is already
  // gone.
  if (!status || status->is_zombie()) throw std::runtime_error("The specified GUI process is not running. Is it already crashed?");
  watcher_ = std::make_unique<GuiProcessWatcher>(session().executor(), *pid,
                                                 [this] { session().shutdown_event().set(); });
  watcher_->start();
}

common::awaitable<void> GuiProcessWatcherComponent::shutdown() {
  co_await Component::shutdown();
  if (watcher_) co_await watcher_->stop();
}

}  // namespace corvane
