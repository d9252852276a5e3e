// Adult-content detection from names.
#include "core/components/metadata_store/category_filter/family_filter.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <stdexcept>

#include "core/components/metadata_store/category_filter/category.hpp"

namespace corvane {
namespace {

// Compared exactly against the lowercased text after the last dot.
constexpr std::array<std::string_view, 10> AUDIO_EXTENSIONS = {"cda", "flac", "m3u", "mp2", "mp3",
                                                               "md5", "vorbis", "wav", "wma", "ogg"};

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Text without a dot is compared whole, so a bare "mp3" counts as an audio extension.
bool ends_in_audio_extension(std::string_view lowered) {
  const auto dot = lowered.rfind('.');
  const auto extension = dot == std::string_view::npos ? lowered : lowered.substr(dot + 1);
  return std::find(AUDIO_EXTENSIONS.begin(), AUDIO_EXTENSIONS.end(), extension) != AUDIO_EXTENSIONS.end();
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// After each erase, the search resumes at the erase point, so no character after it is skipped.
void erase_all(std::string& text, std::string_view what) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
}

}  // namespace

// Any non-ASCII byte or punctuation ends a word, so "Foo-Bar2.mkv" gives "foo", "bar2" and "mkv",
// and "café" gives "caf".
std::vector<std::string> split_ascii_words(std::string_view text, bool lowercase) {
  std::vector<std::string> words;
  std::string current;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80 && std::isalnum(u)) {
      current += lowercase ? static_cast<char>(std::tolower(u)) : c;
    } else if (!current.empty()) {
      words.push_back(std::move(current));
      current.clear();
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

// Each line is trimmed at both ends and lowercased. Blank and '#' lines are skipped. A line "*abc"
// adds the substring term "abc", and a lone "*" adds nothing. Any other line becomes an exact
// term.
FamilyFilter::FamilyFilter(const std::filesystem::path& terms_file) {
  std::ifstream file(terms_file);
  if (!file) throw std::runtime_error("Could not open " + terms_file.string() + ", initTerms failed.");
  std::string line;
  while (std::getline(file, line)) {
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    std::size_t start = 0;
    while (start < line.size() && std::isspace(static_cast<unsigned char>(line[start]))) ++start;
    auto term = lower(std::string_view(line).substr(start));
    if (term.empty() || term[0] == '#') continue;
    if (term[0] == '*') {
      if (term.size() > 1) search_terms_.push_back(term.substr(1));
    } else {
      terms_.insert(std::move(term));
    }
  }
}

// Built on first use from the installed term file. A missing file makes this call throw.
const FamilyFilter& FamilyFilter::instance() {
  static const FamilyFilter filter(category_data_directory() / "filter_terms.filter");
  return filter;
}

bool FamilyFilter::is_xxx_term(std::string_view word) const {
  const std::string text(word);
  if (terms_.count(text)) return true;
  // The "es" check takes precedence: "boxes" tests only "box" and never "boxe". A word ending in
  // "s" or "n" is tested without that letter, so "cats" tests "cat".
  if (ends_with(text, "es")) return terms_.count(text.substr(0, text.size() - 2)) > 0;
  if (ends_with(text, "s") || ends_with(text, "n")) return terms_.count(text.substr(0, text.size() - 1)) > 0;
  return false;
}

// Three tests run in turn. The whole text is tried as a term. Substring terms are searched unless
// the text ends in an audio extension. Then exact-term hits are counted over single words and over
// adjacent pairs.
bool FamilyFilter::is_xxx(std::string_view text, bool is_filename, bool non_xxx_format) const {
  if (text.empty()) return false;
  const auto lowered = lower(text);
  if (is_xxx_term(lowered)) return true;
  const bool audio = ends_in_audio_extension(lowered);
  if (!audio) {
    for (const auto& term : search_terms_)
      if (lowered.find(term) != std::string::npos) return true;
  }
  const auto words = split_ascii_words(lowered, true);
  int count = 0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (is_xxx_term(words[i])) ++count;
    // Pairs are joined with one space, so a two-word term in the file can match.
    if (i + 1 < words.size() && is_xxx_term(words[i] + " " + words[i + 1])) ++count;
  }
  // `count > 2` means three or more hits are needed here. Elsewhere, a single hit is enough.
  if (non_xxx_format || (is_filename && audio)) return count > 2;
  return count > 0;
}

bool FamilyFilter::is_xxx_torrent_metadata(std::string_view title, std::string_view tags,
                                           std::optional<std::string_view> tracker) const {
  std::string text;
  auto add = [&](std::string_view part) {
    if (part.empty()) return;
    // Non-empty parts are joined with single spaces, so a missing tracker or empty tags add no
    // stray separator.
    if (!text.empty()) text += ' ';
    text += part;
  };
  add(title);
  add(tags);
  if (tracker) add(*tracker);
  // Category names are capitalised ("Audio"); compare without case.
  const auto lowered_tags = lower(tags);
  // `rfind(x, 0) == 0` is a prefix test: tags beginning with "audio" or "cd/dvd/bd" raise the
  // threshold.
  const bool non_xxx = lowered_tags.rfind("audio", 0) == 0 || lowered_tags.rfind("cd/dvd/bd", 0) == 0;
  return is_xxx(text, true, non_xxx);
}

bool FamilyFilter::is_xxx_torrent(const std::vector<std::string>& first_path_elements, std::string_view name,
                                  std::string_view tracker, std::string_view comment) const {
  auto tracker_text = lower(tracker);
  erase_all(tracker_text, "http://");
  erase_all(tracker_text, "announce");
  // Checks the name, then the tracker, then each path element as a file name, then the comment.
  // The first hit returns true.
  if (is_xxx(name, false) || is_xxx(tracker_text, false)) return true;
  for (const auto& element : first_path_elements)
    if (is_xxx(element, true)) return true;
  return is_xxx(comment, false);
}

}  // namespace corvane
