// GET and POST /settings (the whole configuration) and PUT /shutdown.
#pragma once

#include <functional>

#include "core/components/restapi/rest_endpoint.hpp"

namespace corvane {

class CorvaneConfig;

class SettingsEndpoint : public RESTEndpoint {
 public:
  // `on_rate_limits_changed` runs after a change of the engine's rate limits.
  SettingsEndpoint(common::Executor executor, CorvaneConfig& config, std::function<void()> on_rate_limits_changed = {});

 private:
  common::awaitable<RESTResponse> get_settings(RESTRequest& request);
  common::awaitable<RESTResponse> update_settings(RESTRequest& request);

  CorvaneConfig& config_;
  std::function<void()> on_rate_limits_changed_;
};

class ShutdownEndpoint : public RESTEndpoint {
 public:
  ShutdownEndpoint(common::Executor executor, std::function<void()> shutdown);

 private:
  std::function<void()> shutdown_;
};

}  // namespace corvane
