// "file:" and other URIs as the REST API and the GUI exchange them.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace corvane {

// "file:///home/me/a%20b.torrent" for "/home/me/a b.torrent".
std::string path_to_url(const std::filesystem::path& path);
// The local path of a "file:" URI (percent-decoded).
std::filesystem::path url_to_path(std::string_view uri);
// "magnet", "file", "http", "https"... in lower case; empty when there is none.
std::string scheme_from_url(std::string_view uri);
// The URI names an existing regular file (false on any error).
bool url_is_valid_file(std::string_view uri);

// Percent-encoding as used in URIs; `safe` characters stay as they are.
std::string percent_encode(std::string_view text, std::string_view safe = "/");
std::string percent_decode(std::string_view text, bool plus_is_space = false);

}  // namespace corvane
