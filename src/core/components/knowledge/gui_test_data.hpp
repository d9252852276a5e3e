// Knowledge about the GUI test mode's sample torrents, so the tag views can be tried without a
// network.
#pragma once

#include <cstdint>

namespace corvane::metadata {
class MetadataStore;
}

namespace corvane::knowledge {

class KnowledgeDatabase;

// For every torrent of the store: 2 to 6 tags added by two keys, 1 to 3 suggested tags (added
// by a third key, removed by the second), and a title, year, description and language added by
// two keys. Operations are signed by three fresh keys; the same seed gives the same texts.
void generate_gui_test_knowledge(KnowledgeDatabase& knowledge, metadata::MetadataStore& store,
                                 std::uint32_t seed = 5501);

}  // namespace corvane::knowledge
