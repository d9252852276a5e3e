// Torrent files read with libtorrent: infohash, name, files, creation date and trackers.
#include "core/components/metadata_store/db/torrent_description.hpp"

#include <libtorrent/bdecode.hpp>
#include <libtorrent/torrent_info.hpp>

#include "common/files.hpp"

namespace corvane::metadata {

TorrentDescription load_torrent_description(std::string_view torrent_file) {
  lt::error_code error;
  // Parses from memory, and any parse error throws invalid_argument carrying libtorrent's message.
  lt::torrent_info info(lt::span<char const>(torrent_file.data(), static_cast<std::ptrdiff_t>(torrent_file.size())),
                        error, lt::from_span);
  if (error) throw std::invalid_argument("Invalid torrent file: " + error.message());

  TorrentDescription description;
  // When a torrent carries more than one info hash, get_best chooses the one libtorrent ranks
  // highest.
  const auto hash = info.info_hashes().get_best();
  description.infohash.assign(hash.data(), hash.size());
  description.name = info.name();
  description.total_size = info.total_size();
  // A creation date of zero or below is left unset.
  if (info.creation_date() > 0) description.creation_date = static_cast<std::int64_t>(info.creation_date());
  if (!info.trackers().empty()) description.announce = info.trackers().front().url;

  // The raw info dictionary tells whether the name was valid text, and may carry a tracker.
  const auto section = info.info_section();
  lt::bdecode_node node;
  // bdecode returns an error code that is false on success, and only a dictionary is inspected. On
  // failure, name_decodable and info_announce keep their defaults.
  if (!lt::bdecode(section.data(), section.data() + section.size(), node, error) &&
      node.type() == lt::bdecode_node::dict_t) {
    const auto name = node.dict_find_string_value("name");
    // The raw name bytes are checked for valid UTF-8.
    description.name_decodable = is_valid_utf8(std::string_view(name.data(), name.size()));
    const auto announce = node.dict_find_string_value("announce");
    if (!announce.empty()) description.info_announce = std::string(announce);
  }

  const auto& files = info.files();
  for (const auto index : files.file_range()) {
    // Padding files are left out of the file list.
    if (files.pad_file_at(index)) continue;
    description.files.emplace_back(std::string(files.file_name(index)), files.file_size(index));
  }
  return description;
}

TorrentDescription load_torrent_file(const std::filesystem::path& file) {
  return load_torrent_description(common::read_file(file));
}

}  // namespace corvane::metadata
