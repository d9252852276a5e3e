// Opens the bandwidth ledger and registers the bandwidth accounting community.
#include "core/components/bandwidth_accounting/bandwidth_accounting_component.hpp"

#include <filesystem>

#include "core/components/bandwidth_accounting/community/bandwidth_accounting_community.hpp"
#include "core/components/bandwidth_accounting/db/database.hpp"
#include "core/components/session.hpp"
#include "core/components/vorn/vorn_component.hpp"
#include "core/config/corvane_config.hpp"

namespace corvane {

namespace fs = std::filesystem;
using bandwidth::BandwidthAccountingCommunity;
using bandwidth::BandwidthDatabase;

BandwidthAccountingComponent::BandwidthAccountingComponent() : Component("BandwidthAccountingComponent") {}

BandwidthAccountingComponent::~BandwidthAccountingComponent() = default;

// Waits for the overlay component first; the ledger and the community take the peer's public key
// and the community settings from it.
common::awaitable<void> BandwidthAccountingComponent::run() {
  co_await Component::run();
  auto* overlay = co_await require_component<VornComponent>();
  // Kept for shutdown, which unloads the community through it.
  overlay_ = overlay;
  const auto& config = session().config();
  const auto& settings = config.bandwidth_accounting;
  // Either the global testnet flag or the component's own selects the test-network ledger.
  const bool testnet = config.general.testnet || settings.testnet;

  const auto database_dir = config.state_dir() / "sqlite";
  fs::create_directories(database_dir);
  // GUI test mode uses its own ledger name and turns syncing off, leaving the real ledgers
  // untouched.
  const auto name = config.gui_test_mode ? std::string("bandwidth_gui_test")
                                         : BandwidthAccountingCommunity::database_name(testnet);
  BandwidthDatabase::Options database_options;
  database_options.disable_sync = config.gui_test_mode;
  database_ = std::make_unique<BandwidthDatabase>(fs::absolute(database_dir / (name + ".db")),
                                                  overlay->peer->public_key_bin(), database_options);

  BandwidthAccountingCommunity::Options options;
  options.testnet = testnet;
  options.query_interval = static_cast<double>(settings.outgoing_query_interval);
  // Negative settings clamp to zero: -5 becomes 0.
  options.max_tx_returned_in_query = static_cast<std::size_t>(std::max<std::int64_t>(0, settings.max_tx_returned_in_query));
  // Passes the "bandwidth_accounting" section of the configuration as JSON, or a null JSON value
  // when that section is absent.
  community_ = std::make_shared<BandwidthAccountingCommunity>(overlay->community_settings(), *database_, options,
                                                              config.to_json().value("bandwidth_accounting", nlohmann::json()));
  overlay->initialise_community_by_default(community_);
  logger_->info("Bandwidth accounting started ({}, ledger {})", testnet ? "test network" : "main network",
                (database_dir / (name + ".db")).string());
}

common::awaitable<void> BandwidthAccountingComponent::shutdown() {
  co_await Component::shutdown();
  // Unloaded through the overlay while its vorn exists, otherwise directly unless already
  // unloaded; the community is released before the database it was given shuts down.
  if (community_) {
    if (overlay_ && overlay_->vorn) {
      co_await overlay_->unload_community(community_.get());
    } else if (!community_->is_unloaded()) {
      co_await community_->unload();
    }
    community_.reset();
  }
  if (database_) database_->shutdown();
  database_.reset();
}

}  // namespace corvane
