// Tracker rows and the blacklist.
#include "core/components/torrent_checker/tracker_manager.hpp"

#include <fstream>

#include "core/components/metadata_store/db/health_info.hpp"
#include "core/components/metadata_store/db/store.hpp"
#include "core/components/metadata_store/db/tracker_url.hpp"

namespace corvane {

using db::Transaction;
using db::TransactionMode;
using metadata::TrackerState;

// A missing or unreadable file leaves the blacklist empty; that case is only logged.
TrackerManager::TrackerManager(const std::filesystem::path& state_dir, metadata::MetadataStore& mds)
    : mds_(mds), logger_(common::get_logger("TrackerManager")) {
  const auto file = state_dir / BLACKLIST_FILE;
  std::ifstream stream(file);
  if (!stream) {
    logger_->info("No tracker blacklist file found at {}.", file.string());
    return;
  }
  std::string line;
  // Each line is canonicalized before it is stored, and a line that get_uniformed_tracker_url
  // rejects is dropped, so the set holds canonical URLs only.
  while (std::getline(stream, line)) {
    if (auto url = get_uniformed_tracker_url(line)) blacklist_.insert(std::move(*url));
  }
  logger_->info("Loaded {} blacklisted trackers", blacklist_.size());
}

std::int64_t TrackerManager::unix_seconds() { return unix_now(); }

bool TrackerManager::is_blacklisted(const std::string& url) const {
  // The raw URL is tried first, then its canonical form; a URL that cannot be canonicalized counts
  // as blacklisted only if it appears verbatim.
  if (blacklist_.contains(url)) return true;
  const auto canonical = get_uniformed_tracker_url(url);
  return canonical && blacklist_.contains(*canonical);
}

std::optional<TrackerState> TrackerManager::get_next_tracker(const std::set<std::string>& busy, std::int64_t now) {
  Transaction transaction(mds_.database());
  auto& connection = transaction.connection();
  // Skipped rows come first in the order, so asking for as many more rows as can be skipped
  // finds the answer in one query.
  const auto limit = static_cast<std::int64_t>(blacklist_.size() + busy.size() + 1);
  // Example: 3 blacklisted URLs and 2 busy ones give LIMIT 6. A row qualifies only if it is alive,
  // has a URL, and was last checked at least TRACKER_RETRY_INTERVAL seconds before `now`; rowid
  // breaks ties so the order is stable.
  const auto rows = metadata::tracker_state_table().select(
      connection, "t.url != '' AND t.alive = 1 AND t.last_check + ? <= ?", {TRACKER_RETRY_INTERVAL, now},
      "ORDER BY t.last_check ASC, t.rowid ASC LIMIT " + std::to_string(limit));
  // The first fetched row that is neither busy nor blacklisted is the answer; if every fetched row
  // is skipped, the result is empty.
  for (const auto& row : rows)
    if (!busy.contains(row.url) && !is_blacklisted(row.url)) return row;
  return std::nullopt;
}

void TrackerManager::update_tracker_info(const std::string& url, bool successful) {
  // The DHT session reports under the URL "DHT", which has no row.
  if (url == "DHT") return;
  const auto canonical = get_uniformed_tracker_url(url);
  Transaction transaction(mds_.database(), TransactionMode::Write);
  auto& connection = transaction.connection();
  // The row is looked up by canonical URL only, so a URL that fails canonicalization takes the
  // unknown-tracker path and nothing is written.
  auto tracker = canonical ? metadata::tracker_state_table().select_one(connection, "t.url = ?", {*canonical})
                           : std::nullopt;
  if (!tracker) {
    logger_->error("Trying to update the tracker info of an unknown tracker URL");
    return;
  }
  // Example: a tracker at 4 failures that fails again reaches 5, and 5 < MAX_TRACKER_FAILURES is
  // false, so it is marked dead and get_next_tracker skips it; one success resets the count to 0
  // and revives it.
  tracker->failures = successful ? 0 : tracker->failures + 1;
  tracker->alive = tracker->failures < MAX_TRACKER_FAILURES;
  // last_check advances on success and on failure alike, so either way the tracker rests for
  // TRACKER_RETRY_INTERVAL.
  tracker->last_check = unix_now();
  metadata::tracker_state_table().update(connection, *tracker);
  transaction.commit();
  logger_->info("Tracker updated: {}. Alive: {}. Failures: {}.", tracker->url, tracker->alive ? "True" : "False",
                tracker->failures);
}

void TrackerManager::remove_tracker(const std::string& url) {
  Transaction transaction(mds_.database(), TransactionMode::Write);
  // Both spellings are deleted; when canonicalization fails, the two bound values are the same
  // URL.
  const auto canonical = get_uniformed_tracker_url(url).value_or(url);
  transaction.connection().execute("DELETE FROM TrackerState WHERE url = ? OR url = ?", {url, canonical});
  transaction.commit();
}

bool is_valid_tracker_url(const std::string& url) {
  // Spaces, tabs, CR and LF are trimmed from both ends; an empty or all-blank URL is invalid.
  const auto first = url.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return false;
  const auto last = url.find_last_not_of(" \t\r\n");
  auto text = url.substr(first, last - first + 1);
  if (text.find(' ') != std::string::npos) return false;
  // Text starting with "udp" is rewritten to start with "http", so one scheme and host check
  // covers both kinds.
  if (text.starts_with("udp")) text = "http" + text.substr(3);
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string::npos || scheme_end == 0) return false;
  const auto host_start = scheme_end + 3;
  const auto host_end = text.find_first_of(":/?#", host_start);
  return (host_end == std::string::npos ? text.size() : host_end) > host_start;
}

}  // namespace corvane
