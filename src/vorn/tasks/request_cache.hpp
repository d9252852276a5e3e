// Requests waiting for answers, keyed by (prefix, number). Each entry ends exactly once: when
// its owner pops it, when it times out (its on_timeout runs) or when the cache shuts down;
// waits registered with the entry end with it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "common/async.hpp"
#include "common/logging.hpp"
#include "vorn/tasks/task_manager.hpp"

namespace vorn {

class RequestCache;

class NumberCache {
 public:
  static constexpr double DEFAULT_TIMEOUT = 10.0;

  // An entry under a number the caller chose.
  NumberCache(std::string prefix, std::uint64_t number, double timeout_seconds = DEFAULT_TIMEOUT);
  virtual ~NumberCache();
  NumberCache(const NumberCache&) = delete;
  NumberCache& operator=(const NumberCache&) = delete;

  const std::string& prefix() const { return prefix_; }
  std::uint64_t number() const { return number_; }
  double timeout_delay() const { return timeout_seconds_; }

  // Called on the loop when the entry times out, after it left the cache.
  virtual void on_timeout() {}

  // Cancelled when the entry ends (popped, timed out, or the cache shut down). Waits that
  // belong to the request go through it.
  const common::CancelToken& finished_token() const { return finished_; }
  bool finished() const { return finished_.cancelled(); }

 protected:
  // For RandomNumberCache: the cache picks the number when the entry is added.
  struct RandomNumber {};
  NumberCache(std::string prefix, RandomNumber, double timeout_seconds);

 private:
  friend class RequestCache;
  std::string prefix_;
  std::uint64_t number_ = 0;
  bool random_number_ = false;
  double timeout_seconds_;
  common::CancelToken finished_;
  common::CancelToken timer_;
};

// An entry whose number the cache picks: a random number not in use under its prefix.
class RandomNumberCache : public NumberCache {
 public:
  explicit RandomNumberCache(std::string prefix, double timeout_seconds = DEFAULT_TIMEOUT)
      : NumberCache(std::move(prefix), RandomNumber{}, timeout_seconds) {}
};

class RequestCache {
 public:
  explicit RequestCache(common::Executor executor);
  ~RequestCache();
  RequestCache(const RequestCache&) = delete;
  RequestCache& operator=(const RequestCache&) = delete;

  // Adds the entry and starts its time-out. Returns nullptr (and logs) when an entry with
  // that key exists or the cache has shut down.
  template <typename T>
  std::shared_ptr<T> add(std::shared_ptr<T> cache) {
    return add_entry(cache) ? cache : nullptr;
  }
  bool has(const std::string& prefix, std::uint64_t number) const;
  std::shared_ptr<NumberCache> get(const std::string& prefix, std::uint64_t number) const;
  // Removes and ends the entry; nullptr when absent.
  std::shared_ptr<NumberCache> pop(const std::string& prefix, std::uint64_t number);

  template <typename T>
  std::shared_ptr<T> get_as(const std::string& prefix, std::uint64_t number) const {
    return std::dynamic_pointer_cast<T>(get(prefix, number));
  }
  template <typename T>
  std::shared_ptr<T> pop_as(const std::string& prefix, std::uint64_t number) {
    if (!get_as<T>(prefix, number)) return nullptr;
    return std::dynamic_pointer_cast<T>(pop(prefix, number));
  }

  std::size_t size() const { return entries_.size(); }
  // Ends every entry without calling on_timeout; later adds are refused.
  common::awaitable<void> shutdown();
  bool is_shut_down() const { return shut_down_; }

 private:
  using Key = std::pair<std::string, std::uint64_t>;
  bool add_entry(std::shared_ptr<NumberCache> cache);
  void on_timer(const Key& key, const std::shared_ptr<NumberCache>& cache);

  common::Executor executor_;
  std::map<Key, std::shared_ptr<NumberCache>> entries_;
  bool shut_down_ = false;
  common::Logger logger_;
};

}  // namespace vorn
