// The knowledge component: opens "knowledge.db", runs the knowledge community on the overlay
// with the secondary key, and starts the rules processor over the metadata store. A failure
// here leaves the core running without knowledge.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/components/component.hpp"

namespace corvane {

struct MetadataEndpointHooks;
class VornComponent;

namespace knowledge {
class KnowledgeCommunity;
class KnowledgeDatabase;
class KnowledgeRulesProcessor;
}  // namespace knowledge

class KnowledgeComponent : public Component {
 public:
  static constexpr const char* DATABASE_FILE = "knowledge.db";

  KnowledgeComponent();
  ~KnowledgeComponent() override;

  bool should_stop_on_component_error() const override { return false; }

  knowledge::KnowledgeDatabase* knowledge_db() const { return database_.get(); }
  knowledge::KnowledgeCommunity* community() const { return community_.get(); }
  knowledge::KnowledgeRulesProcessor* rules_processor() const { return rules_processor_.get(); }

 protected:
  common::awaitable<void> run() override;
  common::awaitable<void> shutdown() override;

 private:
  VornComponent* overlay_ = nullptr;
  std::unique_ptr<knowledge::KnowledgeDatabase> database_;
  std::shared_ptr<knowledge::KnowledgeCommunity> community_;
  std::unique_ptr<knowledge::KnowledgeRulesProcessor> rules_processor_;
};

// The raw infohashes of the torrents whose shown tags include every one of `tags`, compared
// without case. Runs on the calling thread.
std::vector<std::string> infohashes_with_tags(knowledge::KnowledgeDatabase& database,
                                              const std::vector<std::string>& tags);

// Gives the metadata endpoints the knowledge database: statements of listed torrents, the tag
// filter of searches, and the rules queue (when a processor is given).
void add_knowledge_hooks(MetadataEndpointHooks& hooks, knowledge::KnowledgeDatabase& database,
                         knowledge::KnowledgeRulesProcessor* rules);

}  // namespace corvane
