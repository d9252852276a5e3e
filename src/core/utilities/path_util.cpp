/*
 * File-system helpers: the program's base folder is taken as the parent of the resources path.
 * Outside text is turned into one file-name component, and paths are made relative lexically.
 * Sizes are summed without following links, and the last lines of a file are read by loading
 * blocks backwards from its end.
 */
#include "core/utilities/path_util.hpp"

#include <algorithm>
#include <fstream>
#include <vector>

#include "core/logger/logger.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

constexpr const char* WHITE_SPACE = " \t\r\n\v\f";

// All-white-space text gives an empty string.
std::string trimmed(const std::string& text) {
  const auto begin = text.find_first_not_of(WHITE_SPACE);
  if (begin == std::string::npos) return {};
  const auto end = text.find_last_not_of(WHITE_SPACE);
  return text.substr(begin, end - begin + 1);
}

// The first `maximum` bytes of UTF-8 text, never ending inside a character.
std::string cut_utf8(const std::string& text, std::size_t maximum) {
  if (text.size() <= maximum) return text;
  std::size_t end = maximum;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

fs::path get_base_path() { return get_resources_path().parent_path(); }

fs::path get_lib_path() { return get_base_path(); }

std::string fix_filebasename(const std::string& name, std::size_t maximum_length) {
  if (name.empty() || name == "." || name == "..") return "_";
  std::string fixed = cut_utf8(name, maximum_length);
  std::replace(fixed.begin(), fixed.end(), '/', '_');
  std::replace(fixed.begin(), fixed.end(), '\0', '_');
  const bool changed = fixed != name;
  if (!changed && trimmed(fixed).empty()) return "_";
  // Trimming comes after the cut, so the result can be shorter than `maximum_length`.
  fixed = trimmed(fixed);
  // Trimming may have made a name that means something else to the file system.
  if (fixed.empty() || fixed == "." || fixed == "..") return "_";
  return fixed;
}

fs::path normalize_to(const fs::path& path, const fs::path& base) {
  if (base.empty()) return path;
  // Purely lexical: symbolic links are not resolved. /a/b/c against /a gives b/c; /x against /a
  // gives ../x, so /x is returned. /a against /a gives ".".
  const auto relative = path.lexically_normal().lexically_relative(base.lexically_normal());
  if (relative.empty() || *relative.begin() == "..") return path;
  return relative;
}

std::string fix_win_long_file(const fs::path& path) { return path.string(); }

std::uint64_t path_size(const fs::path& path, bool include_dir_sizes) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  // A missing or unreadable path gives 0, and a link given directly is not followed and also gives
  // 0.
  if (ec || !fs::exists(status)) return 0;
  if (fs::is_symlink(status)) return 0;
  if (!fs::is_directory(status)) {
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : size;
  }
  std::uint64_t total = 0;
  // Unreadable subdirectories are skipped; failing to open the top directory gives 0.
  fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec);
  if (ec) return 0;
  // An error while advancing ends the walk and returns the sum so far.
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code entry_error;
    const auto entry_status = it->symlink_status(entry_error);
    if (entry_error || fs::is_symlink(entry_status)) continue;
    if (fs::is_directory(entry_status)) {
      // Each directory adds a fixed 4096 bytes, whatever its real size on disk.
      if (include_dir_sizes) total += 4096;
      continue;
    }
    const auto size = it->file_size(entry_error);
    if (!entry_error) total += size;
  }
  return total;
}

std::string tail(const fs::path& file, std::size_t count) {
  std::ifstream in(file, std::ios::binary);
  // An unopenable file or a count of 0 gives an empty string.
  if (!in || count == 0) return {};
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  constexpr std::streamoff BLOCK = 4096;
  std::string data;
  std::streamoff position = size;
  // Read blocks from the end until they hold `count` complete lines (plus the line feed before).
  while (position > 0) {
    const std::streamoff length = std::min(BLOCK, position);
    position -= length;
    std::string block(static_cast<std::size_t>(length), '\0');
    in.seekg(position);
    in.read(block.data(), length);
    data.insert(0, block);
    std::string_view body(data);
    // A final line feed is not counted, so the loop stops once the data holds `count` line feeds
    // before the last line.
    if (body.ends_with('\n')) body.remove_suffix(1);
    if (static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n')) >= count) break;
  }
  // Dropping the final line feed keeps an empty last line out of the result.
  if (data.ends_with('\n')) data.pop_back();
  std::vector<std::string> lines;
  std::size_t end = data.size();
  while (lines.size() < count) {
    // Lines are collected from the end, newest first. For "x\ny\nz" with count 2 this gives "z",
    // then "y". If no line feed is left, the rest up to the start of the data is the last line
    // taken.
    const auto newline = end == 0 ? std::string::npos : data.rfind('\n', end - 1);
    if (newline == std::string::npos) {
      lines.push_back(data.substr(0, end));
      break;
    }
    lines.push_back(data.substr(newline + 1, end - newline - 1));
    end = newline;
  }
  std::string out;
  // Reversed back into file order: "y\nz".
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (!out.empty()) out += '\n';
    out += *it;
  }
  return out;
}

}  // namespace corvane
