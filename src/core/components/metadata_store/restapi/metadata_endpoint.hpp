// The metadata group ("/metadata"): read, change and delete entries by key and id, and ask
// for a fresh health check of a torrent.
#pragma once

#include "core/components/metadata_store/restapi/metadata_endpoint_base.hpp"

namespace corvane {

class MetadataEndpoint : public MetadataEndpointBase {
 public:
  MetadataEndpoint(common::Executor executor, metadata::MetadataStore& mds, MetadataEndpointHooks hooks = {});

  // The attributes a request may change; any other name is refused.
  static bool is_changeable_attribute(const std::string& name);

 private:
  common::awaitable<RESTResponse> update_channel_entries(RESTRequest& request);
  common::awaitable<RESTResponse> delete_channel_entries(RESTRequest& request);
  common::awaitable<RESTResponse> update_channel_entry(RESTRequest& request);
  common::awaitable<RESTResponse> get_channel_entries(RESTRequest& request);
  common::awaitable<RESTResponse> get_torrent_health(RESTRequest& request);

  // Applies one change; the entry dictionary after it, or the error answer.
  RESTResponse update_entry(const std::string& public_key, std::int64_t id, const nlohmann::json& changes);
};

}  // namespace corvane
