// The knowledge group ("/knowledge"): the user sets the statements of a torrent (each change a
// signed operation of the local user) and reads tag suggestions.
#pragma once

#include "core/components/restapi/rest_endpoint.hpp"

namespace corvane::knowledge {

class KnowledgeDatabase;
class KnowledgeCommunity;

class KnowledgeEndpoint : public RESTEndpoint {
 public:
  // Without a community nothing is signed, so PATCH stores nothing.
  KnowledgeEndpoint(common::Executor executor, KnowledgeDatabase& database, KnowledgeCommunity* community);

 private:
  common::awaitable<RESTResponse> update_knowledge_entries(RESTRequest& request);
  common::awaitable<RESTResponse> get_tag_suggestions(RESTRequest& request);

  KnowledgeDatabase& database_;
  KnowledgeCommunity* community_;
};

}  // namespace corvane::knowledge
