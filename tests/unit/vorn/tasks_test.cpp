// Task manager and request cache on a real event loop.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "support/test_support.hpp"
#include "vorn/tasks/future.hpp"
#include "vorn/tasks/request_cache.hpp"
#include "vorn/tasks/task_manager.hpp"

namespace {

using testing_support::run_to_completion;
using testing_support::run_until;
using namespace std::chrono_literals;

// Checks one-shot delays, a zero-delay 10ms interval, duplicate-name rejection, replacement,
// cancellation and anonymous tasks on a single loop, then shutdown.
TEST(TaskManager, DelayIntervalCancelAndReplace) {
  boost::asio::io_context loop;
  vorn::TaskManager tasks(loop.get_executor());
  int once = 0, repeated = 0, replaced = 0, cancelled = 0;
  tasks.register_task("once", [&] { ++once; }, 20ms);
  tasks.register_task("repeat", [&] { ++repeated; }, vorn::Duration::zero(), 10ms);
  tasks.register_task("cancel me", [&] { ++cancelled; }, 200ms);
  tasks.register_task("replace me", [&] { replaced += 100; }, 200ms);
  EXPECT_THROW(tasks.register_task("once", [] {}), vorn::TaskError);
  tasks.replace_task("replace me", [&] { replaced += 1; }, 10ms);
  EXPECT_TRUE(tasks.cancel_pending_task("cancel me"));
  EXPECT_FALSE(tasks.cancel_pending_task("no such task"));
  // This coroutine sleeps 5ms and then bumps once, so once reaches 2 only after both the "once"
  // task and this anonymous task have run.
  const auto anonymous = tasks.register_anonymous_task("anon", [&]() -> common::awaitable<void> {
    co_await common::sleep_for(5ms);
    ++once;
  });
  // Two anonymous registrations with the same base name must come back with different identifiers.
  EXPECT_NE(anonymous, tasks.register_anonymous_task("anon", [] {}));

  // The check replaced == 1 proves that the replacement body ran in 10ms; the original body would
  // have added 100.
  ASSERT_TRUE(run_until(loop, [&] { return repeated >= 5 && once == 2 && replaced == 1; }, 5s));
  EXPECT_FALSE(tasks.is_pending_task_active("once"));  // a one-shot task leaves when done
  EXPECT_TRUE(tasks.is_pending_task_active("repeat"));
  // Runs the loop 250ms more, past the 200ms delay of the cancelled task and the replaced
  // original, to show that neither fires.
  run_until(loop, [] { return false; }, 250ms);
  EXPECT_EQ(cancelled, 0);
  EXPECT_EQ(replaced, 1);

  // After shutdown, no tasks remain, the interval stops, and any later registration throws
  // TaskError.
  run_to_completion(loop, tasks.shutdown_task_manager());
  EXPECT_TRUE(tasks.is_shutting_down());
  EXPECT_EQ(tasks.task_count(), 0u);
  // Snapshot of the interval count, so the 50ms run that follows can prove no run happened after
  // shutdown.
  const int after = repeated;
  run_until(loop, [] { return false; }, 50ms);
  EXPECT_EQ(repeated, after);
  EXPECT_THROW(tasks.register_task("late", [] {}), vorn::TaskError);
}

// With runs >= 3, at least two runs must come after a thrown exception, so the interval survives
// failures.
TEST(TaskManager, AFailingRunDoesNotStopTheInterval) {
  boost::asio::io_context loop;
  vorn::TaskManager tasks(loop.get_executor());
  int runs = 0;
  tasks.register_task("flaky", [&] {
    ++runs;
    throw std::runtime_error("boom");
  }, vorn::Duration::zero(), 5ms);
  EXPECT_TRUE(run_until(loop, [&] { return runs >= 3; }, 5s));
  run_to_completion(loop, tasks.shutdown_task_manager());
}

// Counts on_timeout calls through a reference to the test's int, which must outlive the entry.
class CountingCache : public vorn::RandomNumberCache {
 public:
  CountingCache(int& timeouts, double timeout) : RandomNumberCache("test", timeout), timeouts_(timeouts) {}
  void on_timeout() override { ++timeouts_; }

 private:
  int& timeouts_;
};

// Checks that each entry gets a distinct number under the "test" prefix, that a repeated prefix
// and number key is rejected with nullptr, that pop ends the entry, and that adding after shutdown
// fails.
TEST(RequestCache, AddGetPopAndDuplicates) {
  boost::asio::io_context loop;
  vorn::RequestCache cache(loop.get_executor());
  int timeouts = 0;
  auto first = cache.add(std::make_shared<CountingCache>(timeouts, 10));
  auto second = cache.add(std::make_shared<CountingCache>(timeouts, 10));
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->number(), second->number());
  EXPECT_TRUE(cache.has("test", first->number()));
  EXPECT_EQ(cache.get_as<CountingCache>("test", first->number()), first);
  EXPECT_FALSE(cache.add(std::make_shared<vorn::NumberCache>("fixed", 5)) == nullptr);
  EXPECT_EQ(cache.add(std::make_shared<vorn::NumberCache>("fixed", 5)), nullptr);  // same key

