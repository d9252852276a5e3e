// The knowledge rules at scale.
// Usage: knowledge_fill --rules <scratch directory> [titles, default 100000]
//          times the rules alone and the rules processor with its database (queue runs of 100
//          titles, each in one transaction), in titles per second;
//        knowledge_fill --tags <knowledge.db> <tag[,tag...]>...
//          times the lookup of the torrents that carry each set of tags;
//        knowledge_fill --fill <metadata.db> <knowledge.db>
//          works off every torrent of a metadata database through the processor's batch and
//          adds user tags ("favourite" on one torrent in a thousand, "classic" on one in three
//          thousand), signed, as peers would send them.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/components/knowledge/community/knowledge_payloads.hpp"
#include "core/components/knowledge/db/knowledge_db.hpp"
#include "core/components/knowledge/knowledge_component.hpp"
#include "core/components/knowledge/rules/knowledge_rules_processor.hpp"
#include "core/components/knowledge/rules/rules.hpp"
#include "core/components/metadata_store/db/store.hpp"
#include "titles.hpp"
#include "vorn/crypto/keys.hpp"

namespace {

using namespace corvane::knowledge;
namespace metadata = corvane::metadata;
using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so a system clock change during a run cannot skew the printed
// rates.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Titles as the rules meet them: a third of them end in a file extension.
std::vector<std::string> make_titles(std::size_t count) {
  bench::Titles titles(20261216);
  static const std::vector<std::string> extensions = {".mkv", ".avi", ".iso", ".epub", ".flac", ".mp4"};
  std::vector<std::string> made;
  for (std::size_t i = 0; i < count; ++i) {
    auto title = titles.title();
    // Indices 0, 3, 6 and so on get an extension, so for the default 100000 titles that is 33334
    // of them, each extension picked from the same Titles object that made the title.
    if (i % 3 == 0) title += extensions[titles.pick_index(extensions.size())];
    made.push_back(std::move(title));
  }
  return made;
}

// Times the same titles twice: first the two rule functions called directly, then through a rules
// processor writing to a new knowledge.db inside `directory`. Both rates divide titles by wall
// seconds.
int time_rules(const std::filesystem::path& directory, std::size_t count) {
  std::filesystem::create_directories(directory);
  const auto titles = make_titles(count);
  std::size_t results = 0;
  auto started = Clock::now();
  // The result sizes are summed and printed, so the calls' output is used.
  for (const auto& title : titles) results += extract_tags(title).size() + extract_content_items(title).size();
  double took = seconds_since(started);
  std::printf("rules alone: %zu titles in %.2f s, %.0f titles/s (%zu results)\n", titles.size(), took,
              static_cast<double>(titles.size()) / took, results);

  const auto path = std::filesystem::absolute(directory / "knowledge.db");
  // Any knowledge.db from an earlier run is removed first, so the processor starts on an empty
  // database.
  std::filesystem::remove(path);
  KnowledgeDatabase database(path);
  // The loop is never run in this function; it only supplies the executor the processor's options
  // need.
  boost::asio::io_context loop;
  KnowledgeRulesProcessor::Options options;
  options.knowledge = &database;
  options.executor = loop.get_executor();
  KnowledgeRulesProcessor processor(options);
  started = Clock::now();
  std::size_t processed = 0;
  for (std::size_t i = 0; i < titles.size(); ++i) {
    processor.put_entity_to_the_queue(metadata::random_infohash(), titles[i]);
    // The queue is drained when it reaches QUEUE_CAPACITY, and after the last title so a final
    // partial queue is not left behind. Draining calls process_queue until it returns zero, so
    // `processed` counts what the processor reports rather than what was queued.
    if (processor.queue_size() == KnowledgeRulesProcessor::QUEUE_CAPACITY || i + 1 == titles.size())
      while (const auto done = processor.process_queue()) processed += done;
  }
  took = seconds_since(started);
  std::printf("rules processor (queue runs of %zu, file database): %zu titles in %.2f s, %.0f titles/s\n",
              KnowledgeRulesProcessor::QUEUE_BATCH_SIZE, processed, took, static_cast<double>(processed) / took);
  return 0;
}

// Opens an existing metadata database with a freshly generated key and no table check. It works
// off its torrents through the processor's batch, then writes signed tag operations into the
// knowledge database.
int fill(const std::filesystem::path& metadata_path, const std::filesystem::path& knowledge_path) {
  metadata::MetadataStore::Options store_options;
  store_options.db_path = std::filesystem::absolute(metadata_path);
  store_options.my_key = metadata::SodiumMetadataKey::generate();
  store_options.check_tables = false;
  metadata::MetadataStore store(store_options);
  KnowledgeDatabase database(std::filesystem::absolute(knowledge_path));
  boost::asio::io_context loop;
  KnowledgeRulesProcessor::Options options;
  options.knowledge = &database;
  options.mds = &store;
  options.executor = loop.get_executor();
  KnowledgeRulesProcessor processor(options);

  auto started = Clock::now();
  std::size_t processed = 0;
  while (const auto done = processor.process_batch()) processed += done;
  double took = seconds_since(started);
  std::printf("batch over the stored torrents: %zu titles in %.1f s, %.0f titles/s\n", processed, took,
              static_cast<double>(processed) / took);

  // User tags of other peers, signed.
  const auto key = vorn::PrivateKey::generate();
  metadata::EntriesQuery query;
  query.metadata_type = std::vector<std::int64_t>{metadata::REGULAR_TORRENT};
  // Ascending rowid order fixes which torrents fall on each thousandth and three-thousandth
  // position for a given database.
  query.sort_by = "rowid";
  query.sort_desc = false;
  started = Clock::now();
  std::size_t tagged = 0;
  // All tag writes share one write transaction, committed once after the loop.
  corvane::db::Transaction transaction(database.database(), corvane::db::TransactionMode::Write);
  std::size_t index = 0;
  for (const auto& entry : store.get_entries(query)) {
    ++index;
    // Position 3000 matches both rules and gets both tags. For 30000 torrents that is 30
    // "favourite" and 10 "classic", 40 in all.
    for (const auto& [every, tag] : {std::pair<std::size_t, const char*>{1000, "favourite"}, {3000, "classic"}}) {
      if (index % every != 0) continue;
      const StatementOperation record{TORRENT, metadata::to_hex(entry.infohash), TAG, tag, ADD, 1,
                                      key.pub().key_to_bin()};
      // The signature is made over pack_operation of the very record being added, so the two agree
      // field for field.
      database.add_operation(record, key.signature(pack_operation(record)));
      ++tagged;
    }
  }
  transaction.commit();
  std::printf("signed user tags: %zu in %.1f s\n", tagged, seconds_since(started));
  return 0;
}

int time_tags(const std::filesystem::path& path, const std::vector<std::string>& sets) {
  KnowledgeDatabase database(std::filesystem::absolute(path));
  for (const auto& set : sets) {
    std::vector<std::string> tags;
    // Splits on commas. For "a,b", "a" is pushed and start becomes 2; the next find gives npos,
    // clamped to 3, so "b" is pushed and start becomes 4, which ends the loop. The `<=` means a
    // trailing comma or an empty argument yields an empty tag.
    for (std::size_t start = 0; start <= set.size();) {
      const auto comma = std::min(set.find(',', start), set.size());
      tags.push_back(set.substr(start, comma - start));
      start = comma + 1;
    }
    // The first lookup only warms caches; its count is overwritten by the timed runs.
    std::size_t found = corvane::infohashes_with_tags(database, tags).size();  // warm the cache
    std::vector<double> times;
    for (int i = 0; i < 20; ++i) {
      const auto start = Clock::now();
      found = corvane::infohashes_with_tags(database, tags).size();
      times.push_back(seconds_since(start) * 1000);
    }
    std::sort(times.begin(), times.end());
    // With 20 sorted samples, index 10 (the eleventh smallest) serves as the median and back() is
    // the slowest.
    std::printf("%-24s %7zu torrents: median %.1f ms, slowest %.1f ms\n", set.c_str(), found, times[10], times.back());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // A non-numeric title count makes std::stoul throw. The --fill mode needs exactly two paths,
  // --tags at least one set, and anything else prints usage and exits with 2.
  if (args.size() >= 2 && args[0] == "--rules") return time_rules(args[1], args.size() > 2 ? std::stoul(args[2]) : 100000);
  if (args.size() == 3 && args[0] == "--fill") return fill(args[1], args[2]);
  if (args.size() >= 3 && args[0] == "--tags") return time_tags(args[1], std::vector<std::string>(args.begin() + 2, args.end()));
  std::fprintf(stderr, "usage: %s --rules <directory> [titles] | --fill <metadata.db> <knowledge.db> | --tags <knowledge.db> <tag[,tag...]>...\n", argv[0]);
  return 2;
}
