// Category classifier and stop-list.
#include "core/components/metadata_store/category_filter/category.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <stdexcept>

#include "common/files.hpp"
#include "core/components/metadata_store/category_filter/family_filter.hpp"
#include "core/logger/logger.hpp"

namespace corvane {
namespace {

// Moves two indices inward past whitespace at each end, so text that is all whitespace gives an
// empty string. Each byte is cast to unsigned char, which keeps std::isspace defined for bytes
// above 0x7F.
std::string trim(std::string_view text) {
  std::size_t start = 0, end = text.size();
  while (start < end && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
  while (end > start && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return std::string(text.substr(start, end - start));
}

// Lowercases each byte with std::tolower on its unsigned value and leaves the length unchanged.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Multiplies (1 - weight) into the factor for each configured keyword that occurs as a whole word.
// The set makes a word repeated in the text count once, but a keyword listed twice in the category
// counts twice. For example, keywords "movie" 0.6 and "dvd" 0.5, both present, give 0.4 * 0.5 =
// 0.2, and no keyword present leaves 1.0. A smaller factor is stronger evidence.
double keyword_factor(const CategoryDefinition& category, const std::vector<std::string>& words) {
  double factor = 1.0;
  const std::set<std::string> present(words.begin(), words.end());
  for (const auto& [keyword, weight] : category.keywords)
    if (present.count(keyword)) factor *= 1.0 - weight;
  return factor;
}

// Sort bucket: an explicit rank other than -1 sorts first (0), rank -1 comes next (1), and no rank
// comes last (2).
int rank_order(const CategoryDefinition& category) {
  if (!category.rank) return 2;
  if (*category.rank == -1) return 1;
  return 0;
}

}  // namespace

std::filesystem::path category_data_directory() { return get_resources_path() / "category_filter"; }

// Splits the text on '\n'. A "[name]" header opens a new category, and every later "key=value" or
// "key:value" line fills the most recent one. Keys are matched without case, and unknown keys are
// ignored.
std::vector<CategoryDefinition> Category::parse_categories(std::string_view ini_text) {
  std::vector<CategoryDefinition> categories;
  std::size_t line_number = 0;
  std::size_t start = 0;
  // The loop uses `<=` so that a last line without a trailing newline is still read. The loop ends
  // through the breaks, once `end` reaches the text size.
  while (start <= ini_text.size()) {
    auto end = ini_text.find('\n', start);
    if (end == std::string_view::npos) end = ini_text.size();
    const auto line = trim(ini_text.substr(start, end - start));
    start = end + 1;
    ++line_number;
    // Blank lines and '#' or ';' comment lines are skipped. They need their own end check, because
    // `continue` skips the one at the bottom of the loop.
    if (line.empty() || line[0] == '#' || line[0] == ';') {
      if (end == ini_text.size()) break;
      continue;
    }
    if (line.front() == '[') {
      if (line.back() != ']') throw std::runtime_error("Malformed section in category file, line " + std::to_string(line_number));
      CategoryDefinition category;
      // The name is trimmed inside the brackets, so "[ Video ]" gives "Video".
      category.name = trim(std::string_view(line).substr(1, line.size() - 2));
      categories.push_back(std::move(category));
    } else {
      // Only the first '=' or ':' splits the line, so the value may itself contain either
      // character.
      const auto equals = line.find_first_of("=:");
      // A key line before any section header throws, because there is no category to fill.
      if (equals == std::string::npos || categories.empty())
        throw std::runtime_error("Malformed line in category file, line " + std::to_string(line_number));
      const auto key = lower(trim(std::string_view(line).substr(0, equals)));
      const auto value = trim(std::string_view(line).substr(equals + 1));
      auto& category = categories.back();
      try {
        // A key starting with '*' is a keyword: "*Movie = 0.6" adds ("movie", 0.6). It is already
        // lowercased, which matches the lowercased words that keyword_factor receives from judge.
        if (!key.empty() && key[0] == '*') category.keywords.emplace_back(trim(key.substr(1)), std::stod(value));
        else if (key == "minfilenumber") category.minfilenumber = std::stoll(value);
        else if (key == "maxfilenumber") category.maxfilenumber = std::stoll(value);
        else if (key == "minfilesize") category.minfilesize = std::stod(value);
        else if (key == "maxfilesize") category.maxfilesize = std::stod(value);
        else if (key == "matchpercentage") category.matchpercentage = std::stod(value);
        else if (key == "strength") category.strength = std::stod(value);
        else if (key == "displayname") category.displayname = value;
        else if (key == "rank") category.rank = std::stoll(value);
        else if (key == "suffix") {
          // Comma-separated suffixes are trimmed and lowercased, and empty items are dropped:
          // "AVI, .mkv,," gives "avi" and ".mkv".
          std::size_t from = 0;
          // The loop uses `<=` so the item after the last comma is read. When no comma is left,
          // `from` becomes size + 1 and the loop stops.
          while (from <= value.size()) {
            auto comma = value.find(',', from);
            if (comma == std::string::npos) comma = value.size();
            auto item = lower(trim(std::string_view(value).substr(from, comma - from)));
            if (!item.empty()) category.suffixes.push_back(std::move(item));
            from = comma + 1;
          }
        }
      } catch (const std::logic_error&) {
        // std::stod and std::stoll throw std::invalid_argument or std::out_of_range, both derived
        // from std::logic_error. Either becomes a runtime_error that names the line.
        throw std::runtime_error("Malformed value in category file, line " + std::to_string(line_number));
      }
    }
    if (end == ini_text.size()) break;
  }
  return categories;
}

// Delegates to the vector constructor so that parsed categories are sorted in the same way.
Category::Category(const std::filesystem::path& category_file)
    : Category(parse_categories(common::read_file(category_file))) {}

Category::Category(std::vector<CategoryDefinition> categories) : categories_(std::move(categories)) {
  // The sort is stable, so categories in the same bucket, and ranked ones with equal ranks, keep
  // their file order. Ranked categories go in ascending rank.
  std::stable_sort(categories_.begin(), categories_.end(), [](const auto& a, const auto& b) {
    const int order_a = rank_order(a), order_b = rank_order(b);
    if (order_a != order_b) return order_a < order_b;
    if (order_a == 0) return *a.rank < *b.rank;
    return false;
  });
}

// A function-local static, built on the first call. If parsing throws, the exception reaches the
// caller and the next call tries again.
const Category& Category::instance() {
  static const Category category(category_data_directory() / "category.conf");
  return category;
}

// Takes two routes. If the keywords in the display name give evidence 1 - factor above 0.5 (for
// example, factor 0.2 gives 0.8), the category is positive at once, with its configured strength
// or else that evidence. Otherwise it measures the share of file bytes that match.
std::optional<double> Category::judge(const CategoryDefinition& category, const std::vector<CategoryFile>& files,
                                      std::string_view display_name) const {
  const double factor = keyword_factor(category, split_ascii_words(display_name, true));
  if (1.0 - factor > 0.5) return category.strength.value_or(1.0 - factor);

  // Starting the total just above zero keeps an empty file list, or all zero-size files, from
  // dividing by zero. The ratio is then 0.
  double total = 1e-19;
  for (const auto& file : files) total += file.size_mib;
  double matched = 0;
  for (const auto& file : files) {
    // Files outside the size range still count in the total but can never match.
    if (file.size_mib < category.minfilesize) continue;
    if (category.maxfilesize > 0 && file.size_mib > category.maxfilesize) continue;
    const auto name = lower(file.name);
    bool match = std::any_of(category.suffixes.begin(), category.suffixes.end(), [&](const std::string& suffix) {
      return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    });
    // When no suffix matches, the file name's own words can match by keywords, with a factor below
    // 0.5.
    if (!match) match = keyword_factor(category, split_ascii_words(name, true)) < 0.5;
    if (match) matched += file.size_mib;
  }
  const double ratio = matched / total;
  // For example, 700 of 1000 MiB matched gives a ratio of 0.7, which passes matchpercentage 0.5.
  // With the default matchpercentage of 0, every call reaches a positive result.
  if (ratio >= category.matchpercentage) return category.strength.value_or(ratio);
  return std::nullopt;
}

std::string Category::calculate_category(const TorrentForCategory& torrent, std::string_view display_name) const {
  // The adult check runs first, on the name and tracker only, with no path elements.
  if (FamilyFilter::instance().is_xxx_torrent({}, torrent.name, torrent.tracker.value_or(""))) return "xxx";
  std::vector<CategoryFile> files;
  files.reserve(torrent.files.size());
  // Bytes become MiB by dividing by 2^20.
  for (const auto& [name, bytes] : torrent.files) files.push_back({name, static_cast<double>(bytes) / 1048576.0});
  std::optional<std::string> best;
  double best_strength = 0;
  for (const auto& category : categories_) {
    const auto strength = judge(category, files, display_name);
    // The comparison is strict, so on equal strength the earlier category in rank order keeps the
    // win. When none is positive, the result is "other".
    if (strength && (!best || *strength > best_strength)) {
      best = category.name;
      best_strength = *strength;
    }
  }
  return best.value_or("other");
}

// Trims the file contents before compiling, so a trailing newline is not part of the pattern.
StopList::StopList(const std::filesystem::path& regex_file) {
  *this = from_expression(trim(common::read_file(regex_file)));
}

// With error logging off, an invalid pattern is reported only through the thrown runtime_error,
// which carries RE2's error text.
StopList StopList::from_expression(std::string_view expression) {
  StopList list;
  RE2::Options options;
  options.set_case_sensitive(false);
  options.set_log_errors(false);
  list.pattern_ = std::make_unique<re2::RE2>(expression, options);
  if (!list.pattern_->ok()) throw std::runtime_error("Invalid stop-list expression: " + list.pattern_->error());
  return list;
}

const StopList& StopList::instance() {
  static const StopList list(category_data_directory() / "level2.regex");
  return list;
}

StopList::~StopList() = default;
StopList::StopList(StopList&&) noexcept = default;
StopList& StopList::operator=(StopList&&) noexcept = default;

// PartialMatch succeeds if the pattern matches any substring of the text, not only the whole text.
bool StopList::is_forbidden(std::string_view text) const { return RE2::PartialMatch(text, *pattern_); }

}  // namespace corvane