  // Pop returns the entry and finishes it; a second pop of the same key returns nullptr.
  EXPECT_EQ(cache.pop("test", first->number()), first);
  EXPECT_TRUE(first->finished());
  EXPECT_FALSE(cache.has("test", first->number()));
  EXPECT_EQ(cache.pop("test", first->number()), nullptr);
  run_to_completion(loop, cache.shutdown());
  EXPECT_TRUE(second->finished());
  EXPECT_EQ(timeouts, 0);  // shutdown ends entries without their time-out
  EXPECT_EQ(cache.add(std::make_shared<CountingCache>(timeouts, 1)), nullptr);
}

// A short timeout should call on_timeout once, remove the entry, and cancel waits tied to its
// finished token.
TEST(RequestCache, TimeoutRemovesTheEntryAndEndsItsWaits) {
  boost::asio::io_context loop;
  vorn::RequestCache cache(loop.get_executor());
  int timeouts = 0;
  auto entry = cache.add(std::make_shared<CountingCache>(timeouts, 0.05));
  ASSERT_TRUE(entry);
  bool wait_ended = false;
  // Entry and flag are passed as coroutine parameters rather than captures, because lambda
  // captures would dangle once the temporary lambda is destroyed.
  common::spawn_detached(loop.get_executor(), [](std::shared_ptr<CountingCache> entry, bool& ended) -> common::awaitable<void> {
    common::AsyncEvent never;
    try {
      // The event is never set, so only the entry's finished token can end this wait, and it does
      // so by throwing common::Cancelled.
      co_await never.wait(entry->finished_token());
    } catch (const common::Cancelled&) {
      ended = true;
    }
  }(entry, wait_ended), "wait");
  ASSERT_TRUE(run_until(loop, [&] { return wait_ended; }, 5s));
  EXPECT_EQ(timeouts, 1);
  EXPECT_FALSE(cache.has("test", entry->number()));
}

// Requests sent together are awaited one after the other: an answer that arrived (and ended
// its entry) while the caller still waited for an earlier one must not read as no answer.
TEST(RequestCache, AnAnswerPoppedBeforeAnyoneWaitsIsStillReturned) {
  boost::asio::io_context loop;
  vorn::RequestCache cache(loop.get_executor());
  int timeouts = 0;
  // Adds a Future<int> to the entry so an answer can be stored before the entry is popped.
  struct Answered : CountingCache {
    using CountingCache::CountingCache;
    vorn::Future<int> answer;
  };
  auto entry = cache.add(std::make_shared<Answered>(timeouts, 10));
  ASSERT_TRUE(entry);
  // The result is set before the pop, so the later get must return 42 even though the token has
  // already finished.
  entry->answer.set_result(42);
  cache.pop("test", entry->number());
  ASSERT_TRUE(entry->finished());
  int got = 0;
  run_to_completion(loop, [](std::shared_ptr<Answered> entry, int& got) -> common::awaitable<void> {
    got = co_await entry->answer.get(entry->finished_token());
  }(entry, got));
  EXPECT_EQ(got, 42);

  // An entry that ended without an answer still ends the wait.
  auto silent = cache.add(std::make_shared<Answered>(timeouts, 10));
  ASSERT_TRUE(silent);
  // Popped with no result stored, so a get against the finished token throws Cancelled instead of
  // hanging.
  cache.pop("test", silent->number());
  bool cancelled = false;
  run_to_completion(loop, [](std::shared_ptr<Answered> entry, bool& cancelled) -> common::awaitable<void> {
    try {
      co_await entry->answer.get(entry->finished_token());
    } catch (const common::Cancelled&) {
      cancelled = true;
    }
  }(silent, cancelled));
  EXPECT_TRUE(cancelled);
  run_to_completion(loop, cache.shutdown());
}

// A done callback fires once, the first set_result wins, and cancelling a fresh future makes
// result() throw FutureCancelled.
TEST(Future, ResultErrorCancelAndCallbacks) {
  boost::asio::io_context loop;
  vorn::Future<int> future;
  int callbacks = 0;
  future.add_done_callback([&] { ++callbacks; });
  int got = 0;
  common::spawn_detached(loop.get_executor(), [](vorn::Future<int> f, int& got) -> common::awaitable<void> {
    got = co_await f.get();
  }(future, got), "get");
  // poll runs only ready handlers, which lets the coroutine suspend on the unset future before the
  // result arrives, so the wake-up path is what gets tested.
  loop.poll();
  EXPECT_TRUE(future.set_result(7));
  EXPECT_FALSE(future.set_result(8));
  loop.run();
  // After run() returns, the io_context counts as stopped and needs restart() before it can be run
  // again.
  loop.restart();
  EXPECT_EQ(got, 7);
  EXPECT_EQ(callbacks, 1);

  vorn::Future<int> cancelled;
  EXPECT_TRUE(cancelled.cancel());
  EXPECT_TRUE(cancelled.cancelled());
  EXPECT_THROW(cancelled.result(), vorn::FutureCancelled);
}

}  // namespace
