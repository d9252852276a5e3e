/*
 * Builds the endpoint tree and serves it. run mounts the events endpoint at "/events", then each
 * mount's endpoint in order, starts RESTManager, and routes the core exception handler's reports
 * to the events endpoint. shutdown stops the endpoints, detaches the report callback, then stops
 * the server.
 */
#include "core/components/restapi/rest_component.hpp"

#include "core/components/restapi/events_endpoint.hpp"
#include "core/components/restapi/rest_manager.hpp"
#include "core/exception_handler.hpp"

namespace corvane {

RESTComponent::RESTComponent(std::vector<RestMount> mounts, PublicKeyProvider public_key)
    : Component("RESTComponent"), mounts_(std::move(mounts)), public_key_(std::move(public_key)) {}

RESTComponent::~RESTComponent() = default;

common::awaitable<void> RESTComponent::run() {
  co_await Component::run();
  std::string public_key;
  // Without a provider the greeting carries an empty key.
  if (public_key_) public_key = co_await public_key_(*this);

  events_endpoint_ = std::make_shared<EventsEndpoint>(session().executor(), session().notifier(), public_key);
  root_endpoint_ = std::make_shared<RESTEndpoint>(session().executor(), "RootEndpoint");
  root_endpoint_->add_endpoint("/events", events_endpoint_);
  for (auto& mount : mounts_) {
    auto endpoint = co_await mount.create(*this);
    if (!endpoint) {
      logger_->info("{} Skipped", mount.prefix);
      continue;
    }
    root_endpoint_->add_endpoint(mount.prefix, std::move(endpoint));
  }

  rest_manager_ = std::make_unique<RESTManager>(session().loop(), session().config(), root_endpoint_);
  co_await rest_manager_->start();

  auto& handler = CoreExceptionHandler::instance();
  auto events = events_endpoint_;
  // The lambda holds its own shared_ptr, so the endpoint lives as long as the callback does.
  handler.set_report_callback([events](const ReportedError& error) { events->on_corvane_exception(error); });
  // An error reported before the callback was set is delivered now.
  if (auto held = handler.take_unreported_error()) events->on_corvane_exception(*held);
}

common::awaitable<void> RESTComponent::shutdown() {
  co_await Component::shutdown();
  if (root_endpoint_) co_await root_endpoint_->shutdown();
  CoreExceptionHandler::instance().clear_report_callback();
  if (rest_manager_) co_await rest_manager_->stop();
}

}  // namespace corvane
