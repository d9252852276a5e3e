// CorvaneCommunity.
#include "core/components/vorn/corvane_community.hpp"

namespace corvane {

CorvaneCommunity::CorvaneCommunity(std::string community_id, std::string name, vorn::CommunitySettings kit_settings,
                                   nlohmann::json settings, std::uint8_t version)
    : vorn::Community(std::move(community_id), std::move(name), std::move(kit_settings), version),
      settings_(std::move(settings)) {
  // Logs the settings section once at construction; a community built without one logs "null".
  logger_->info("Init. Settings: {}.", settings_.dump());
}

}  // namespace corvane
