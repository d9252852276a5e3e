// The window's upgrade step before it starts the core: fork the state directory of the
// previous release when this release runs for the first time, then convert the copy in place.
#pragma once

#include <functional>
#include <string>

#include "core/upgrade/version_history.hpp"

namespace corvane::upgrade {

struct StateDirUpgradeOptions {
  // True when the user asked to stop; read by the long steps.
  std::function<bool()> interrupt_upgrade_event;
  std::function<void(const std::string&)> status_update;
};

// Forks (raising NoDiskSpaceAvailableError before anything is copied), saves the history, loads
// the copy's configuration and keys and runs the upgrader on it. Does nothing more when the
// running release has no state directory. A database found corrupted is raised at the end.
void upgrade_state_directory(VersionHistory& history, const StateDirUpgradeOptions& options = {});

}  // namespace corvane::upgrade
