// The queue of new titles, the batch over older entries, and storing what the rules find.
#include "core/components/knowledge/rules/knowledge_rules_processor.hpp"

#include <charconv>

#include "core/components/knowledge/db/knowledge_db.hpp"
#include "core/components/knowledge/rules/rules.hpp"
#include "core/components/metadata_store/db/store.hpp"
#include "core/errors.hpp"
#include "core/notification_topics.hpp"
#include "core/notifier.hpp"

namespace corvane::knowledge {
namespace {

// At most one "Queue is full" warning is logged per 5 seconds, however many titles are dropped.
constexpr std::int64_t FULL_WARNING_INTERVAL_MS = 5000;

// Uses the steady clock, so the warning interval is not thrown off by wall-clock changes.
std::int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A missing value, non-digits, trailing characters, overflow or a negative number all give 0,
// which restarts the batch from the first row. For example, "120" gives 120 and "12x" gives 0.
std::int64_t parse_position(const std::optional<std::string>& text) {
  std::int64_t value = 0;
  if (!text) return 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || end != text->data() + text->size() || value < 0) return 0;
  return value;
}

}  // namespace

KnowledgeRulesProcessor::KnowledgeRulesProcessor(Options options)
    : options_(std::move(options)), logger_(common::get_logger("KnowledgeRulesProcessor")) {
  if (!options_.knowledge) throw std::invalid_argument("The rules processor needs the knowledge database");
}

// Removes the observer in case shutdown was never called, so no callback reaches a destroyed
// processor.
KnowledgeRulesProcessor::~KnowledgeRulesProcessor() {
  if (options_.notifier) options_.notifier->remove_observer<topics::NewTorrentMetadataCreated>(this);
}

void KnowledgeRulesProcessor::start() {
  logger_->info("Start");
  if (options_.notifier) {
    // Synchronous: it runs in the thread that creates the entry, and only queues.
    options_.notifier->add_observer<topics::NewTorrentMetadataCreated>(
        this, [this](const topics::NewTorrentMetadataCreated& created) {
          put_entity_to_the_queue(created.infohash, created.title);
        },
        true);
  }
  // The queue task first runs after QUEUE_FIRST_RUN seconds and then every QUEUE_INTERVAL seconds.
  tasks_ = std::make_unique<vorn::TaskManager>(options_.executor, "KnowledgeRulesProcessor");
  tasks_->register_task(
      "process_queue", [this]() -> common::awaitable<void> { co_await process_queue_threaded(); },
      vorn::seconds(QUEUE_FIRST_RUN), vorn::seconds(QUEUE_INTERVAL));
  // The batch over older entries needs the metadata store, so without it only the queue is
  // processed.
  if (options_.mds) {
    tasks_->register_task(
        "process_batch",
        [this, done = std::make_shared<bool>(false)]() -> common::awaitable<void> {
          if (*done) co_return;
          auto pending = options_.knowledge->database().run_threaded([this] { return process_batch(); });
          const auto processed = co_await std::move(pending);
          if (processed == 0) *done = true;
        },
        vorn::seconds(QUEUE_FIRST_RUN), vorn::seconds(BATCH_INTERVAL));
  }
}

common::awaitable<void> KnowledgeRulesProcessor::shutdown() {
  if (options_.notifier) options_.notifier->remove_observer<topics::NewTorrentMetadataCreated>(this);
  if (tasks_) co_await tasks_->shutdown_task_manager();
}

// Items with an empty or missing infohash or title are ignored. When the queue holds
// QUEUE_CAPACITY items, the new title is dropped.
void KnowledgeRulesProcessor::put_entity_to_the_queue(const std::optional<std::string>& infohash,
                                                      const std::optional<std::string>& title) {
  if (!infohash || infohash->empty() || !title || title->empty()) return;
  {
    std::lock_guard lock(queue_mutex_);
    if (queue_.size() < QUEUE_CAPACITY) {
      queue_.emplace_back(*infohash, *title);
      return;
    }
  }
  // Only one of several racing callers wins the compare-exchange, so one warning is logged. For
  // example, a last warning at 1000 ms and now 4000 ms gives 3000 < 5000, so nothing is logged; at
  // 6500 ms it logs. A value of 0 means no warning yet.
  auto last = last_full_warning_.load();
  const auto now = steady_ms();
  if ((last == 0 || now - last >= FULL_WARNING_INTERVAL_MS) && last_full_warning_.compare_exchange_strong(last, now))
    logger_->warn("Queue is full");
}

