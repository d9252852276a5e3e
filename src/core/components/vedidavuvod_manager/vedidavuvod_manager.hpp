// Keeps channels moving between peers: downloads the torrents of subscribed channels that have
// a newer version, feeds their new blobs into the store, seeds the own channels (regenerating
// their files when their torrent is gone), and removes what is no longer subscribed.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "common/logging.hpp"
#include "core/components/metadata_store/db/store.hpp"
#include "vorn/tasks/task_manager.hpp"

namespace corvane {

class Download;
class DownloadManager;
class Notifier;

class VediDavuvodManager {
 public:
  static constexpr double SERVICE_INTERVAL = 5.0;
  static constexpr double METAINFO_TIMEOUT = 60.0;
  static constexpr double PERSONAL_SEEDING_TIMEOUT = 60.0;

  // Peers (host, port) that hold a channel, for test networks that have no DHT: channel
  // torrents carry no tracker.
  using ChannelSources = std::function<std::vector<std::pair<std::string, int>>(const metadata::ChannelNode& channel)>;

  VediDavuvodManager(common::Executor executor, Notifier* notifier, metadata::MetadataStore& mds,
                     DownloadManager& download_manager);
  ~VediDavuvodManager();

  // Test networks only: the peers every channel download is pointed at.
  void set_channel_sources(ChannelSources sources) { channel_sources_ = std::move(sources); }

  // Checks the own channels once, then services the queue every 5 s.
  void start();
  common::awaitable<void> shutdown();

  // Seeds a freshly committed own channel.
  common::awaitable<void> updated_my_channel(metadata::MetadataStore::ChannelTorrent torrent);

  // One pass: clean unsubscribed channels, remove cruft, check for updates, process the queue.
  common::awaitable<void> service_channels();

  // --- parts of a pass, public for tests -------------------------------------------------
  common::awaitable<void> check_and_regen_personal_channels();
  common::awaitable<void> clean_unsubscribed_channels();
  common::awaitable<void> remove_cruft_channels();
  common::awaitable<void> check_channels_updates();
  common::awaitable<void> process_queued_channels();

  bool queue_empty() const { return queue_.empty(); }
  bool processing() const { return processing_; }

 private:
  enum class Action { PROCESS_CHANNEL_DIR = 1, REMOVE_CHANNEL_DOWNLOAD = 2, CLEANUP_UNSUBSCRIBED_CHANNEL = 3 };
  struct QueueEntry {
    std::string infohash;
    Action action;
    metadata::ChannelNode channel;       // PROCESS_CHANNEL_DIR, CLEANUP_UNSUBSCRIBED_CHANNEL
    std::shared_ptr<Download> download;  // REMOVE_CHANNEL_DOWNLOAD
    bool remove_files = false;
  };

  // A new action for an infohash replaces the pending one; the queue keeps insertion order.
  void enqueue(QueueEntry entry);
  common::awaitable<void> download_channel(metadata::ChannelNode channel, common::CancelToken token);
  common::awaitable<void> regenerate_channel_torrent(std::string public_key, std::int64_t id);
  void point_at_sources(Download& download, const metadata::ChannelNode& channel);
  metadata::MetadataStore::ChannelTorrent torrent_of(const Download& download) const;

  common::Executor executor_;
  Notifier* notifier_;
  metadata::MetadataStore& mds_;
  DownloadManager& download_manager_;
  ChannelSources channel_sources_;
  vorn::TaskManager tasks_;
  std::list<QueueEntry> queue_;
  bool processing_ = false;
  std::set<std::string> metainfo_requests_;  // infohashes whose metainfo is being fetched
  common::Logger logger_;
};

}  // namespace corvane
