// Base of the program's own communities: the kit's community plus its settings section.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "vorn/community/community.hpp"

namespace corvane {

class CorvaneCommunity : public vorn::Community {
 public:
  // `settings` is the community's settings section as JSON (null when it has none).
  CorvaneCommunity(std::string community_id, std::string name, vorn::CommunitySettings kit_settings,
                   nlohmann::json settings = nullptr, std::uint8_t version = vorn::Community::DEFAULT_VERSION);

  const nlohmann::json& settings() const { return settings_; }

 private:
  nlohmann::json settings_;
};

}  // namespace corvane
