// Request cache: one timer coroutine per entry, woken early when the entry ends.
#include "vorn/tasks/request_cache.hpp"

#include "common/errors.hpp"
#include "vorn/crypto/keys.hpp"

namespace vorn {

NumberCache::NumberCache(std::string prefix, std::uint64_t number, double timeout_seconds)
    : prefix_(std::move(prefix)), number_(number), timeout_seconds_(timeout_seconds) {}

NumberCache::NumberCache(std::string prefix, RandomNumber, double timeout_seconds)
    : prefix_(std::move(prefix)), random_number_(true), timeout_seconds_(timeout_seconds) {}

// Cancelling both tokens wakes every wait registered with the entry and ends its sleeping timer.
NumberCache::~NumberCache() {
  finished_.cancel();
  timer_.cancel();
}

RequestCache::RequestCache(common::Executor executor)
    : executor_(std::move(executor)), logger_(common::get_logger("RequestCache")) {}

// Remaining entries end without on_timeout; their timer coroutines wake and stop.
RequestCache::~RequestCache() {
  for (auto& [key, cache] : entries_) {
    cache->timer_.cancel();
    cache->finished_.cancel();
  }
}

bool RequestCache::add_entry(std::shared_ptr<NumberCache> cache) {
  if (shut_down_) {
    logger_->warn("Dropping {} because the cache is shut down", cache->prefix());
    return false;
  }
  if (cache->random_number_) {
    // Numbers travel as 4-byte fields; pick one that is free under this prefix.
    do {
      // The draw repeats until the pair is free, and the result is written into the entry itself.
      cache->number_ = secure_random_uint32();
    } while (entries_.count({cache->prefix_, cache->number_}));
  }
  Key key{cache->prefix_, cache->number_};
  if (entries_.count(key)) {
    // A caller-chosen number that is already taken is refused. A 40-character prefix is logged as
    // it is; any other prefix is logged in hex.
    logger_->error("Attempt to add duplicate cache entry {}:{}", key.first.size() == 40 ? key.first : to_hex(key.first),
                   key.second);
    return false;
  }
  entries_.emplace(key, cache);
  // The coroutine gets only a copy of the timer token and a weak pointer, so a timer never keeps
  // an ended entry alive.
  auto timer = cache->timer_;
  const auto delay = seconds(cache->timeout_seconds_);
  common::spawn_detached(
      executor_,
      [](RequestCache* self, Key key, std::weak_ptr<NumberCache> weak, common::CancelToken timer,
         Duration delay) -> common::awaitable<void> {
        co_await common::sleep_for(delay, timer);  // throws Cancelled once the entry ended
        if (auto cache = weak.lock()) self->on_timer(key, cache);
      }(this, key, cache, timer, delay),
      "request cache timer");
  return true;
}

void RequestCache::on_timer(const Key& key, const std::shared_ptr<NumberCache>& cache) {
  auto found = entries_.find(key);
  // The old timer must not remove a new entry that was added under the same key after a pop.
  if (found == entries_.end() || found->second != cache) return;
  // The entry is erased before on_timeout runs, so the callback already sees it gone and may add a
  // new entry under the key.
  entries_.erase(found);
  try {
    cache->on_timeout();
  } catch (...) {
    logger_->error("Error in the time-out of a {} cache: {}", cache->prefix(),
                   common::describe_exception(std::current_exception()));
  }
  // Waiters on finished_token wake only after the time-out handler has run.
  cache->finished_.cancel();
}

bool RequestCache::has(const std::string& prefix, std::uint64_t number) const {
  return entries_.count({prefix, number}) != 0;
}

std::shared_ptr<NumberCache> RequestCache::get(const std::string& prefix, std::uint64_t number) const {
  auto found = entries_.find({prefix, number});
  return found == entries_.end() ? nullptr : found->second;
}

std::shared_ptr<NumberCache> RequestCache::pop(const std::string& prefix, std::uint64_t number) {
  auto found = entries_.find({prefix, number});
  if (found == entries_.end()) return nullptr;
  auto cache = found->second;
  entries_.erase(found);
  // A popped entry stops its timer and wakes its waiters, so on_timeout is never called for it.
  cache->timer_.cancel();
  cache->finished_.cancel();
  return cache;
}

common::awaitable<void> RequestCache::shutdown() {
  shut_down_ = true;
  // The entries are moved out first, and the member map is cleared so that it is left empty.
  auto entries = std::move(entries_);
  entries_.clear();
  for (auto& [key, cache] : entries) {
    cache->timer_.cancel();
    cache->finished_.cancel();
  }
  co_return;
}

}  // namespace vorn
