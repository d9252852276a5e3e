// The remote search group ("/remote_query"): starts a search across peers, whose results arrive
// as "remote_query_results" events, and lists which peers hold which channels.
#pragma once

#include "core/components/metadata_store/restapi/metadata_endpoint_base.hpp"

namespace corvane {

class VediDavuvodCommunity;

class RemoteQueryEndpoint : public MetadataEndpointBase {
 public:
  RemoteQueryEndpoint(common::Executor executor, metadata::MetadataStore& mds, VediDavuvodCommunity& community);

  // The query that goes to peers: the listing parameters plus channel_pk and origin_id.
  // Throws std::invalid_argument on a value that cannot be parsed.
  static nlohmann::json remote_query_from_request(const RESTRequest& request);

 private:
  common::awaitable<RESTResponse> create_remote_search_request(RESTRequest& request);
  common::awaitable<RESTResponse> get_channels_peers(RESTRequest& request);

  VediDavuvodCommunity& community_;
};

}  // namespace corvane
