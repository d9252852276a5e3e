// Wires the payout manager to the engine's peer notifications.
#include "core/components/payout/payout_component.hpp"

#include "core/components/bandwidth_accounting/bandwidth_accounting_component.hpp"
#include "core/components/payout/payout_manager.hpp"
#include "core/components/session.hpp"
#include "core/components/vorn/vorn_component.hpp"
#include "core/notification_topics.hpp"
#include "core/notifier.hpp"
#include "vorn/discovery/dht_community.hpp"

namespace corvane {

namespace {

// The lookup keeps the community alive while it runs.
common::awaitable<std::vector<vorn::PeerPtr>> connect_peer(std::shared_ptr<vorn::DHTDiscoveryCommunity> dht,
                                                          std::string member_id) {
  // The shared_ptr is a by-value coroutine parameter, so it lives in this frame until the awaited
  // lookup ends, even after the lambda that made the call is gone.
  auto found = dht->connect_peer(std::move(member_id));
  co_return co_await std::move(found);
}

}  // namespace

PayoutComponent::PayoutComponent() : Component("PayoutComponent") {}

PayoutComponent::~PayoutComponent() = default;

common::awaitable<void> PayoutComponent::run() {
  co_await Component::run();
  // Both components must be ready first; a missing bandwidth community ends the start with an
  // exception before any manager is made, so payout_manager() stays null.
  auto* overlay = co_await require_component<VornComponent>();
  auto* bandwidth = co_await require_component<BandwidthAccountingComponent>();
  if (!bandwidth->community()) throw std::runtime_error("The bandwidth accounting community is not running");
  PayoutManager::PeerLookup lookup;
  // Each call of the lambda hands connect_peer its own copy of the shared_ptr; without a DHT
  // community the lookup stays empty.
  if (auto dht = overlay->dht_discovery_community)
    lookup = [dht](std::string member_id) { return connect_peer(dht, std::move(member_id)); };
  // The manager is made before the observers are added, because both callbacks use manager_
  // without a null check.
  manager_ = std::make_unique<PayoutManager>(session().executor(), *bandwidth->community(), std::move(lookup));
  auto& notifier = session().notifier();
  // Observers are keyed by `this`, which lets shutdown remove exactly these two.
  notifier.add_observer<topics::PeerDisconnected>(
      this, [this](const topics::PeerDisconnected& event) { manager_->on_peer_disconnected(event.peer_id); });
  notifier.add_observer<topics::CorvaneTorrentPeerUpdate>(this, [this](const topics::CorvaneTorrentPeerUpdate& event) {
    manager_->update_peer(event.peer_id, event.infohash, event.balance);
  });
}

common::awaitable<void> PayoutComponent::shutdown() {
  co_await Component::shutdown();
  // Removing the observers before the manager's shutdown stops new reports and payouts from
  // arriving while its tasks end.
  session().notifier().remove_observer<topics::PeerDisconnected>(this);
  session().notifier().remove_observer<topics::CorvaneTorrentPeerUpdate>(this);
  if (manager_) co_await manager_->shutdown();
}

}  // namespace corvane
