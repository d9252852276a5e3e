// Rules as lists of patterns and actions. Applying a rule starts from the set {title}; each
// pattern replaces the set by every capture of every match in its elements; the actions then
// turn each element into a result.
#include "core/components/knowledge/rules/rules.hpp"

#include <re2/re2.h>

#include <functional>
#include <memory>
#include <vector>

#include "core/components/knowledge/db/knowledge_db.hpp"
#include "core/components/knowledge/db/validation.hpp"
#include "core/components/metadata_store/db/search_rank.hpp"

namespace corvane::knowledge {
namespace {

// A rule's patterns run one after another, each on the captures the one before it produced; the
// action then turns each final capture into a result.
struct Rule {
  std::vector<std::unique_ptr<re2::RE2>> patterns;
  std::function<std::string(const std::string&)> action;  // none: the element itself
};

// A bad expression throws std::logic_error. The rule lists are built inside function-local
// statics, so the throw happens on the first call of general_rules or content_items_rules.
std::unique_ptr<re2::RE2> pattern(const char* expression) {
  auto compiled = std::make_unique<re2::RE2>(expression);
  if (!compiled->ok()) throw std::logic_error("Bad knowledge rule pattern: " + compiled->error());
  return compiled;
}

// Word: a run of characters other than white space, ".", ",", "/" and "|".
constexpr const char* WORD = R"(([^\s\p{Z}.,/|]+))";
// Separator and version of content items.
#define SEPARATOR R"([-._\s\p{Z}]*)"
// One or two digits, then optionally a dot and one or two more digits. In "ubuntu-22.04.3" it
// captures "22.04", and in "debian 12" it captures "12".
#define VERSION R"((\d{1,2}(?:\.\d{1,2})?))"

// Compiles every expression in the given order. An empty action keeps each capture as it is.
Rule rule(std::vector<const char*> expressions, std::function<std::string(const std::string&)> action = {}) {
  Rule result;
  for (const char* expression : expressions) result.patterns.push_back(pattern(expression));
  result.action = std::move(action);
  return result;
}

const std::vector<Rule>& general_rules() {
  static const std::vector<Rule> rules = [] {
    std::vector<Rule> list;
    // First the text inside each pair of square brackets that holds no nested bracket is taken,
    // then it is split into words. "[HD 1080p] Movie" gives "HD 1080p", then "HD" and "1080p".
    list.push_back(rule({R"(\[([^\[\]]+)\])", WORD}));
    list.push_back(rule({R"(\(([^()]+)\))", WORD}));
    // Only the last dot counts, because of the "$": "movie.part1.mkv" gives "mkv". An extension of
    // 5 or more characters gives nothing.
    list.push_back(rule({R"(\.([\pL\pN_]{3,4})$)"}));
    return list;
  }();
  return rules;
}

const std::vector<Rule>& content_items_rules() {
  static const std::vector<Rule> rules = [] {
    std::vector<Rule> list;
    // SEPARATOR and VERSION are string literals joined at compile time. "Ubuntu_22.04 desktop"
    // captures "22.04", the action makes "Ubuntu 22.04", and apply_rules lowercases it to "ubuntu
    // 22.04".
    list.push_back(rule({"(?i)ubuntu" SEPARATOR VERSION}, [](const std::string& v) { return "Ubuntu " + v; }));
    list.push_back(rule({"(?i)debian" SEPARATOR VERSION}, [](const std::string& v) { return "Debian " + v; }));
    list.push_back(rule({"(?i)linux" SEPARATOR "mint" SEPARATOR VERSION},
                        [](const std::string& v) { return "Linux Mint " + v; }));
    return list;
  }();
  return rules;
}

// Every capture of every match of `re` in `text`.
void all_captures(const re2::RE2& re, std::string_view text, std::vector<std::string>& out) {
  const int groups = re.NumberOfCapturingGroups();
  // Slot 0 holds the whole match and slots 1 to groups hold the capturing groups.
  std::vector<re2::StringPiece> captures(static_cast<std::size_t>(groups) + 1);
  re2::StringPiece input(text.data(), text.size());
  std::size_t position = 0;
  // The "<=" lets an empty match still be tried at the very end of the text.
  while (position <= input.size()) {
    if (!re.Match(input, position, input.size(), re2::RE2::UNANCHORED, captures.data(),
                  static_cast<int>(captures.size())))
      break;
    for (int g = 1; g <= groups; ++g) {
      const auto& capture = captures[static_cast<std::size_t>(g)];
      // A group that took no part in the match has null data. Such groups and empty captures add
      // nothing.
      if (capture.data() && !capture.empty()) out.emplace_back(capture.data(), capture.size());
    }
    const auto& whole = captures[0];
    const auto end = static_cast<std::size_t>(whole.data() - input.data()) + whole.size();
    // After an empty match the search moves one byte past it. Without that step, the next search
    // would find the same empty match again and the loop would never end.
    position = whole.empty() ? end + 1 : end;
  }
}

std::set<std::string> apply_rules(std::string_view title, const std::vector<Rule>& rules) {
  const auto text = cap_utf8(title, MAX_TITLE_BYTES);
  std::set<std::string> results;
  for (const auto& rule : rules) {
    // Each rule starts again from the whole capped title, not from the output of the rule before
    // it.
    std::vector<std::string> elements{text};
    for (const auto& re : rule.patterns) {
      std::vector<std::string> next;
      for (const auto& element : elements) all_captures(*re, element, next);
      elements = std::move(next);
      // Once a pattern matches nothing, the later patterns cannot produce anything, and this rule
      // gives no results.
      if (elements.empty()) break;
    }
    for (const auto& element : elements) {
      // The action runs before lowercasing, so the prefix the action adds ("Ubuntu ") is
      // lowercased too.
      auto result = metadata::unicode_lower(rule.action ? rule.action(element) : element);
      // Results go into a set, so the same word found by two rules, or twice by one rule, is
      // stored once.
      if (is_valid_resource(result)) results.insert(std::move(result));
    }
  }
  return results;
}

}  // namespace

std::set<std::string> extract_tags(std::string_view title) {
  auto tags = apply_rules(title, general_rules());
  // Resource validation passed in apply_rules. This step also drops tags with characters that TAG
  // does not allow.
  std::erase_if(tags, [](const std::string& tag) { return !has_valid_characters(tag, TAG); });
  return tags;
}

std::set<std::string> extract_content_items(std::string_view title) {
  auto items = apply_rules(title, content_items_rules());
  // Content items are checked against the CONTENT_ITEM character rules instead of the TAG rules.
  std::erase_if(items, [](const std::string& item) { return !has_valid_characters(item, CONTENT_ITEM); });
  return items;
}

}  // namespace corvane::knowledge
