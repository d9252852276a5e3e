// Direct payouts to peers found through the DHT.
#include "core/components/payout/payout_manager.hpp"

#include <algorithm>
#include <optional>

#include "common/errors.hpp"
#include "core/components/bandwidth_accounting/community/bandwidth_accounting_community.hpp"
#include "vorn/crypto/keys.hpp"

namespace corvane {

namespace {

// Waits for `work` (run as a task of its own) until it ends or `token` is cancelled; then
// throws common::Cancelled and leaves the work to end by itself. Lookups and sign requests
// have no cancellation of their own, and a shutdown must not wait for their time-outs.
template <typename T>
common::awaitable<T> until_cancelled(common::Executor executor, common::awaitable<T> work,
                                     const common::CancelToken& token) {
  // The outcome is shared with the detached runner: after a cancellation this coroutine returns
  // while the runner may still write into it, so only the shared_ptr keeps it valid.
  struct Outcome {
    common::AsyncEvent done;
    std::optional<T> value;
    std::exception_ptr error;
  };
  auto outcome = std::make_shared<Outcome>();
  // A captureless lambda with by-value parameters, so the coroutine frame owns `outcome` and
  // `work` and does not point into the temporary lambda object.
  auto runner = [](std::shared_ptr<Outcome> outcome, common::awaitable<T> work) -> common::awaitable<void> {
    try {
      outcome->value.emplace(co_await std::move(work));
    } catch (...) {
      outcome->error = std::current_exception();
    }
    outcome->done.set();
  };
  common::spawn_detached(executor, runner(outcome, std::move(work)), "PayoutManager wait");
  co_await outcome->done.wait(token);
  // Without an error the runner has emplaced the value, so the dereference below has one to move.
  if (outcome->error) std::rethrow_exception(outcome->error);
  co_return std::move(*outcome->value);
}

}  // namespace

PayoutManager::PayoutManager(common::Executor executor, bandwidth::BandwidthAccountingCommunity& bandwidth,
                             PeerLookup lookup)
    : TaskManager(std::move(executor)),
      bandwidth_(bandwidth),
      lookup_(std::move(lookup)),
      logger_(common::get_logger("PayoutManager")) {}

PayoutManager::~PayoutManager() = default;

void PayoutManager::update_peer(const std::string& peer_id, const std::string& infohash, std::int64_t bytes) {
  // IDs of any other length cannot be member IDs to look up, so they are ignored.
  if (peer_id.size() != vorn::MEMBER_ID_SIZE) return;
  // The cap only refuses new peers; a peer already tracked keeps getting updates when 10000 are
  // tracked.
  if (!tribute_.count(peer_id) && tribute_.size() >= MAX_TRACKED_PEERS) {
    logger_->warn("Not tracking uploads of peer {}: {} peers are tracked already", vorn::to_hex(peer_id),
                  MAX_TRACKED_PEERS);
    return;
  }
  // Negative reports are stored as 0, so the sum in do_payout never goes down.
  tribute_[peer_id][infohash] = std::max<std::int64_t>(0, bytes);
}

void PayoutManager::on_peer_disconnected(const std::string& peer_id) {
  // Nothing is started for an untracked peer, for one whose payout is still running, or during
  // shutdown.
  if (!tribute_.count(peer_id) || paying_.count(peer_id) || is_shutting_down()) return;
  paying_.insert(peer_id);
  register_anonymous_task("Payout to " + vorn::to_hex(peer_id),
                          [this, peer_id](common::CancelToken token) -> common::awaitable<void> {
                            // The destructor clears the peer from paying_ however the task ends
                            // (paid, failed, thrown or cancelled), so a later disconnect can try
                            // again.
                            struct Done {
                              PayoutManager* self;
                              std::string peer_id;
                              ~Done() { self->paying_.erase(peer_id); }
                            } done{this, peer_id};
                            auto pending = do_payout(peer_id, token);
                            co_await std::move(pending);
                          });
}

common::awaitable<vorn::PeerPtr> PayoutManager::do_payout(std::string peer_id, common::CancelToken token) {
  const auto found = tribute_.find(peer_id);
  if (found == tribute_.end()) co_return nullptr;
  // Reports of 100 and 250 bytes in two torrents give a total of 350; add_clamped does the
  // summing.
  std::uint64_t total = 0;
  for (const auto& [infohash, bytes] : found->second) total = bandwidth::add_clamped(total, static_cast<std::uint64_t>(bytes));
  // A peer whose reports are all zero is dropped without a lookup.
  if (total == 0) {
    tribute_.erase(found);
    co_return nullptr;
  }
  logger_->info("Doing direct payout to {} ({} bytes)", vorn::to_hex(peer_id), total);

  std::vector<vorn::PeerPtr> nodes;
  try {
    // The throw goes to the catch below: the error is logged, null comes back and the counts stay.
    if (!lookup_) throw std::runtime_error("no DHT discovery community");
    auto lookup = until_cancelled(executor(), lookup_(peer_id), token);
    nodes = co_await std::move(lookup);
  } catch (const common::Cancelled&) {
    throw;
  } catch (const std::exception& error) {
    logger_->warn("Error while doing DHT lookup for payouts, error {}", error.what());
    co_return nullptr;
  }
  // Whoever answered the lookup, only the key that hashes to the ID is the peer that uploaded
  // to us.
  std::erase_if(nodes, [&](const vorn::PeerPtr& node) { return !node || node->mid() != peer_id; });
  if (nodes.empty()) co_return nullptr;
  // When several nodes have the ID, the first one is paid.
  const auto node = nodes.front();

  try {
    auto payout = until_cancelled(executor(), bandwidth_.do_payout(node, total), token);
    co_await std::move(payout);
  } catch (const common::Cancelled&) {
    throw;
  } catch (const std::exception& error) {
    logger_->error("Error while doing bandwidth payout, error {}", error.what());
    co_return nullptr;
  }
  // The whole entry is erased by key after the waits, so reports for this peer that came in during
  // the payout go with it.
  tribute_.erase(peer_id);
  co_return node;
}

common::awaitable<void> PayoutManager::shutdown() { co_await shutdown_task_manager(); }

}  // namespace corvane
