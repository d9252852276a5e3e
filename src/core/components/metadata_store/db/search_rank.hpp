// Ranking and text helpers of local search: the torrent rank used to order full-text results,
// Unicode word splitting, search-text parsing and completion suggestions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::metadata {

// Unicode lowercase of UTF-8 text (invalid bytes are kept as they are).
std::string unicode_lower(std::string_view text);
// Runs of Unicode letters, digits and underscore, in order.
std::vector<std::string> unicode_words(std::string_view text);
// The code points of well-formed UTF-8 text; nothing for any invalid byte.
std::optional<std::u32string> utf8_code_points(std::string_view text);
// Unicode white space.
bool is_unicode_space(char32_t code);

// How well `title` matches the words of `query`, in [0, 1]: words found out of order or
// missing cost, words left over cost a little.
double title_rank(std::string_view query, std::string_view title);
// The same with the query already split by rank_words (a search ranks many titles against one
// query).
double title_rank(const std::vector<std::string>& query_words, std::string_view title);
// The lowercased words of a text, as ranking compares them.
std::vector<std::string> rank_words(std::string_view text);
// s / (100 + s) with s = seeders + 0.1 × leechers.
double seeders_rank(double seeders, double leechers);
// 1 / (1 + days / 30); 0 when the age is unknown or negative.
double freshness_rank(std::optional<double> age_seconds);
// title rank × (seeders rank + 9) / 10 × (freshness rank + 9) / 10.
double torrent_rank(std::string_view query, std::string_view title, double seeders, double leechers,
                    std::optional<double> age_seconds);
double torrent_rank(const std::vector<std::string>& query_words, std::string_view title, double seeders,
                    double leechers, std::optional<double> age_seconds);

// A search text split into tags ("#tag", 3 to 50 characters) and the rest for full-text search.
struct Query {
  std::string original_query;
  std::vector<std::string> tags;  // lowercased, without "#"
  std::string fts_text;
};
Query parse_query(std::string_view text);
// The words of `text`, each in double quotes, joined by spaces; nothing for no words.
std::optional<std::string> to_fts_query(std::string_view text);

// The prefix phrase query of completion ("w1 w2"*), or nothing when `text` has no words.
std::optional<std::string> completion_fts_query(std::string_view text);
// Suggestions for `text` from candidate titles in order: each lowercased title is searched for
// the text's words and a continuation; unique, at most `max_terms`.
std::vector<std::string> completion_terms(std::string_view text, const std::vector<std::string>& titles,
                                          std::size_t max_terms);

}  // namespace corvane::metadata
