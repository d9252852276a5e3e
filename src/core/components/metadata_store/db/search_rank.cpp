// Torrent rank, Unicode words, query parsing and completions.
#include "core/components/metadata_store/db/search_rank.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <locale>
#include <set>

namespace corvane::metadata {
namespace {

// Character classes and case mapping from the C.UTF-8 locale, which carries the Unicode tables.
const std::ctype<wchar_t>* wide_ctype() {
  // Tries the Unicode-aware locales in turn. A static local whose constructor throws stays
  // uninitialised, so the next name gets its own try. The classic locale's facet is used when none
  // of them can be built.
  static const std::ctype<wchar_t>* facet = []() -> const std::ctype<wchar_t>* {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
      try {
        static const std::locale locale(name);
        return &std::use_facet<std::ctype<wchar_t>>(locale);
      } catch (const std::runtime_error&) {
      }
    }
    return &std::use_facet<std::ctype<wchar_t>>(std::locale::classic());
  }();
  return facet;
}

// Decodes one UTF-8 character at `i`; an invalid byte decodes as itself with length 1 and
// `valid` false.
char32_t decode(std::string_view text, std::size_t i, std::size_t& length, bool& valid) {
  // The lead byte's high bits give the sequence length. For example, C3 A9 has one extra byte:
  // code starts as 03 and becomes (03 << 6) | 29 = E9.
  const auto c = static_cast<unsigned char>(text[i]);
  valid = true;
  if (c < 0x80) {
    length = 1;
    return c;
  }
  int extra = 0;
  char32_t code = 0;
  if ((c & 0xe0) == 0xc0) {
    extra = 1;
    code = c & 0x1f;
  } else if ((c & 0xf0) == 0xe0) {
    extra = 2;
    code = c & 0x0f;
  } else if ((c & 0xf8) == 0xf0) {
    extra = 3;
    code = c & 0x07;
  } else {
    valid = false;
    length = 1;
    return c;
  }
  // A sequence that runs past the end of the text, or a byte that is not a continuation byte,
  // marks only the lead byte invalid, so scanning resumes at the very next byte.
  if (i + static_cast<std::size_t>(extra) >= text.size()) {
    valid = false;
    length = 1;
    return c;
  }
  for (int k = 1; k <= extra; ++k) {
    const auto next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
    if ((next & 0xc0) != 0x80) {
      valid = false;
      length = 1;
      return c;
    }
    code = (code << 6) | (next & 0x3f);
  }
  length = static_cast<std::size_t>(extra + 1);
  return code;
}

// The inverse of decode: E9 is under 800, so it becomes the two bytes C3 A9.
void encode(char32_t code, std::string& out) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xc0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3f));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xe0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code & 0x3f));
  }
}

bool is_word_character(char32_t code) {
  if (code == U'_') return true;
  // ASCII is classified directly, without the locale; only other code points ask the wide ctype
  // facet.
  if (code < 0x80) return (code >= U'0' && code <= U'9') || (code >= U'a' && code <= U'z') || (code >= U'A' && code <= U'Z');
  return wide_ctype()->is(std::ctype_base::alnum, static_cast<wchar_t>(code));
}

bool is_space(char32_t code) {
  return code == U' ' || code == U'\t' || code == U'\n' || code == U'\r' || code == U'\v' || code == U'\f' ||
         (code >= 0x80 && wide_ctype()->is(std::ctype_base::space, static_cast<wchar_t>(code)));
}

std::string trim_unicode(std::string_view text) {
  std::size_t start = 0, end = text.size();
  while (start < end) {
    std::size_t length;
    bool valid;
    const auto code = decode(text, start, length, valid);
    if (!valid || !is_space(code)) break;
    start += length;
  }
  // Trailing white space: ASCII and the common Unicode spaces end with a byte we can test.
  while (end > start) {
    // Steps back over continuation bytes to where the last character begins. A stray continuation
    // byte decodes short of the end and stops the trimming there.
    std::size_t back = end - 1;
    while (back > start && (static_cast<unsigned char>(text[back]) & 0xc0) == 0x80) --back;
    std::size_t length;
    bool valid;
    const auto code = decode(text, back, length, valid);
    if (!valid || back + length != end || !is_space(code)) break;
    end = back;
  }
  return std::string(text.substr(start, end - start));
}

const char* WORD_CLASS = "[\\pL\\pN_]";
const char* NON_WORD_CLASS = "[^\\pL\\pN_]";

}  // namespace

