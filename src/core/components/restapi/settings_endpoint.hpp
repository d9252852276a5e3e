// GET and POST /settings (the whole configuration) and PUT /shutdown.
#pragma once

#include <functional>
#include <memory>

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
  // The last answer and what it was made from: the window polls the settings, and building and
  // writing their JSON was most of the cost of a request.
  struct Answer;
  std::shared_ptr<Answer> last_answer_;
};

class ShutdownEndpoint : public RESTEndpoint {
 public:
  ShutdownEndpoint(common::Executor executor, std::function<void()> shutdown);

 private:
  std::function<void()> shutdown_;
};

}  // namespace corvane
