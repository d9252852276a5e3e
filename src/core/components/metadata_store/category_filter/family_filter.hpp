// The family filter: decides from names whether content is adult, from a term file of exact
// terms and substring search terms.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace corvane {

// Runs of ASCII letters and digits, lowercased when `lowercase`.
std::vector<std::string> split_ascii_words(std::string_view text, bool lowercase);

class FamilyFilter {
 public:
  // Reads the term file: one term a line; a line starting with "*" is a substring search term.
  // Throws std::runtime_error "Could not open {path}, initTerms failed." when it is missing.
  explicit FamilyFilter(const std::filesystem::path& terms_file);

  // The process-wide filter over the installed term file.
  static const FamilyFilter& instance();

  // A lowercased word or pair of words that is a term, directly or as a plural ("es", or
  // "s" / "n" when it does not end in "es").
  bool is_xxx_term(std::string_view word) const;

  // Adult text. A file name that ends in an audio extension, or any text with
  // `non_xxx_format`, needs more than two adult words; other texts need one.
  bool is_xxx(std::string_view text, bool is_filename = true, bool non_xxx_format = false) const;

  // An entry about to be created: its title and tags (and a tracker, if any) as one file name;
  // tags that name an audio or disc category need more evidence.
  bool is_xxx_torrent_metadata(std::string_view title, std::string_view tags,
                               std::optional<std::string_view> tracker = std::nullopt) const;

  // A torrent: its name, tracker and comment, and the first path element of each listed file.
  bool is_xxx_torrent(const std::vector<std::string>& first_path_elements, std::string_view name,
                      std::string_view tracker, std::string_view comment = "") const;

 private:
  std::unordered_set<std::string> terms_;
  std::vector<std::string> search_terms_;
};

}  // namespace corvane
