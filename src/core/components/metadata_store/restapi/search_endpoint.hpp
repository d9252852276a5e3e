// The search group ("/search"): local full-text search over the metadata store, and
// completions of a search text.
#pragma once

#include "core/components/metadata_store/restapi/metadata_endpoint_base.hpp"

namespace corvane {

// The predicate of content items in knowledge statements.
inline constexpr std::int64_t CONTENT_ITEM_PREDICATE = 103;

// Groups search results by the content items among their statements: at most three snippets,
// the biggest by seeders first, each with its first four torrents, followed by the results
// that belong to no snippet.
nlohmann::json build_snippets(const nlohmann::json& results);

class SearchEndpoint : public MetadataEndpointBase {
 public:
  SearchEndpoint(common::Executor executor, metadata::MetadataStore& mds, MetadataEndpointHooks hooks = {});

 private:
  common::awaitable<RESTResponse> search(RESTRequest& request);
  common::awaitable<RESTResponse> completions(RESTRequest& request);
};

}  // namespace corvane
