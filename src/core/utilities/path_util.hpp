// Small file-system helpers shared by the core and the window: where the program's files are,
// safe file names from outside text, sizes of state folders, the end of a log file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace corvane {

// The folder that holds the program's installed resources ("resources" beside the executable,
// or the source tree in a development run).
std::filesystem::path get_base_path();
// The folder of data files shipped with the program; the base folder outside a packaged build.
std::filesystem::path get_lib_path();

// A name safe as one file-name component, made from outside text (a torrent's name): never
// empty, "." or "..", at most `maximum_length` bytes (cut between characters), no separator
// and no NUL, without surrounding white space. The result is checked again after trimming.
std::string fix_filebasename(const std::string& name, std::size_t maximum_length = 255);

// `path` relative to `base` when it lies inside it, else `path` unchanged.
std::filesystem::path normalize_to(const std::filesystem::path& path, const std::filesystem::path& base);

// The text of a path; long paths need no prefix on this platform.
std::string fix_win_long_file(const std::filesystem::path& path);

// The size of a file, or of everything below a directory (directory entries counted when
// `include_dir_sizes`); unreadable entries are skipped, symbolic links are not followed.
// 0 for a missing path.
std::uint64_t path_size(const std::filesystem::path& path, bool include_dir_sizes = true);

// The last `count` lines of a text file, read from its end, joined with line feeds.
std::string tail(const std::filesystem::path& file, std::size_t count = 1);

}  // namespace corvane