std::string unicode_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length;
    bool valid;
    const auto code = decode(text, i, length, valid);
    // Invalid bytes pass through unchanged. Non-ASCII characters take the facet's lower-case
    // mapping, whose encoding can differ in length from the original.
    if (!valid) out += text[i];
    else if (code < 0x80) out += static_cast<char>(code >= U'A' && code <= U'Z' ? code + 32 : code);
    else encode(static_cast<char32_t>(wide_ctype()->tolower(static_cast<wchar_t>(code))), out);
    i += length;
  }
  return out;
}

std::optional<std::u32string> utf8_code_points(std::string_view text) {
  std::u32string codes;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length;
    bool valid;
    const auto code = decode(text, i, length, valid);
    // A single invalid byte rejects the whole text here, unlike the other helpers, which carry
    // such bytes through.
    if (!valid) return std::nullopt;
    codes += code;
    i += length;
  }
  return codes;
}

bool is_unicode_space(char32_t code) { return is_space(code); }

std::vector<std::string> unicode_words(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length;
    bool valid;
    const auto code = decode(text, i, length, valid);
    // Invalid bytes and non-word characters both end the current word. For example, "Hello,
    // wörld_2!" gives "Hello" and "wörld_2".
    if (valid && is_word_character(code)) {
      current.append(text.substr(i, length));
    } else if (!current.empty()) {
      words.push_back(std::move(current));
      current.clear();
    }
    i += length;
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

std::vector<std::string> rank_words(std::string_view text) { return unicode_words(unicode_lower(text)); }

double title_rank(std::string_view query, std::string_view title) { return title_rank(rank_words(query), title); }

// Query words are compared byte for byte with the words of the lowered title, so they should come
// from rank_words. Example: words big and buck against "Big Buck Bunny" each match at position 0,
// adding no error. The leftover word bunny adds 1/12, and the rank is 10/10.083 ≈ 0.992. An empty
// query gives 1, and a title with no words gives 0.
double title_rank(const std::vector<std::string>& query_words, std::string_view title) {
  if (query_words.empty()) return 1.0;
  const auto lowered = unicode_lower(title);
  // Views into the lowered title: ranking runs for every candidate of a search, so the words
  // are not copied.
  std::vector<std::string_view> remaining;
  const std::string_view text(lowered);
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length;
    bool valid;
    const auto code = decode(text, i, length, valid);
    if (!valid || !is_word_character(code)) {
      if (i > start) remaining.push_back(text.substr(start, i - start));
      start = i + length;
    }
    i += length;
  }
  if (text.size() > start) remaining.push_back(text.substr(start));
  if (remaining.empty()) return 0.0;
  double error = 0;
  for (std::size_t i = 0; i < query_words.size(); ++i) {
    // Earlier query words weigh more (1, 5/6, 5/7, ...), and a missing word costs ten times its
    // weight.
    const double weight = 5.0 / (5.0 + static_cast<double>(i));
    const auto found = std::find(remaining.begin(), remaining.end(), std::string_view(query_words[i]));
    if (found == remaining.end()) {
      error += 10.0 * weight;
      continue;
    }
    const auto position = static_cast<std::size_t>(found - remaining.begin());
    error += static_cast<double>(position) * weight;
    // The skipped words go to the end, then the found word leaves.
    std::rotate(remaining.begin(), found, remaining.end());
    remaining.erase(remaining.begin());
  }
  error += static_cast<double>(remaining.size()) / (10.0 + static_cast<double>(query_words.size()));
  return 10.0 / (10.0 + error);
}

double seeders_rank(double seeders, double leechers) {
  // A leecher counts a tenth of a seeder. 100 seeders and no leechers give 100/200 = 0.5, and the
  // rank approaches 1 as s grows.
  const double s = seeders + 0.1 * leechers;
  if (s <= 0) return 0.0;
  return s / (100.0 + s);
}

double freshness_rank(std::optional<double> age_seconds) {
  if (!age_seconds || *age_seconds < 0) return 0.0;
  // An age of thirty days gives 0.5; an unknown or negative age gives 0.
  const double days = *age_seconds / 86400.0;
  return 1.0 / (1.0 + days / 30.0);
}

double torrent_rank(std::string_view query, std::string_view title, double seeders, double leechers,
                    std::optional<double> age_seconds) {
  return torrent_rank(rank_words(query), title, seeders, leechers, age_seconds);
}

double torrent_rank(const std::vector<std::string>& query_words, std::string_view title, double seeders,
                    double leechers, std::optional<double> age_seconds) {
  // Seeders and freshness only scale the title rank, each by a factor from 0.9 to 1. A title rank
  // of 1 with seeders and freshness at 0.5 gives 0.95 × 0.95 = 0.9025.
  return title_rank(query_words, title) * (seeders_rank(seeders, leechers) + 9.0) / 10.0 *
         (freshness_rank(age_seconds) + 9.0) / 10.0;
}

