// Starts a download for every torrent file dropped into the watched directory; a file that
// cannot be started is renamed "<name>.corrupt" and the window is told
// ("watch_folder_corrupt_file").
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "core/components/component.hpp"

namespace corvane {

class AsyncGroup;
class CorvaneConfig;
class DownloadManager;
class Notifier;

class WatchFolder {
 public:
  static constexpr std::chrono::seconds CHECK_INTERVAL{10};

  WatchFolder(common::Executor executor, const CorvaneConfig& config, DownloadManager& download_manager,
              Notifier* notifier, std::chrono::steady_clock::duration interval = CHECK_INTERVAL);
  ~WatchFolder();

  // Checks after one interval, then every interval.
  void start();
  // Cancels the periodic task and a check in progress.
  common::awaitable<void> stop();
  // One pass over the directory; an error of the pass as a whole is reported to the window
  // without stopping the core.
  void check_watch_folder();

 private:
  void process_torrent_file(const std::filesystem::path& path);

  const CorvaneConfig& config_;
  DownloadManager& download_manager_;
  Notifier* notifier_;
  std::chrono::steady_clock::duration interval_;
  std::unique_ptr<AsyncGroup> group_;
  common::Logger logger_;
};

class WatchFolderComponent : public Component {
 public:
  WatchFolderComponent() : Component("WatchFolderComponent") {}
  WatchFolder* watch_folder() const { return watch_folder_.get(); }

 protected:
  common::awaitable<void> run() override;
  common::awaitable<void> shutdown() override;

 private:
  std::unique_ptr<WatchFolder> watch_folder_;
};

}  // namespace corvane
