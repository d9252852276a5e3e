// Named tasks with cooperative cancellation.
#include "core/components/libtorrent/task_manager.hpp"

#include "common/errors.hpp"
#include "core/components/libtorrent/one_shot.hpp"

namespace corvane {

// Returns true when `event` is set before `timeout` and false when the time runs out first. A
// cancelled caller `token` raises instead. Both ways of ending the wait cancel one private token,
// `limit`.
common::awaitable<bool> wait_event_for(common::AsyncEvent& event, common::Clock::duration timeout,
                                       const common::CancelToken& token) {
  if (event.is_set()) co_return true;
  common::CancelToken limit;
  // The caller's cancellation is forwarded into `limit`, so a single `event.wait` covers both the
  // timeout and the caller.
  auto forward = token.on_cancel([limit]() mutable { limit.cancel(); });
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, timeout);
  // Only a timer that expired normally cancels `limit`. When the timer is destroyed on return, its
  // pending wait completes with an error and does nothing.
  timer.async_wait([limit](const boost::system::error_code& error) mutable {
    if (!error) limit.cancel();
  });
  try {
    co_await event.wait(limit);
  } catch (const common::Cancelled&) {
    // If the caller cancelled, the cancellation propagates. Otherwise the timer fired, and the
    // result is whether the event got set meanwhile.
    token.throw_if_cancelled();
    co_return event.is_set();
  }
  co_return true;
}

TaskManager::TaskManager(common::Executor executor, std::string owner)
    : executor_(std::move(executor)), owner_(std::move(owner)), state_(std::make_shared<State>()),
      logger_(common::get_logger("TaskManager")) {
  state_->idle.set();
}

TaskManager::~TaskManager() {
  // Tasks still running here would outlive their owner: stop them as far as possible.
  auto tasks = std::move(state_->tasks);
  // The moved-from map is only valid but unspecified, so it is cleared before reuse.
  state_->tasks.clear();
  for (auto& [name, entry] : tasks) entry.second.cancel();
}

bool TaskManager::register_task(const std::string& name, Task task) {
  if (state_->shutdown) return false;
  auto& tasks = state_->tasks;
  // Anonymous keys use `next_id`, which becomes the task's id just below, so each anonymous task
  // gets a distinct key.
  const std::string key = name.empty() ? "anonymous-" + std::to_string(state_->next_id) : name;
  if (auto existing = tasks.find(key); existing != tasks.end()) {
    auto token = existing->second.second;
    // The entry is erased before the old token is cancelled, so cancellation callbacks already see
    // the map without it.
    tasks.erase(existing);
    token.cancel();
  }
  const auto id = state_->next_id++;
  common::CancelToken token;
  tasks.emplace(key, std::make_pair(id, token));
  ++state_->active;
  state_->idle.clear();
  auto body = [](std::shared_ptr<State> state, std::string key, std::uint64_t id, Task task,
                 common::CancelToken token) -> common::awaitable<void> {
    struct Finish {
      std::shared_ptr<State> state;
      std::string key;
      std::uint64_t id;
      // Runs however the task ends. The entry is erased only if its id still matches: if task "x"
      // id 3 was replaced by id 4, ending id 3 leaves id 4 registered but still decrements
      // `active`.
      ~Finish() {
        if (auto found = state->tasks.find(key); found != state->tasks.end() && found->second.first == id)
          state->tasks.erase(found);
        if (--state->active == 0) state->idle.set();
      }
    } finish{state, key, id};
    co_await task(token);
  };
  common::spawn_detached(executor_, body(state_, key, id, std::move(task), token), owner_ + "." + key);
  return true;
}

bool TaskManager::register_periodic(const std::string& name, common::Clock::duration interval,
                                    std::function<common::awaitable<void>()> body, bool run_now) {
  return register_task(name, [logger = logger_, owner = owner_, name, interval, body = std::move(body), run_now](
                                 common::CancelToken token) -> common::awaitable<void> {
    if (!run_now) co_await common::sleep_for(interval, token);
    while (!token.cancelled()) {
      try {
        co_await body();
      } catch (const common::Cancelled&) {
        throw;
      } catch (...) {
        logger->error("Periodic task {}.{} failed: {}", owner, name,
                       common::describe_exception(std::current_exception()));
      }
      co_await common::sleep_for(interval, token);
    }
  });
}

void TaskManager::cancel(const std::string& name) {
  if (auto found = state_->tasks.find(name); found != state_->tasks.end()) {
    auto token = found->second.second;
    state_->tasks.erase(found);
    token.cancel();
  }
}

common::awaitable<void> TaskManager::shutdown() {
  // The local copy keeps `State` alive while waiting, even if the manager is destroyed meanwhile.
  // The flag is set first, so `register_task` refuses new tasks.
  auto state = state_;
  state->shutdown = true;
  auto tasks = std::move(state->tasks);
  state->tasks.clear();
  for (auto& [name, entry] : tasks) entry.second.cancel();
  while (state->active > 0) co_await state->idle.wait();
}

}  // namespace corvane