Query parse_query(std::string_view text) {
  Query query;
  query.original_query = std::string(text);
  std::string rest;
  std::size_t i = 0;
  auto ends_run = [&](std::size_t at) {
    if (at >= text.size()) return true;
    std::size_t length;
    bool valid;
    const auto code = decode(text, at, length, valid);
    return valid && (is_space(code) || code == U'#');
  };
  while (i < text.size()) {
    if (text[i] != '#') {
      rest += text[i++];
      continue;
    }
    std::size_t j = i + 1;
    std::size_t characters = 0;
    while (j < text.size()) {
      std::size_t length;
      bool valid;
      const auto code = decode(text, j, length, valid);
      if (valid && (is_space(code) || code == U'^' || code == U'#')) break;
      j += length;
      // Each invalid byte counts as one character.
      ++characters;
    }
    // A tag is a run of 3 to 50 characters after '#', ended by the end of the text, white space or
    // another '#'. A run stopped by '^', or of the wrong length, leaves the '#' in the text. For
    // example, "ubuntu #linux iso" gives tag "linux" and text "ubuntu  iso"; the inner spaces
    // stay, since only the ends are trimmed.
    if (characters >= 3 && characters <= 50 && ends_run(j)) {
      query.tags.push_back(unicode_lower(text.substr(i + 1, j - i - 1)));
      i = j;
    } else {
      rest += text[i++];
    }
  }
  query.fts_text = trim_unicode(rest);
  return query;
}

std::optional<std::string> to_fts_query(std::string_view text) {
  const auto words = unicode_words(text);
  if (words.empty()) return std::nullopt;
  std::string query;
  for (const auto& word : words) {
    if (!query.empty()) query += ' ';
    // Quoting each word makes FTS5 read it as a string rather than an operator; "big-buck" becomes
    // "big" "buck".
    query += '"' + word + '"';
  }
  return query;
}

std::optional<std::string> completion_fts_query(std::string_view text) {
  const auto words = unicode_words(text);
  if (words.empty()) return std::nullopt;
  std::string phrase;
  for (const auto& word : words) {
    if (!phrase.empty()) phrase += ' ';
    phrase += word;
  }
  // Builds one phrase whose last word is a prefix: "big bu" becomes "big bu"*, which matches
  // titles where big is followed by a word starting with bu.
  return '"' + phrase + "\"*";
}

std::vector<std::string> completion_terms(std::string_view text, const std::vector<std::string>& titles,
                                          std::size_t max_terms) {
  std::vector<std::string> terms;
  const auto words = unicode_words(text);
  if (words.empty() || text.empty()) return terms;
  std::string expression;
  for (const auto& word : words) {
    // Joins the query words with runs of non-word characters. The pattern then captures the
    // separator after the last word, and the continuation: word characters, each optionally led by
    // a single '.' or '-'.
    if (!expression.empty()) expression += std::string(NON_WORD_CLASS) + "+";
    expression += RE2::QuoteMeta(word);
  }
  expression += std::string("(") + NON_WORD_CLASS + "*)((?:[.-]?" + WORD_CLASS + ")*)";
  RE2::Options options;
  options.set_log_errors(false);
  const RE2 pattern(expression, options);
  if (!pattern.ok()) return terms;

  std::size_t last_length;
  bool last_valid;
  std::size_t back = text.size() - 1;
  while (back > 0 && (static_cast<unsigned char>(text[back]) & 0xc0) == 0x80) --back;
  const bool ends_with_word = is_word_character(decode(text, back, last_length, last_valid)) && last_valid;

  // Identical suggestions from different titles are kept once, and max_terms counts distinct
  // suggestions in title order.
  std::set<std::string> seen;
  for (const auto& title : titles) {
    if (terms.size() >= max_terms) break;
    const auto lowered = unicode_lower(title);
    std::string separator, continuation;
    if (!RE2::PartialMatch(lowered, pattern, &separator, &continuation)) continue;
    std::string suggestion(text);
    // Text "big bu" against title "Big Buck Bunny" captures separator "" and continuation "ck",
    // giving "big buck". Text "big " ends in a space and captures " " and "buck"; only the
    // continuation is added, again giving "big buck".
    if (ends_with_word) suggestion += separator;
    suggestion += continuation;
    if (seen.insert(suggestion).second) terms.push_back(std::move(suggestion));
  }
  return terms;
}

}  // namespace corvane::metadata
