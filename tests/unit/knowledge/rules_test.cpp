// The knowledge rules on titles, the queue fed by new torrent entries of a real metadata store,
// and the batch over entries that were stored before.
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "common/logging.hpp"
#include "core/components/knowledge/db/validation.hpp"
#include "core/components/knowledge/rules/rules.hpp"
#include "knowledge_fixture.hpp"

namespace {

using namespace corvane::knowledge;
using Set = std::set<std::string>;
namespace metadata = corvane::metadata;

TEST(KnowledgeRules, TitlesGiveTagsAndContentItems) {
  struct Case {
    std::string title;
    Set tags;
    Set items;
  };
  const std::vector<Case> cases = {
      {"Some.Movie.2023.[1080p x265](Web).mkv", {"1080p", "x265", "web", "mkv"}, {}},
      {"ubuntu-22.04.1-desktop-amd64.iso", {"iso"}, {"ubuntu 22.04"}},
      {"Debian_12 netinst", {}, {"debian 12"}},
      {"linux mint 21.2 cinnamon.iso", {"iso"}, {"linux mint 21.2"}},
      {"UBUNTU 9.10 [Old, Release|Archive]", {"old", "release", "archive"}, {"ubuntu 9.10"}},
      // A one-character word and a 51-character word are no tags; nor is a 2-character ending.
      {"[a] (" + std::string(51, 'w') + ") notes.md", {}, {}},
      // Words are split at every kind of white space, also outside ASCII.
      {"[alpha\u3000beta]", {"alpha", "beta"}, {}},
      {"Плёнка [Документальный].avi", {"документальный", "avi"}, {}},
      {"no knowledge here", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_tags(c.title), c.tags) << c.title;
    EXPECT_EQ(extract_content_items(c.title), c.items) << c.title;
  }
}

TEST(KnowledgeRules, LongTitlesAreCutBeforeAnyExpressionRuns) {
  // The extension lies beyond the cut; brackets before it still count.
  const std::string title = "[early] " + std::string(MAX_TITLE_BYTES, 'x') + " [late].mkv";
  EXPECT_EQ(extract_tags(title), Set{"early"});
  // A cut never splits a character: the two bytes of "é" would straddle the limit.
  const std::string wide = "[" + std::string(MAX_TITLE_BYTES - 2, 'y') + "é]";
  EXPECT_EQ(cap_utf8(wide, MAX_TITLE_BYTES), wide.substr(0, MAX_TITLE_BYTES - 1));
  EXPECT_TRUE(extract_tags(wide).empty());
}

class RulesProcessorTest : public knowledge_testing::KnowledgeFixture {
 protected:
  std::vector<std::string> objects(const metadata::ChannelNode& node, std::int64_t predicate) {
    return knowledge->get_objects(TORRENT, metadata::to_hex(node.infohash), predicate);
  }
};

TEST_F(RulesProcessorTest, NewTorrentEntriesAreQueuedAndWorkedOffAHundredAtATime) {
  auto rules = processor();
  rules->start();
  const auto ubuntu = torrent("ubuntu-22.04.1-desktop-amd64.iso");
  EXPECT_EQ(ubuntu.tag_processor_version, KnowledgeRulesProcessor::version);
  for (int i = 0; i < 150; ++i) torrent("filler " + std::to_string(i) + ".txt");
  EXPECT_EQ(rules->queue_size(), 151u);
  EXPECT_EQ(rules->process_queue(), 100u);
  EXPECT_EQ(rules->queue_size(), 51u);
  EXPECT_EQ(objects(ubuntu, CONTENT_ITEM), std::vector<std::string>{"ubuntu 22.04"});
  EXPECT_EQ(objects(ubuntu, TAG), std::vector<std::string>{"iso"});
  EXPECT_EQ(rules->process_queue(), 51u);
  EXPECT_EQ(rules->process_queue(), 0u);
  testing_support::run_to_completion(loop, rules->shutdown());
  // After the shutdown new entries are not queued any more.
  torrent("late.iso");
  EXPECT_EQ(rules->queue_size(), 0u);
}

TEST_F(RulesProcessorTest, AFullQueueDropsTitlesWithOneWarning) {
  auto rules = processor();
  std::ostringstream captured;
  auto logger = common::get_logger("KnowledgeRulesProcessor");
  logger->sinks().push_back(std::make_shared<spdlog::sinks::ostream_sink_mt>(captured));
  for (std::size_t i = 0; i < KnowledgeRulesProcessor::QUEUE_CAPACITY; ++i)
    rules->put_entity_to_the_queue(std::string(20, 'x'), "title " + std::to_string(i));
  rules->put_entity_to_the_queue(std::string(20, 'y'), "dropped");
  rules->put_entity_to_the_queue(std::string(20, 'z'), "dropped too");
  rules->put_entity_to_the_queue(std::nullopt, "no infohash");
  rules->put_entity_to_the_queue(std::string(20, 'z'), std::nullopt);
  logger->sinks().pop_back();
  EXPECT_EQ(rules->queue_size(), KnowledgeRulesProcessor::QUEUE_CAPACITY);
  const auto text = captured.str();
  const auto first = text.find("Queue is full");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(text.find("Queue is full", first + 1), std::string::npos);
}

TEST_F(RulesProcessorTest, TheBatchWorksOffStoredEntriesFromItsSavedPosition) {
  // Entries stored while no processor listened.
  std::vector<metadata::ChannelNode> stored;
  for (int i = 0; i < 1500; ++i) stored.push_back(torrent("stored " + std::to_string(i) + " [batch].mkv"));
  auto rules = processor();
  EXPECT_EQ(rules->process_batch(), KnowledgeRulesProcessor::BATCH_SIZE);
  EXPECT_EQ(objects(stored.front(), TAG), (std::vector<std::string>{"batch", "mkv"}));
  EXPECT_TRUE(objects(stored.back(), TAG).empty());
  EXPECT_EQ(knowledge->get_misc(KnowledgeRulesProcessor::LAST_PROCESSED_ROWID),
            std::to_string(stored[KnowledgeRulesProcessor::BATCH_SIZE - 1].rowid));

  // A new processor (the next start) goes on where the last one stopped.
  rules = processor();
  EXPECT_EQ(rules->process_batch(), 500u);
  EXPECT_EQ(objects(stored.back(), TAG), (std::vector<std::string>{"batch", "mkv"}));
  EXPECT_EQ(rules->process_batch(), 0u);
  EXPECT_EQ(processor(false)->process_batch(), 0u);
}

TEST_F(RulesProcessorTest, TheQueueTaskRunsOnItsOwn) {
  auto rules = processor(false);
  rules->start();
  const auto node = torrent("[task] run.avi");
  const bool done = testing_support::run_until(loop, [&] { return !objects(node, TAG).empty(); },
                                               std::chrono::seconds(10));
  EXPECT_TRUE(done);
  EXPECT_EQ(objects(node, TAG), (std::vector<std::string>{"avi", "task"}));
  testing_support::run_to_completion(loop, rules->shutdown());
}

}  // namespace
