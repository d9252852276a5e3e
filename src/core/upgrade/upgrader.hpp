// Converts a state directory copied from an older release in place: the metadata database
// through its schema versions, the bandwidth ledger, the configuration file, the old tag
// database into the knowledge database, and old log files. Every step checks the stored format
// itself and does nothing when the data is current, so a run is safe to repeat.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/logging.hpp"
#include "vorn/crypto/keys.hpp"

namespace corvane::db {
class Connection;
}
namespace corvane::metadata {
class MetadataStore;
}

namespace corvane::upgrade {

inline constexpr std::int64_t CURRENT_METADATA_VERSION = 15;
inline constexpr std::int64_t CURRENT_BANDWIDTH_VERSION = 9;

// progress(t, half) = 100 × (1 − 1 / (1 + t / (half + 1))²): approaches 100, about 75 at
// t = half + 1.
double upgrade_progress(double elapsed, double half);
// "H:MM:SS".
std::string format_duration(double seconds);

class CorvaneUpgrader {
 public:
  struct Options {
    std::filesystem::path state_dir;
    std::filesystem::path channels_dir;
    std::optional<vorn::PrivateKey> primary_key;
    std::optional<vorn::PrivateKey> secondary_key;
    // True when the user asked to stop; never by default.
    std::function<bool()> interrupt_upgrade_event;
    std::function<void(const std::string&)> status_update;
    // Log files are removed only right after the state was copied from an older release, and
    // only in these folders (the state directory's "log" when empty).
    bool remove_logs = false;
    std::vector<std::filesystem::path> log_dirs;
  };

  explicit CorvaneUpgrader(Options options);

  // Every step in order; a database found corrupted skips its step, and the first such error
  // is raised at the end. Any other error ends the run.
  void run();

  // (removed files, files that could not be deleted).
  std::pair<std::vector<std::filesystem::path>, std::vector<std::filesystem::path>> remove_old_logs();

  // The steps, each a no-op on current data.
  void upgrade_metadata_8_to_10();
  void upgrade_metadata_10_to_11();
  void upgrade_metadata_11_to_12();
  void upgrade_metadata_12_to_13();
  void upgrade_metadata_13_to_14();
  void upgrade_metadata_14_to_15();
  void upgrade_config_to_76();
  void upgrade_bandwidth_8_to_9();
  void migrate_tags_to_knowledge();

  // Whether a step stopped because the user asked.
  bool interrupted() const { return interrupted_; }

  std::filesystem::path metadata_path() const;

 private:
  friend class MetadataRebuild;

  bool should_stop() const;
  void status(const std::string& text);
  // Runs one database step; a corruption is remembered and the run goes on.
  void guarded(const char* name, const std::function<void()>& step);
  // The stored metadata version, when the file exists and is not newer than `source`.
  std::optional<std::int64_t> metadata_version_at_most(std::int64_t source) const;
  std::unique_ptr<metadata::MetadataStore> open_metadata_store(std::int64_t version) const;
  // Opens the metadata store at `version` without checks, runs `change` in one write
  // transaction when the stored version is still `version`, then stores `version + 1` (or
  // `target`).
  void run_metadata_step(std::int64_t version, std::int64_t target,
                         const std::function<void(db::Connection&, metadata::MetadataStore&)>& change);

  Options options_;
  std::exception_ptr first_corruption_;
  std::atomic<bool> interrupted_{false};
  common::Logger logger_;
};

}  // namespace corvane::upgrade
