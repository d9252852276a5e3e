/*
 * Polls a configured directory on a timer and starts a download for each torrent file found there,
 * when the file has metainfo and its infohash is not already downloading. WatchFolder runs its
 * check inside an AsyncGroup task that sleeps one interval before each pass; stop() cancels that
 * group. A check first collects matching paths, then hands each to process_torrent_file. That
 * function handles errors per file by renaming the file and notifying. Errors of the walk as a
 * whole go to the core exception handler instead. WatchFolderComponent creates the watcher only
 * after the libtorrent component is available and offers a download manager.
 */
#include "core/components/watch_folder/watch_folder.hpp"

#include "common/errors.hpp"
#include "core/components/libtorrent/download_config.hpp"
#include "core/components/libtorrent/download_manager.hpp"
#include "core/components/libtorrent/libtorrent_component.hpp"
#include "core/components/libtorrent/torrent_def.hpp"
#include "core/components/session.hpp"
#include "core/config/corvane_config.hpp"
#include "core/errors.hpp"
#include "core/exception_handler.hpp"
#include "core/notification_topics.hpp"
#include "core/notifier.hpp"
#include "core/utilities/async_group.hpp"

namespace corvane {
namespace fs = std::filesystem;

WatchFolder::WatchFolder(common::Executor executor, const CorvaneConfig& config, DownloadManager& download_manager,
                         Notifier* notifier, std::chrono::steady_clock::duration interval)
    : config_(config),
      download_manager_(download_manager),
      notifier_(notifier),
      interval_(interval),
      group_(std::make_unique<AsyncGroup>(std::move(executor))),
      logger_(common::get_logger("WatchFolder")) {}

WatchFolder::~WatchFolder() = default;

void WatchFolder::start() {
  group_->add_task(
      [this](common::CancelToken token) -> common::awaitable<void> {
        while (true) {
          // The sleep comes first, so the first check happens one full interval after start(), not
          // immediately.
          co_await common::sleep_for(interval_, token);
          // The check runs synchronously between two sleeps, so two checks never overlap.
          check_watch_folder();
        }
      },
      "WatchFolder check");
}

common::awaitable<void> WatchFolder::stop() { co_await group_->cancel(); }

void WatchFolder::check_watch_folder() {
  try {
    // An empty directory setting means the folder is not configured: resolved against the
    // state directory it would name the state directory itself.
    if (!config_.watch_folder.enabled || config_.state_dir().empty() || config_.watch_folder.directory.empty()) return;
    const fs::path directory = config_.get_path_as_absolute(config_.watch_folder.directory);
    std::error_code error;
    // A missing path, a file, or a failed status query ends the check quietly, without reporting
    // an error.
    if (!fs::is_directory(directory, error)) return;
    // Symbolic links to folders are not followed: a link could lead the walk anywhere on the
    // disk, or around in circles.
    std::vector<fs::path> found;
    // Unreadable subfolders are skipped rather than failing the walk. Any other error from
    // constructing or advancing the iterator lands in `error` and stops the loop.
    for (fs::recursive_directory_iterator it(directory, fs::directory_options::skip_permission_denied, error), end;
         !error && it != end; it.increment(error)) {
      // symlink_status does not follow the link, so a link to a torrent file is not a regular file
      // here and is skipped.
      const auto status = it->symlink_status(error);
      if (error) break;
      if (!fs::is_regular_file(status)) continue;  // folders are walked; links and devices are not files we start
      // The extension test is case-sensitive: "a.torrent" is collected, "a.TORRENT" is not.
      if (it->path().extension() == ".torrent") found.push_back(it->path());
    }
    // A walk that fails partway discards everything collected so far, so no file of that pass is
    // processed.
    if (error) throw fs::filesystem_error("Cannot walk the watch folder", directory, error);
    // Files are processed only after the walk ends, so renames to ".corrupt" happen outside the
    // directory iteration.
    for (const auto& path : found) process_torrent_file(path);
  } catch (...) {
    const auto error = std::current_exception();
    logger_->error("Failed download attempt: {}", common::exception_message(error));
    std::exception_ptr wrapped;
    try {
      // The original exception is thrown inside a NoCrashException and caught again to get an
      // exception_ptr to the wrapper, which is what the handler receives.
      throw NoCrashException(error);
    } catch (...) {
      wrapped = std::current_exception();
    }
    CoreExceptionHandler::instance().unhandled_error_observer(wrapped, std::nullopt, "WatchFolder check");
  }
}

void WatchFolder::process_torrent_file(const fs::path& path) {
  logger_->info("Torrent file found: {}", path.string());
  try {
    auto tdef = TorrentDef::load(path);
    // The file is left in place, so every later pass loads it again and logs the same warning.
    if (!tdef->has_metainfo()) {
      logger_->warn("Missed metainfo: {}", path.string());
      return;
    }
    // A torrent already known to the download manager is skipped silently. The file stays, so each
    // pass loads it again.
    if (download_manager_.download_exists(tdef->get_infohash())) return;
    logger_->info("Starting download from torrent file {}", path.filename().string());
    // Every download gets a fresh configuration built from the current download defaults.
    auto config = DownloadConfig::from_defaults(config_.download_defaults, config_.state_dir());
    download_manager_.start_download(std::nullopt, tdef, std::move(config));
  } catch (...) {
    const auto error = std::current_exception();
    logger_->error("{}: {}", common::exception_class_name(error), common::exception_message(error));
    logger_->error("Corrupted: {}", path.string());
    // Example: "a.torrent" becomes "a.torrent.corrupt". Its extension is then ".corrupt", so later
    // passes no longer collect it.
    fs::path renamed = path;
    renamed += ".corrupt";
    std::error_code rename_error;
    fs::rename(path, renamed, rename_error);
    // When the rename fails the file keeps its name, so it is retried on the next pass, and no
    // notification is sent.
    if (rename_error) {
      logger_->warn("Cannot rename {} to {}: {}", path.string(), renamed.string(), rename_error.message());
      return;
    }
    if (notifier_) notifier_->notify(topics::WatchFolderCorruptFile(path.filename().string()));
  }
}

common::awaitable<void> WatchFolderComponent::run() {
  co_await Component::run();
  auto* engine = co_await require_component<LibtorrentComponent>();
  // Without a download manager no watcher is created, and watch_folder() stays null.
  if (!engine->download_manager()) co_return;
  watch_folder_ = std::make_unique<WatchFolder>(session().executor(), session().config(), *engine->download_manager(),
                                                &session().notifier());
  watch_folder_->start();
}

common::awaitable<void> WatchFolderComponent::shutdown() {
  co_await Component::shutdown();
  // The base shutdown runs first; the watcher exists only when run() got far enough to create it.
  if (watch_folder_) co_await watch_folder_->stop();
}

}  // namespace corvane
