// File helpers shared by every library: atomic writes and whole-file reads.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace common {

// Writes `content` to `path` so that a crash leaves either the old or the new file: the data
// goes to a temporary file beside it, is flushed to disk and renamed over `path`.
// `owner_only` creates the file with mode 0600. Throws std::system_error on failure.
void write_file_atomically(const std::filesystem::path& path, std::string_view content, bool owner_only = false);

// Reads a whole file. Throws std::system_error when it cannot be opened.
std::string read_file(const std::filesystem::path& path);

}  // namespace common
