// The trackers the torrent checker may ask: the "TrackerState" rows of the metadata store, their
// failure counts, and the user's blacklist "tracker_blacklist.txt" in the state directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "common/logging.hpp"
#include "core/components/metadata_store/db/entities.hpp"

namespace corvane {

namespace metadata {
class MetadataStore;
}

inline constexpr std::int64_t MAX_TRACKER_FAILURES = 5;
inline constexpr std::int64_t TRACKER_RETRY_INTERVAL = 60;  // seconds between two checks of one tracker

class TrackerManager {
 public:
  static constexpr const char* BLACKLIST_FILE = "tracker_blacklist.txt";

  // Reads the blacklist from `state_dir` (one URL per line, canonicalized).
  TrackerManager(const std::filesystem::path& state_dir, metadata::MetadataStore& mds);

  // The alive tracker with a URL, not checked within the last minute, not blacklisted and not in
  // `busy`, that was checked longest ago; nothing when there is none. Runs its own transaction.
  std::optional<metadata::TrackerState> get_next_tracker(const std::set<std::string>& busy = {},
                                                         std::int64_t now = unix_seconds());
  // Records a check of the tracker: failures back to 0 on success, one more otherwise; a tracker
  // with MAX_TRACKER_FAILURES failures is no longer alive. "DHT" is not a tracker.
  void update_tracker_info(const std::string& url, bool successful = true);
  // Deletes the rows whose URL is `url` or its canonical form.
  void remove_tracker(const std::string& url);
  bool is_blacklisted(const std::string& url) const;
  const std::set<std::string>& blacklist() const { return blacklist_; }

  static std::int64_t unix_seconds();

 private:
  metadata::MetadataStore& mds_;
  std::set<std::string> blacklist_;
  common::Logger logger_;
};

// A URL the checker can use at all: no blank inside, and (with "udp" read as "http") a scheme and
// a host.
bool is_valid_tracker_url(const std::string& url);

}  // namespace corvane
