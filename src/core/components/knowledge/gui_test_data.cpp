// GUI test mode knowledge.
#include "core/components/knowledge/gui_test_data.hpp"

#include <array>

#include "core/components/knowledge/community/knowledge_payloads.hpp"
#include "core/components/knowledge/db/knowledge_db.hpp"
#include "core/components/metadata_store/db/store.hpp"
#include "core/components/metadata_store/gui_test_data.hpp"
#include "vorn/crypto/keys.hpp"

namespace corvane::knowledge {
namespace {

// These are the codes the LANGUAGE fact picks from, by an index drawn from 0 to size-1.
constexpr std::array<const char*, 6> LANGUAGES = {"en", "nl", "de", "fr", "es", "ru"};

class Writer {
 public:
  explicit Writer(KnowledgeDatabase& knowledge) : knowledge_(knowledge) {}

  // Signs and stores one operation on a torrent subject; operation defaults to ADD, so callers
  // pass REMOVE explicitly.
  void add(const vorn::PrivateKey& key, const std::string& subject, std::int64_t predicate, const std::string& object,
           std::int64_t operation = ADD) {
    StatementOperation record{TORRENT, subject, predicate, object, operation, 0, key.pub().key_to_bin()};
    // The clock must be one past the stored clock for this record, and it is set before
    // pack_operation, so the signature covers the final clock value rather than 0.
    record.clock = knowledge_.get_clock(record) + 1;
    knowledge_.add_operation(record, key.signature(pack_operation(record)));
  }

 private:
  KnowledgeDatabase& knowledge_;
};

}  // namespace

// The same seed gives the same words, but the three keys are new on every call, so creators differ
// between runs.
void generate_gui_test_knowledge(KnowledgeDatabase& knowledge, metadata::MetadataStore& store, std::uint32_t seed) {
  metadata::FakeWords words(seed);
  // Draws from the FakeWords generator itself, so counts and words come from one seeded sequence
  // and stay reproducible.
  auto uniform = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(words.random()); };
  const std::array<vorn::PrivateKey, 3> keys = {vorn::PrivateKey::generate(), vorn::PrivateKey::generate(),
                                                vorn::PrivateKey::generate()};
  metadata::EntriesQuery query;
  query.metadata_type = std::vector<std::int64_t>{metadata::REGULAR_TORRENT};
  // Ascending rowid order fixes which torrent gets which draws, so a seed maps to the same texts
  // per torrent.
  query.sort_by = "rowid";
  query.sort_desc = false;
  const auto torrents = store.get_entries(query);

  Writer writer(knowledge);
  // A single write transaction covers the operations of every torrent and is committed only at the
  // end.
  db::Transaction transaction(knowledge.database(), db::TransactionMode::Write);
  for (const auto& torrent : torrents) {
    const auto subject = metadata::to_hex(torrent.infohash);
    for (int i = uniform(2, 6); i > 0; --i) {
      const auto tag = words.word();
      writer.add(keys[0], subject, TAG, tag);
      writer.add(keys[1], subject, TAG, tag);
    }
    // Key 2 adds each of these tags and key 1 then removes it.
    for (int i = uniform(1, 3); i > 0; --i) {
      const auto tag = words.word();
      writer.add(keys[2], subject, TAG, tag);
      writer.add(keys[1], subject, TAG, tag, REMOVE);
    }
    // Brace initialisation evaluates its elements left to right, so the four random draws happen
    // in a fixed order for a given seed.
    const std::array<std::pair<std::int64_t, std::string>, 4> facts = {{
        {TITLE, words.sentence(3)},
        {DATE, std::to_string(uniform(1990, 2040))},
        {DESCRIPTION, words.sentence(4)},
        {LANGUAGE, LANGUAGES[static_cast<std::size_t>(uniform(0, static_cast<int>(LANGUAGES.size()) - 1))]},
    }};
    for (const auto& [predicate, object] : facts) {
      writer.add(keys[0], subject, predicate, object);
      writer.add(keys[1], subject, predicate, object);
    }
  }
  transaction.commit();
}

}  // namespace corvane::knowledge
