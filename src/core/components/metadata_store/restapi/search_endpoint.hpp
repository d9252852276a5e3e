// The search group ("/search"): local full-text search over the metadata store, and
// completions of a search text.
#pragma once

#include "core/components/metadata_store/restapi/metadata_endpoint_base.hpp"

namespace corvane {

class SearchEndpoint : public MetadataEndpointBase {
 public:
  SearchEndpoint(common::Executor executor, metadata::MetadataStore& mds, MetadataEndpointHooks hooks = {});

 private:
  common::awaitable<RESTResponse> search(RESTRequest& request);
  common::awaitable<RESTResponse> completions(RESTRequest& request);
};

}  // namespace corvane
