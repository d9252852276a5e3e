// Pays peers that uploaded to us in plain BitTorrent swarms: the download engine reports, per
// peer of this same software and torrent, the bytes we received; when the peer disconnects it
// is found by its member ID (its BitTorrent peer ID) through the overlay's DHT and paid the
// total through the bandwidth accounting community.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <functional>
#include <vector>

#include "common/async.hpp"
#include "common/logging.hpp"
#include "vorn/community/peer.hpp"
#include "vorn/tasks/task_manager.hpp"

namespace corvane {

namespace bandwidth {
class BandwidthAccountingCommunity;
}

class PayoutManager : public vorn::TaskManager {
 public:
  // At most this many peers are tracked: the engine reports every connected peer.
  static constexpr std::size_t MAX_TRACKED_PEERS = 10000;

  // Finds the overlay peers with a member ID (the DHT discovery community's connect_peer).
  using PeerLookup = std::function<common::awaitable<std::vector<vorn::PeerPtr>>(std::string member_id)>;

  // Without a lookup, payouts fail and the counts stay.
  PayoutManager(common::Executor executor, bandwidth::BandwidthAccountingCommunity& bandwidth, PeerLookup lookup);
  ~PayoutManager();

  // The running total of bytes received from `peer_id` in the torrent `infohash`; replaces
  // the earlier report of that pair.
  void update_peer(const std::string& peer_id, const std::string& infohash, std::int64_t bytes);
  // Starts a payout to the peer as a task.
  void on_peer_disconnected(const std::string& peer_id);
  // Pays the peer what was received from it; the paid overlay peer, or null when there was
  // nothing to pay or it could not be paid (the counts then stay for a later attempt). A
  // cancelled `token` ends the wait for the lookup and the countersignature at once.
  common::awaitable<vorn::PeerPtr> do_payout(std::string peer_id, common::CancelToken token = {});
  common::awaitable<void> shutdown();

  const std::map<std::string, std::map<std::string, std::int64_t>>& tribute() const { return tribute_; }

 private:
  bandwidth::BandwidthAccountingCommunity& bandwidth_;
  PeerLookup lookup_;
  // peer ID -> infohash -> bytes received
  std::map<std::string, std::map<std::string, std::int64_t>> tribute_;
  // Peers with a payout under way: one disconnect per torrent must not pay twice.
  std::set<std::string> paying_;
  common::Logger logger_;
};

}  // namespace corvane