std::size_t KnowledgeRulesProcessor::queue_size() const {
  std::lock_guard lock(queue_mutex_);
  return queue_.size();
}

// The infohash arrives as raw bytes and is stored as hex. The count is how many tags and content
// items were added, not how many titles were read.
std::size_t KnowledgeRulesProcessor::process_torrent_title(const std::string& infohash, const std::string& title) {
  if (infohash.empty() || title.empty()) return 0;
  const auto subject = metadata::to_hex(infohash);
  std::size_t results = 0;
  for (const auto& tag : extract_tags(title)) {
    options_.knowledge->add_auto_generated(TORRENT, subject, TAG, tag);
    ++results;
  }
  for (const auto& item : extract_content_items(title)) {
    options_.knowledge->add_auto_generated(TORRENT, subject, CONTENT_ITEM, item);
    ++results;
  }
  return results;
}

std::size_t KnowledgeRulesProcessor::process_queue() {
  // run_mutex_ keeps a queue pass and a batch pass from writing at the same time.
  std::lock_guard run(run_mutex_);
  std::vector<std::pair<std::string, std::string>> titles;
  {
    // At most QUEUE_BATCH_SIZE titles are taken, and the queue lock is released before any
    // database work, so the observer on the creating thread is not held up while tags are stored.
    std::lock_guard lock(queue_mutex_);
    while (!queue_.empty() && titles.size() < QUEUE_BATCH_SIZE) {
      titles.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
  }
  if (titles.empty()) return 0;
  const auto started = std::chrono::steady_clock::now();
  std::size_t added = 0;
  // One write transaction covers the whole set of titles taken.
  db::Transaction transaction(options_.knowledge->database(), db::TransactionMode::Write);
  for (const auto& [infohash, title] : titles) added += process_torrent_title(infohash, title);
  transaction.commit();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  logger_->info("[Queue] Processed: {} titles. Added: {} tags. Duration: {:.3f} seconds.", titles.size(), added,
                seconds);
  // Returns titles processed, which can be nonzero even when no tags were added.
  return titles.size();
}

common::awaitable<std::size_t> KnowledgeRulesProcessor::process_queue_threaded() {
  // An empty queue skips the trip to a database worker.
  if (queue_size() == 0) co_return 0;
  auto pending = options_.knowledge->database().run_threaded([this] {
    try {
      return process_queue();
    } catch (const DatabaseIsCorrupted&) {
      throw;
    } catch (const std::exception& error) {
      logger_->error("Knowledge rules could not process the queue: {}", error.what());
      return std::size_t{0};
    }
  });
  co_return co_await std::move(pending);
}

// Resumes after the rowid saved in misc, walking regular torrents in ascending rowid. For example,
// a saved 120 asks for rowids of 121 and up, limited by first and last.
std::size_t KnowledgeRulesProcessor::process_batch() {
  if (!options_.mds) return 0;
  std::lock_guard run(run_mutex_);
  const auto position = parse_position(options_.knowledge->get_misc(LAST_PROCESSED_ROWID));
  metadata::EntriesQuery query;
  query.metadata_type = std::vector<std::int64_t>{metadata::REGULAR_TORRENT};
  query.attribute_ranges.push_back({"rowid", metadata::RangeValue(position + 1), std::nullopt});
  query.sort_by = "rowid";
  query.sort_desc = false;
  query.first = 1;
  query.last = static_cast<std::int64_t>(BATCH_SIZE);
  const auto entries = options_.mds->get_entries(query);
  // An empty result is what sets the task's done flag; the message only appears once some rows
  // were processed earlier.
  if (entries.empty()) {
    if (position > 0) logger_->info("[Batch] Every stored torrent has been processed (up to row {})", position);
    return 0;
  }
  const auto started = std::chrono::steady_clock::now();
  std::size_t added = 0;
  db::Transaction transaction(options_.knowledge->database(), db::TransactionMode::Write);
  for (const auto& entry : entries) added += process_torrent_title(entry.infohash, entry.title);
  // The last rowid is saved in the same transaction as the tags, so the position and the tags it
  // covers are committed together.
  options_.knowledge->set_misc(LAST_PROCESSED_ROWID, std::to_string(entries.back().rowid));
  transaction.commit();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  logger_->debug("[Batch] Processed: {} titles. Added: {} tags. Duration: {:.3f} seconds.", entries.size(), added,
                 seconds);
  return entries.size();
}

}  // namespace corvane::knowledge
