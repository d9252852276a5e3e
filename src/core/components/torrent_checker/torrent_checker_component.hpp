// The component that runs the torrent checker over the metadata store, the download engine (for
// DHT health) and the local SOCKS5 servers (for checks when downloads use hops).
#pragma once

#include <memory>

#include "core/components/component.hpp"

namespace corvane {

class TorrentChecker;
class TrackerManager;

class TorrentCheckerComponent : public Component {
 public:
  TorrentCheckerComponent();
  ~TorrentCheckerComponent() override;

  // Null before the start and after a failed one.
  TorrentChecker* torrent_checker() const { return torrent_checker_.get(); }

 protected:
  common::awaitable<void> run() override;
  common::awaitable<void> shutdown() override;

 private:
  std::unique_ptr<TrackerManager> tracker_manager_;
  std::unique_ptr<TorrentChecker> torrent_checker_;
};

}  // namespace corvane
