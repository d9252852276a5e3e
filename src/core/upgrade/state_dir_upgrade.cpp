/*
 * Prepares and starts one run of CorvaneUpgrader on the running release's state directory. It
 * forks the previous release's directory if needed, saves the version history, and stops if no
 * state directory exists. It then loads the configuration, resetting it on error, and picks the
 * primary key file by the testnet setting. Keys are loaded or created, and the interrupt and
 * status callbacks are passed through.
 */
#include "core/upgrade/state_dir_upgrade.hpp"

#include "common/logging.hpp"
#include "core/components/key/key_component.hpp"
#include "core/config/corvane_config.hpp"
#include "core/upgrade/upgrader.hpp"

namespace corvane::upgrade {

void upgrade_state_directory(VersionHistory& history, const StateDirUpgradeOptions& options) {
  const auto logger = common::get_logger("StateDirUpgrade");
  logger->info("Upgrade state dir for {}", history.code_version().version());
  // Non-null only when a copy was made here; it is used only for the log decision below.
  const auto* source = history.fork_state_directory_if_necessary();
  history.save_if_necessary();
  const auto& state_dir = history.code_version().directory();
  if (!history.code_version().state_exists()) {
    logger->info("State dir does not exist. Exit upgrade procedure.");
    return;
  }
  const auto config = CorvaneConfig::load(state_dir, {}, /*reset_config_on_error=*/true);
  const auto& keys = config.wickmere;
  const auto primary_name = config.general.testnet ? keys.testnet_keypair_filename : keys.ec_keypair_filename;
  CorvaneUpgrader::Options upgrader_options;
  upgrader_options.state_dir = state_dir;
  upgrader_options.channels_dir = config.get_path_as_absolute(config.chant.channels_dir);
  upgrader_options.primary_key =
      KeyComponent::load_or_create(state_dir / primary_name, state_dir / keys.ec_keypair_pubfilename);
  upgrader_options.secondary_key = KeyComponent::load_or_create(state_dir / keys.secondary_key_filename);
  upgrader_options.interrupt_upgrade_event = options.interrupt_upgrade_event;
  upgrader_options.status_update = options.status_update;
  // Old logs go only from a directory that was just copied from an older release.
  upgrader_options.remove_logs = source != nullptr;
  CorvaneUpgrader(std::move(upgrader_options)).run();
}

}  // namespace corvane::upgrade
