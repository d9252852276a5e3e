// Reading what a channel entry needs from a torrent file, through the torrent engine's parser.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/components/metadata_store/db/store.hpp"

namespace corvane::metadata {

// Parses bencoded torrent file bytes. Throws std::invalid_argument with the parser's message.
TorrentDescription load_torrent_description(std::string_view torrent_file);
TorrentDescription load_torrent_file(const std::filesystem::path& file);

}  // namespace corvane::metadata
