// The REST API component: assembles the endpoint tree from the running components and
// serves it on 127.0.0.1.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/components/component.hpp"
#include "core/components/restapi/rest_endpoint.hpp"

namespace corvane {

class RESTComponent;
class RESTManager;
class EventsEndpoint;

// One endpoint family of the URL space. `create` obtains the components the family needs
// through the REST component (so the REST server stops before them) and returns nullptr when
// one is absent: the family is then skipped.
struct RestMount {
  std::string prefix;  // "/downloads"
  std::function<common::awaitable<std::shared_ptr<RESTEndpoint>>(RESTComponent&)> create;
};

class RESTComponent : public Component {
 public:
  // Gives the primary public key in hexadecimal ("" without a key component).
  using PublicKeyProvider = std::function<common::awaitable<std::string>(RESTComponent&)>;

  // `mounts` in the order of the URL-space table; "/events" is built in and comes first.
  explicit RESTComponent(std::vector<RestMount> mounts = {}, PublicKeyProvider public_key = {});
  ~RESTComponent() override;

  RESTManager* rest_manager() const { return rest_manager_.get(); }
  std::shared_ptr<RESTEndpoint> root_endpoint() const { return root_endpoint_; }
  EventsEndpoint* events_endpoint() const { return events_endpoint_.get(); }

 protected:
  common::awaitable<void> run() override;
  common::awaitable<void> shutdown() override;

 private:
  std::vector<RestMount> mounts_;
  PublicKeyProvider public_key_;
  std::unique_ptr<RESTManager> rest_manager_;
  std::shared_ptr<RESTEndpoint> root_endpoint_;
  std::shared_ptr<EventsEndpoint> events_endpoint_;
};

}  // namespace corvane
