// Task manager: each task is a coroutine that sleeps through its own cancel token.
#include "vorn/tasks/task_manager.hpp"

#include "common/errors.hpp"

namespace vorn {

TaskManager::TaskManager(common::Executor executor, std::string logger_name)
    : executor_(std::move(executor)), state_(std::make_shared<State>()) {
  state_->logger = common::get_logger(logger_name);
  // The event starts set because no task runs yet, so a shutdown with nothing ever registered
  // returns at once instead of waiting.
  state_->idle.set();
}

TaskManager::~TaskManager() {
  // Tasks still running wake up cancelled and never call their body again.
  state_->shutting_down = true;
  // Each running coroutine holds its own reference to the shared state, so that state stays alive
  // after this object is gone until the last task has done its end-of-run bookkeeping.
  for (auto& [name, task] : state_->tasks) task.token.cancel();
}

void TaskManager::register_body(const std::string& name, TaskBody body, Duration delay,
                                std::optional<Duration> interval) {
  if (state_->shutting_down) throw TaskError("Task manager is shutting down; refused task " + name);
  if (state_->tasks.count(name)) throw TaskError("Task already exists: " + name);
  // The id tells apart two registrations of the same name, which run_task relies on when it erases
  // its entry.
  Task task{state_->next_id++, common::CancelToken()};
  state_->tasks.emplace(name, task);
  ++state_->running;
  state_->idle.clear();
  // The coroutine receives a copy of the token and of the state pointer, so cancelling the map
  // entry's token wakes this exact coroutine.
  common::spawn_detached(executor_, run_task(state_, name, task.id, task.token, std::move(body), delay, interval),
                         "task " + name);
}

common::awaitable<void> TaskManager::run_task(std::shared_ptr<State> state, std::string name, std::uint64_t id,
                                              common::CancelToken token, TaskBody body, Duration delay,
                                              std::optional<Duration> interval) {
  try {
    if (delay > Duration::zero()) co_await common::sleep_for(delay, token);
    while (!token.cancelled()) {
      try {
        co_await body(token);
      } catch (const common::Cancelled&) {
        break;
      } catch (...) {
        state->logger->error("Exception in task {}: {}", name, common::describe_exception(std::current_exception()));
      }
      // Without an interval the body runs once; a body that throws anything other than Cancelled
      // is logged and, with an interval, runs again next time.
      if (!interval) break;
      co_await common::sleep_for(*interval, token);
    }
  } catch (const common::Cancelled&) {
  }
  auto found = state->tasks.find(name);
  // For example, replace_task cancels task id 3 and registers id 4 under the same name; when task
  // 3 wakes and ends, the entry holds id 4, so it is left in place.
  if (found != state->tasks.end() && found->second.id == id) state->tasks.erase(found);
  // The counter covers coroutines, not map entries: cancelled tasks already erased from the map
  // still count until they finish, and that is what shutdown waits for.
  if (--state->running == 0) state->idle.set();
}

bool TaskManager::cancel_pending_task(const std::string& name) {
  auto found = state_->tasks.find(name);
  if (found == state_->tasks.end()) return false;
  // The token is copied before the erase, which destroys the entry that holds it.
  auto token = found->second.token;
  state_->tasks.erase(found);
  token.cancel();
  return true;
}

void TaskManager::cancel_all_pending_tasks() {
  // The map is emptied before any token is cancelled, so every listed task is removed even though
  // each one only wakes later.
  auto tasks = std::move(state_->tasks);
  state_->tasks.clear();
  for (auto& [name, task] : tasks) task.token.cancel();
}

bool TaskManager::is_pending_task_active(const std::string& name) const { return state_->tasks.count(name) != 0; }

std::size_t TaskManager::task_count() const { return state_->tasks.size(); }

common::awaitable<void> TaskManager::shutdown_task_manager() {
  // The local copy keeps the state alive across the wait even if the manager itself is destroyed
  // meanwhile.
  auto state = state_;
  state->shutting_down = true;
  cancel_all_pending_tasks();
  co_await state->idle.wait();
}

}  // namespace vorn
