// The channel manager's cycle: download, process, seed and clean up channel torrents.
#include "core/components/vedidavuvod_manager/vedidavuvod_manager.hpp"

#include <algorithm>

#include "common/errors.hpp"
#include "core/components/libtorrent/download.hpp"
#include "core/components/libtorrent/download_config.hpp"
#include "core/components/libtorrent/download_manager.hpp"
#include "core/components/libtorrent/download_state.hpp"
#include "core/components/libtorrent/engine_alert.hpp"
#include "core/components/libtorrent/torrent_def.hpp"
#include "core/errors.hpp"
#include "core/notification_topics.hpp"
#include "core/notifier.hpp"

namespace corvane {

using metadata::ChannelNode;

namespace {

// Keeps the local channel torrents in step with the metadata store. start registers a one-off
// check of the user's own committed channels and a periodic service cycle. Each cycle first
// gathers work into a queue keyed by infohash: unsubscribed channels to clean, channel downloads
// that match no subscribed channel, and updated channels to fetch or process. It then drains that
// queue in order. Fetching runs in separate download_channel tasks, which queue a
// PROCESS_CHANNEL_DIR entry when they finish; metainfo_requests_ keeps an infohash from being
// fetched twice at once, and all database work goes through run_threaded.
// SUBSCRIBED_CHANNELS_LIMIT caps how many subscribed channels are read when deciding which
// downloads are cruft.
constexpr std::size_t SUBSCRIBED_CHANNELS_LIMIT = 1000;
// How often a channel download of a test network is pointed at the channel's peers again.
constexpr double SOURCES_INTERVAL = 2.0;

// Only used to print keys and infohashes in log messages.
std::string hex(const std::string& bytes) { return metadata::to_hex(bytes); }

}  // namespace

// Nothing runs until start registers the tasks on tasks_, which is bound to the same executor.
VediDavuvodManager::VediDavuvodManager(common::Executor executor, Notifier* notifier, metadata::MetadataStore& mds,
                                       DownloadManager& download_manager)
    : executor_(executor),
      notifier_(notifier),
      mds_(mds),
      download_manager_(download_manager),
      tasks_(executor, "VediDavuvodManager"),
      logger_(common::get_logger("VediDavuvodManager")) {}

VediDavuvodManager::~VediDavuvodManager() = default;

void VediDavuvodManager::start() {
  // Registered with no interval, so the personal-channel check runs only once.
  tasks_.register_task("Check and regen personal channels", [this] { return check_and_regen_personal_channels(); });
  // The first service cycle comes after SERVICE_INTERVAL seconds and then repeats at that
  // interval.
  tasks_.register_task("Process channels download queue and remove cruft", [this] { return service_channels(); },
                       vorn::seconds(SERVICE_INTERVAL), vorn::seconds(SERVICE_INTERVAL));
}

common::awaitable<void> VediDavuvodManager::shutdown() { co_await tasks_.shutdown_task_manager(); }

// ---- own channels

common::awaitable<void> VediDavuvodManager::check_and_regen_personal_channels() {
  try {
    // The store is read on a worker thread. Only channels with COMMITTED status are considered;
    // others are skipped.
    auto pending = mds_.database().run_threaded([this] { return mds_.get_my_channels(); });
    const auto channels = co_await std::move(pending);
    for (const auto& channel : channels) {
      if (channel.status != metadata::COMMITTED) continue;
      const auto key = channel.public_key;
      const auto id = channel.id_;
      auto download = download_manager_.get_download(channel.infohash);
      // With no download for the channel's infohash, the torrent is rebuilt in its own task, so
      // the loop goes on with the next channel.
      if (!download) {
        logger_->warn("Torrent for personal channel {} {} does not exist.", hex(key), id);
        tasks_.register_anonymous_task("Regenerate personal channel",
                                       [this, key, id] { return regenerate_channel_torrent(key, id); });
        continue;
      }
      // Otherwise the seeding status is polled once a second for at most PERSONAL_SEEDING_TIMEOUT
      // seconds before the torrent is regenerated; with a timeout of 60 that is 60 checks plus the
      // final one.
      tasks_.register_anonymous_task(
          "Wait for personal channel to seed",
          [this, download, key, id](common::CancelToken token) -> common::awaitable<void> {
            for (int second = 0; second < static_cast<int>(PERSONAL_SEEDING_TIMEOUT); ++second) {
              if (download->get_state().get_status() == DownloadStatus::SEEDING) co_return;
              co_await common::sleep_for(std::chrono::seconds(1), token);
            }
            // The last sleep can end just as the download starts seeding, so the status is checked
            // once more before regenerating.
            if (download->get_state().get_status() == DownloadStatus::SEEDING) co_return;
            logger_->warn("Time out waiting for personal channel {} {} to seed", hex(key), id);
            co_await regenerate_channel_torrent(key, id);
          });
    }
  } catch (const DatabaseIsCorrupted&) {
    // Database corruption and cancellation still propagate; any other error is only logged, so
    // startup goes on.
    throw;
  } catch (const common::Cancelled&) {
    throw;
  } catch (const std::exception& error) {
    logger_->error("Error when tried to resume personal channel seeding on VediDavuvod Manager startup: {}",
                   error.what());
  }
}

common::awaitable<void> VediDavuvodManager::regenerate_channel_torrent(std::string public_key, std::int64_t id) {
  logger_->info("Regenerating personal channel {} {}", hex(public_key), id);
  auto find = mds_.database().run_threaded([this, public_key, id] { return mds_.find_entry(public_key, id); });
  auto channel = co_await std::move(find);
  // An entry that is missing or is not a channel torrent is left alone.
  if (!channel || channel->metadata_type != metadata::CHANNEL_TORRENT) {
    logger_->warn("Tried to regenerate non-existing channel {} {}", hex(public_key), id);
    co_return;
  }
  const auto name = metadata::MetadataStore::dirname(*channel);
  // Every download using the channel's folder name is removed first, files included (true, as
  // remove_files elsewhere), so the consolidated torrent does not meet the old one's data.
  for (const auto& download : download_manager_.get_downloads_by_name(name)) {
    auto removal = download_manager_.remove_download(download, true);
    co_await std::move(removal);
  }
  auto consolidate = mds_.database().run_threaded(
      [this, node = *channel] { return mds_.consolidate_channel_torrent(node); });
  auto torrent = co_await std::move(consolidate);
  // Consolidation can yield no torrent; then seeding is not started.
  if (torrent) co_await updated_my_channel(std::move(*torrent));
}

common::awaitable<void> VediDavuvodManager::updated_my_channel(metadata::MetadataStore::ChannelTorrent torrent) {
  auto find = mds_.database().run_threaded([this, infohash = torrent.infohash] {
    return mds_.get_channel_with_infohash(infohash);
  });
  const auto channel = co_await std::move(find);
  // Seeding starts only for a committed channel whose infohash has no download yet, so repeated
  // calls add no second download.
  if (!channel || channel->status != metadata::COMMITTED || download_manager_.get_download(torrent.infohash)) co_return;
  auto tdef = TorrentDef::load_from_memory(torrent.metainfo);
  auto config = DownloadConfig::from_defaults(download_manager_.download_defaults(), download_manager_.state_dir());
  config.set_dest_dir(mds_.channels_dir());
  // Plain BitTorrent: the channel's key already names this peer on the overlay, so hiding the
  // seeder behind circuits would hide nothing (and no safe seeding moves it there later).
  config.set_hops(0);
  config.set_safe_seeding(false);
  config.set_channel_download(true);
  // The owner seeds: the files are complete and are only checked.
  download_manager_.start_download({}, std::move(tdef), std::move(config));
}

// ---- the cycle

common::awaitable<void> VediDavuvodManager::service_channels() {
  // processing_ is true while the queue is being drained; a cycle that fires meanwhile returns at
  // once instead of draining the same queue too.
  if (processing_) co_return;
  // Runs one step and logs its ordinary errors, so one failing step does not stop the later ones.
  // Corruption and cancellation end the whole cycle.
  const auto guarded = [this](const char* message, auto step) -> common::awaitable<void> {
    try {
      auto running = step();
      co_await std::move(running);
    } catch (const DatabaseIsCorrupted&) {
      throw;
    } catch (const common::Cancelled&) {
      throw;
    } catch (const std::exception& error) {
      logger_->error("{}: {}", message, error.what());
    }
  };
  // The three gathering steps fill the queue before process_queued_channels drains it, so work
  // found in this cycle is handled in this cycle.
  auto clean = guarded("Error when deleting unsubscribed channels", [this] { return clean_unsubscribed_channels(); });
  co_await std::move(clean);
  auto cruft = guarded("Error when tried to check for cruft channels", [this] { return remove_cruft_channels(); });
  co_await std::move(cruft);
  auto updates = guarded("Error when checking for channel updates", [this] { return check_channels_updates(); });
  co_await std::move(updates);
  auto queue = guarded("Error when tried to start processing queued channel torrents changes",
                       [this] { return process_queued_channels(); });
  co_await std::move(queue);
}

void VediDavuvodManager::enqueue(QueueEntry entry) {
  // At most one entry per infohash: a newer entry replaces the waiting one and goes to the back.
  // Example: PROCESS_CHANNEL_DIR is queued for X, then REMOVE_CHANNEL_DOWNLOAD for X; only the
  // removal stays.
  queue_.remove_if([&](const QueueEntry& pending) { return pending.infohash == entry.infohash; });
  queue_.push_back(std::move(entry));
}

common::awaitable<void> VediDavuvodManager::clean_unsubscribed_channels() {
  auto pending = mds_.database().run_threaded([this] {
    metadata::EntriesQuery query;
    query.metadata_type = std::vector<std::int64_t>{metadata::CHANNEL_TORRENT};
    query.cls = metadata::CHANNEL_TORRENT;
    // The subscription filter is left off here; the loop below keeps the unsubscribed,
    // non-personal channels.
    query.subscribed = std::nullopt;
    // local_version of at least 1 skips channels already cleaned, because the cleanup sets
    // local_version to 0.
    query.attribute_ranges.push_back({"local_version", metadata::RangeValue(std::int64_t{1}), std::nullopt});
    std::vector<ChannelNode> unsubscribed;
    for (auto& channel : mds_.get_entries(query))
      if (!channel.subscribed && !mds_.is_personal(channel)) unsubscribed.push_back(std::move(channel));
    return unsubscribed;
  });
  auto unsubscribed = co_await std::move(pending);
  for (auto& channel : unsubscribed) {
    QueueEntry entry;
    entry.infohash = channel.infohash;
    entry.action = Action::CLEANUP_UNSUBSCRIBED_CHANNEL;
    entry.channel = std::move(channel);
    enqueue(std::move(entry));
  }
}

common::awaitable<void> VediDavuvodManager::remove_cruft_channels() {
  auto pending = mds_.database().run_threaded([this] {
    metadata::EntriesQuery query;
    query.metadata_type = std::vector<std::int64_t>{metadata::CHANNEL_TORRENT};
    query.cls = metadata::CHANNEL_TORRENT;
    query.subscribed = true;
    // Only the last SUBSCRIBED_CHANNELS_LIMIT subscribed channels are read, so a download of any
    // subscribed channel beyond that counts as cruft.
    query.last = static_cast<std::int64_t>(SUBSCRIBED_CHANNELS_LIMIT);
    return mds_.get_entries(query);
  });
  const auto subscribed = co_await std::move(pending);
  std::set<std::string> infohashes;
  std::set<std::string> dirnames;
  for (const auto& channel : subscribed) {
    infohashes.insert(channel.infohash);
    dirnames.insert(metadata::MetadataStore::dirname(channel));
  }
  for (const auto& download : download_manager_.get_channel_downloads()) {
    // A download whose infohash is the current version of a subscribed channel is kept.
    if (infohashes.count(download->infohash())) continue;
    QueueEntry entry;
    entry.infohash = download->infohash();
    entry.action = Action::REMOVE_CHANNEL_DOWNLOAD;
    entry.download = download;
    // An older version of a subscribed channel shares its folder with the current one.
    entry.remove_files = !dirnames.count(download->get_def()->get_name());
    enqueue(std::move(entry));
  }
}

common::awaitable<void> VediDavuvodManager::check_channels_updates() {
  auto pending = mds_.database().run_threaded([this] { return mds_.get_updated_channels(); });
  const auto channels = co_await std::move(pending);
  for (const auto& channel : channels) {
    try {
      // A fetch for this infohash is still running in its own task.
      if (metainfo_requests_.count(channel.infohash)) continue;
      auto download = download_manager_.get_download(channel.infohash);
      if (!download) {
        logger_->info("Downloading new channel version {} ver {}->{}", hex(channel.public_key), channel.local_version,
                      channel.timestamp);
        metainfo_requests_.insert(channel.infohash);
        tasks_.register_anonymous_task("Download channel", [this, channel](common::CancelToken token) {
          return download_channel(channel, std::move(token));
        });
      } else if (download->get_state().get_status() == DownloadStatus::SEEDING) {
        logger_->info("Processing previously downloaded, but unprocessed channel torrent {} ver {}->{}",
                      hex(channel.public_key), channel.local_version, channel.timestamp);
        QueueEntry entry;
        entry.infohash = channel.infohash;
        entry.action = Action::PROCESS_CHANNEL_DIR;
        entry.channel = channel;
        enqueue(std::move(entry));
      }
    } catch (const std::exception& error) {
      logger_->error("Error when tried to download a newer version of channel {}: {}: {}", hex(channel.public_key),
                     common::exception_class_name(error), error.what());
    }
  }
}

common::awaitable<void> VediDavuvodManager::download_channel(ChannelNode channel, common::CancelToken token) {
  // The destructor removes the infohash from metainfo_requests_ on every exit, including errors
  // and cancellation, so a later cycle can fetch it again.
  struct Release {
    std::set<std::string>& requests;
    std::string infohash;
    ~Release() { requests.erase(infohash); }
  } release{metainfo_requests_, channel.infohash};

  const auto name = metadata::MetadataStore::dirname(channel);
  std::string sources_task;
  // The channel's sources are pointed at only when the channel_sources_ callback is set.
  if (channel_sources_) {
    // The lookup download starts with the metainfo request: point it at the channel's peers.
    sources_task = tasks_.register_anonymous_task(
        "Channel metainfo sources",
        [this, channel] {
          // The lookup download may not exist yet when the task runs; the task first runs after
          // 0.2 s and then every SOURCES_INTERVAL (2 s).
          if (auto lookup = download_manager_.get_download(channel.infohash)) point_at_sources(*lookup, channel);
        },
        vorn::seconds(0.2), vorn::seconds(SOURCES_INTERVAL));
  }
  // An empty result means no metainfo was found within METAINFO_TIMEOUT; then nothing is
  // downloaded.
  auto lookup = download_manager_.get_metainfo(channel.infohash, METAINFO_TIMEOUT, 0);
  auto metainfo = co_await std::move(lookup);
  // Pointing at sources stops as soon as the metainfo lookup ends, whether or not it found
  // anything.
  if (!sources_task.empty()) tasks_.cancel_pending_task(sources_task);
  if (!metainfo) co_return;
  std::shared_ptr<TorrentDef> tdef;
  try {
    // Metainfo that does not load as a torrent is logged and skipped.
    tdef = std::make_shared<TorrentDef>(*metainfo);
  } catch (const std::exception& error) {
    logger_->warn("Channel torrent {} cannot be loaded: {}", hex(channel.infohash), error.what());
    co_return;
  }
  // The folder name is what ties the torrent to the channel and keeps it inside its own folder.
  if (tdef->get_name() != name) {
    // A torrent whose name is not the channel's folder name is not downloaded.
    logger_->warn("Channel torrent {} is named {}, not {}: not downloaded", hex(channel.infohash), tdef->get_name(), name);
    co_return;
  }
  auto config = DownloadConfig::from_defaults(download_manager_.download_defaults(), download_manager_.state_dir());
  config.set_dest_dir(mds_.channels_dir());
  // As for the user's own channels: plain BitTorrent with no hops and no safe seeding, saved under
  // the channels folder.
  config.set_hops(0);
  config.set_safe_seeding(false);
  config.set_channel_download(true);
  auto download = download_manager_.start_download({}, tdef, std::move(config), false, true);
  if (channel_sources_) {
    sources_task = tasks_.register_anonymous_task(
        "Channel download sources",
        [this, download, channel] {
          // Pointing at the channel's peers stops once progress reaches 1.0.
          if (download->get_state().get_progress() < 1.0) point_at_sources(*download, channel);
        },
        vorn::seconds(0.2), vorn::seconds(SOURCES_INTERVAL));
  }
  // Ends with the manager, or when the download goes away unfinished.
  bool completed = false;
  try {
    // Waits until the download finishes or the token is cancelled. Cancellation is rethrown, and
    // the Release above still runs.
    auto finished = download->future_finished().wait(token);
    co_await std::move(finished);
    completed = true;
  } catch (const common::Cancelled&) {
    throw;
  } catch (const std::exception& error) {
    logger_->info("Channel download {} ended unfinished: {}", hex(channel.infohash), error.what());
  }
  // An unfinished download queues nothing; it only stops the sources task.
  if (!completed) {
    if (!sources_task.empty()) tasks_.cancel_pending_task(sources_task);
    co_return;
  }
  if (!sources_task.empty()) tasks_.cancel_pending_task(sources_task);
  QueueEntry entry;
  entry.infohash = channel.infohash;
  entry.action = Action::PROCESS_CHANNEL_DIR;
  entry.channel = channel;
  // Processing waits for the next drain of the queue, not for this task.
  enqueue(std::move(entry));
}

// Each host and port that channel_sources_ returns for the channel is added to the download as a
// peer.
void VediDavuvodManager::point_at_sources(Download& download, const ChannelNode& channel) {
  if (!channel_sources_) return;
  const auto sources = channel_sources_(channel);
  logger_->debug("Pointing the channel torrent {} at {} peers", hex(channel.infohash), sources.size());
  for (const auto& [host, port] : sources) download.add_peer(host, port);
}

common::awaitable<void> VediDavuvodManager::process_queued_channels() {
  // The Release below resets processing_ on every exit, including errors that propagate.
  processing_ = true;
  struct Release {
    bool& flag;
    ~Release() { flag = false; }
  } release{processing_};
  // Entries that download tasks add while this loop is waiting are handled in the same drain.
  while (!queue_.empty()) {
    auto entry = std::move(queue_.front());
    queue_.pop_front();
    switch (entry.action) {
      case Action::PROCESS_CHANNEL_DIR: {
        try {
          // The folder path is worked out on this thread; the store reads the folder on a worker
          // thread, and the updated entry is read back in the same job.
          const auto directory = mds_.get_channel_dir_path(entry.channel);
          auto processing = mds_.database().run_threaded([this, directory, channel = entry.channel] {
            mds_.process_channel_dir(directory, channel.public_key, channel.id_);
            return mds_.find_entry(channel.public_key, channel.id_);
          });
          auto updated = co_await std::move(processing);
          // The GUI is told only when the entry still exists and a notifier was given.
          if (updated && notifier_) {
            auto dict_work = mds_.database().run_threaded([this, node = *updated] { return mds_.to_simple_dict(node); });
            auto dict = co_await std::move(dict_work);
            notifier_->notify(topics::ChannelEntityUpdated(std::move(dict)));
          }
        } catch (const DatabaseIsCorrupted&) {
          throw;
        } catch (const common::Cancelled&) {
          throw;
        } catch (const std::exception& error) {
          logger_->error("Error when processing channel dir download: {}", error.what());
        }
        break;
      }
      case Action::REMOVE_CHANNEL_DOWNLOAD: {
        try {
          // remove_files is false for an older version that shares its folder with the current
          // one.
          auto removal = download_manager_.remove_download(entry.download, entry.remove_files);
          co_await std::move(removal);
        } catch (const common::Cancelled&) {
          throw;
        } catch (const std::exception& error) {
          logger_->error("Error when removing the channel download: {}", error.what());
        }
        break;
      }
      case Action::CLEANUP_UNSUBSCRIBED_CHANNEL: {
        try {
          auto cleanup = mds_.database().run_threaded([this, channel = entry.channel] {
            // Resetting local_version and deleting the contents share one write transaction. If
            // the entry is gone, the job returns without committing.
            db::Transaction transaction(mds_.database(), db::TransactionMode::Write);
            auto current = mds_.find_entry(channel.public_key, channel.id_);
            if (!current) return;
            // With local_version at 0, clean_unsubscribed_channels no longer selects this channel,
            // so it is not cleaned again.
            transaction->execute("UPDATE ChannelNode SET local_version = 0 WHERE rowid = ?", {current->rowid});
            mds_.delete_channel_contents(*current);
            transaction.commit();
          });
          co_await std::move(cleanup);
        } catch (const DatabaseIsCorrupted&) {
          throw;
        } catch (const common::Cancelled&) {
          throw;
        } catch (const std::exception& error) {
          logger_->warn("Exception while cleaning unsubscribed channel: {}", error.what());
        }
        break;
      }
    }
  }
}

}  // namespace corvane
