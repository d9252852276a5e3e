// The category of a torrent (stored in its entry's tags) from its name and files, by keyword
// and file-size tests of the categories in "category.conf"; and the stop-list that rejects
// incoming metadata with strongly offensive words.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace re2 {
class RE2;
}

namespace corvane {

// Where the data files of the classifiers are installed.
std::filesystem::path category_data_directory();

struct CategoryDefinition {
  std::string name;
  std::optional<std::int64_t> minfilenumber;
  std::optional<std::int64_t> maxfilenumber;
  double minfilesize = 0;    // MiB
  double maxfilesize = -1;   // MiB; not positive means no maximum
  std::vector<std::string> suffixes;
  double matchpercentage = 0;
  std::optional<double> strength;
  std::string displayname;
  std::optional<std::int64_t> rank;
  std::vector<std::pair<std::string, double>> keywords;
};

// One file of a torrent: its last path element and its size in MiB.
struct CategoryFile {
  std::string name;
  double size_mib = 0;
};

// What the classifier needs of a torrent.
struct TorrentForCategory {
  std::string name;                    // the info dictionary's name
  std::optional<std::string> tracker;  // "announce" of the info dictionary, when it has one
  std::vector<std::pair<std::string, std::int64_t>> files;  // (last path element, bytes)
};

class Category {
 public:
  // Reads the INI text of a category file. Throws std::runtime_error on a malformed line.
  static std::vector<CategoryDefinition> parse_categories(std::string_view ini_text);

  explicit Category(const std::filesystem::path& category_file);
  explicit Category(std::vector<CategoryDefinition> categories);
  // The process-wide classifier over the installed category file.
  static const Category& instance();

  // "xxx" for adult torrents, else the strongest positive category in rank order, else "other".
  std::string calculate_category(const TorrentForCategory& torrent, std::string_view display_name) const;

  // Positive with its strength, or nothing.
  std::optional<double> judge(const CategoryDefinition& category, const std::vector<CategoryFile>& files,
                              std::string_view display_name) const;

  const std::vector<CategoryDefinition>& categories() const { return categories_; }

 private:
  std::vector<CategoryDefinition> categories_;  // in rank order
};

// The stop-list: one case-insensitive expression from "level2.regex".
class StopList {
 public:
  explicit StopList(const std::filesystem::path& regex_file);
  static StopList from_expression(std::string_view expression);
  static const StopList& instance();
  ~StopList();
  StopList(StopList&&) noexcept;
  StopList& operator=(StopList&&) noexcept;

  // The expression matches anywhere in `text`.
  bool is_forbidden(std::string_view text) const;

 private:
  StopList() = default;
  std::unique_ptr<re2::RE2> pattern_;
};

}  // namespace corvane
