// The torrent rank and the text helpers of search.
#include <gtest/gtest.h>

#include "core/components/metadata_store/db/search_rank.hpp"

namespace {

using namespace corvane::metadata;

TEST(SearchRank, TitleRank) {
  struct Case {
    const char* query;
    const char* title;
    double rank;
  } cases[] = {
      {"a b", "a b", 1.0},
      {"a b", "b a", 10.0 / 11.0},                     // one word skipped at weight 1
      {"", "anything", 1.0},                           // no query words
      {"a", "", 0.0},                                  // query words, no title words
      {"a", "a b", 10.0 / (10.0 + 1.0 / 11.0)},        // one word left over
      {"x", "a", 10.0 / (10.0 + 10.0 + 1.0 / 11.0)},   // missing word, one left over
      {"Ubuntu Linux", "ubuntu-LINUX", 1.0},           // case and separators do not matter
      {"café", "CAFÉ", 1.0},                           // Unicode lowercase
  };
  for (const auto& c : cases) EXPECT_NEAR(title_rank(c.query, c.title), c.rank, 1e-12) << c.query << " / " << c.title;
}

TEST(SearchRank, SeedersAndFreshness) {
  EXPECT_DOUBLE_EQ(seeders_rank(100, 0), 0.5);
  EXPECT_DOUBLE_EQ(seeders_rank(0, 1000), 0.5);
  EXPECT_DOUBLE_EQ(seeders_rank(0, 0), 0.0);
  EXPECT_DOUBLE_EQ(freshness_rank(30 * 86400.0), 0.5);
  EXPECT_DOUBLE_EQ(freshness_rank(0.0), 1.0);
  EXPECT_DOUBLE_EQ(freshness_rank(-1.0), 0.0);
  EXPECT_DOUBLE_EQ(freshness_rank(std::nullopt), 0.0);
  EXPECT_DOUBLE_EQ(torrent_rank("a b", "a b", 100, 0, 30 * 86400.0), 1.0 * 9.5 / 10 * 9.5 / 10);
}

TEST(SearchText, WordsAndQueries) {
  EXPECT_EQ(unicode_words("Hello, wörld_1 — ÆØÅ!"), (std::vector<std::string>{"Hello", "wörld_1", "ÆØÅ"}));
  EXPECT_EQ(unicode_lower("ÆØÅ Straße"), "æøå straße");
  EXPECT_EQ(to_fts_query("ubuntu  22.04"), "\"ubuntu\" \"22\" \"04\"");
  EXPECT_EQ(to_fts_query(" -- "), std::nullopt);
  EXPECT_EQ(completion_fts_query("ubu"), "\"ubu\"*");
  EXPECT_EQ(completion_fts_query("linux mi"), "\"linux mi\"*");

  const auto query = parse_query("#Linux ubuntu #ab #desktop^x  iso #tag2");
  EXPECT_EQ(query.tags, (std::vector<std::string>{"linux", "tag2"}));
  EXPECT_EQ(query.fts_text, "ubuntu #ab #desktop^x  iso");
  EXPECT_EQ(parse_query("#" + std::string(51, 'a')).tags.size(), 0u);
  EXPECT_EQ(parse_query("#" + std::string(50, 'a')).tags.size(), 1u);
}

TEST(SearchText, CompletionTerms) {
  const std::vector<std::string> titles = {"Ubuntu 22.04 Desktop", "Kubuntu 22.04", "ubuntu-server-22.04",
                                           "Ubuntu 22.04 Desktop"};
  // Matches inside a word ("kubuntu") suggest the same as the others; duplicates are dropped.
  EXPECT_EQ(completion_terms("ubu", titles, 5), (std::vector<std::string>{"ubuntu", "ubuntu-server-22.04"}));
  EXPECT_EQ(completion_terms("ubuntu", titles, 5), (std::vector<std::string>{"ubuntu 22.04", "ubuntu-server-22.04"}));
  // A text ending in a separator keeps its own separator.
  EXPECT_EQ(completion_terms("ubuntu ", titles, 5), (std::vector<std::string>{"ubuntu 22.04", "ubuntu server-22.04"}));
  EXPECT_EQ(completion_terms("ubuntu", titles, 1).size(), 1u);
  EXPECT_TRUE(completion_terms("", titles, 5).empty());
  EXPECT_TRUE(completion_terms("zzz", titles, 5).empty());
}

}  // namespace
