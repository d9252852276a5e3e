// Derives knowledge from torrent titles without any user action. Every new torrent entry is
// queued as it is created; the queue is worked off every 5 seconds and whenever the API is
// about to list channel contents or popular torrents. Entries that were in the metadata
// database before are worked off in batches from a saved position. Results are automatic
// statements of the knowledge database.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/async.hpp"
#include "common/logging.hpp"
#include "vorn/tasks/task_manager.hpp"

namespace corvane {
class Notifier;
namespace metadata {
class MetadataStore;
}
}  // namespace corvane

namespace corvane::knowledge {

class KnowledgeDatabase;

class KnowledgeRulesProcessor {
 public:
  // The rules version; the metadata store stamps it into new torrent entries.
  static constexpr std::int64_t version = 4;
  static constexpr std::size_t QUEUE_CAPACITY = 10000;
  static constexpr std::size_t QUEUE_BATCH_SIZE = 100;
  static constexpr double QUEUE_INTERVAL = 5.0;
  static constexpr double QUEUE_FIRST_RUN = 2.5;
  // Entries already in the metadata database: this many per run, one run every interval.
  static constexpr std::size_t BATCH_SIZE = 1000;
  static constexpr double BATCH_INTERVAL = 2.0;
  // Misc key of the rowid up to which the metadata database has been worked off.
  static constexpr const char* LAST_PROCESSED_ROWID = "rules_processor_last_processed_rowid";

  struct Options {
    Notifier* notifier = nullptr;
    KnowledgeDatabase* knowledge = nullptr;
    metadata::MetadataStore* mds = nullptr;  // no batch over existing entries without it
    common::Executor executor;
  };

  explicit KnowledgeRulesProcessor(Options options);
  ~KnowledgeRulesProcessor();

  // Subscribes to new torrent entries and starts the queue and batch tasks.
  void start();
  // Stops the tasks and the subscription; waits for a run in progress.
  common::awaitable<void> shutdown();

  // Adds a title to the queue without blocking; drops it (warning at most every 5 s) when the
  // queue is full. Safe from any thread. A missing infohash (raw bytes) or title is ignored.
  void put_entity_to_the_queue(const std::optional<std::string>& infohash, const std::optional<std::string>& title);
  std::size_t queue_size() const;

  // Works off up to QUEUE_BATCH_SIZE queued titles in one transaction; returns how many. Runs
  // on the calling thread: callers on the event loop use process_queue_threaded.
  std::size_t process_queue();
  common::awaitable<std::size_t> process_queue_threaded();
  // Stores the tags and content items of one title as automatic statements; returns the number
  // of distinct results. `infohash` is raw (20 bytes).
  std::size_t process_torrent_title(const std::string& infohash, const std::string& title);
  // Works off up to BATCH_SIZE entries of the metadata database after the saved position;
  // returns how many, 0 once every entry has been seen.
  std::size_t process_batch();

 private:
  Options options_;
  mutable std::mutex queue_mutex_;
  std::deque<std::pair<std::string, std::string>> queue_;
  std::atomic<std::int64_t> last_full_warning_{0};  // steady-clock milliseconds
  // One run at a time: a queue run and an API-triggered run would only wait for each other's
  // write lock.
  std::mutex run_mutex_;
  std::unique_ptr<vorn::TaskManager> tasks_;
  common::Logger logger_;
};

}  // namespace corvane::knowledge
