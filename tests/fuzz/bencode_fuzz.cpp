// Bencoded data and torrent files as they arrive from peers, trackers and the user: the strict
// shape check, the decoder (whose result encodes back to the same bytes when the shape check
// accepted them), metainfo, magnet links.
#include <cstdlib>

#include "core/components/libtorrent/bencode_value.hpp"
#include "core/components/libtorrent/torrent_def.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view data(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  switch (bytes[0] % 3) {
    case 0: {
      const bool strict = corvane::is_bencoded(data);
      const auto value = corvane::bdecode_compat(data);
      // The strict check accepts nothing the decoder refuses.
      if (strict && !value) std::abort();
      if (value) {
        const auto encoded = corvane::bencode(*value);
        // What the strict check accepts is canonical, so it encodes back to the same bytes.
        if (strict && encoded != data) std::abort();
      }
      break;
    }
    case 1:
      try {
        const auto torrent = corvane::TorrentDef::load_from_memory(data);
        (void)torrent->get_metainfo();
      } catch (const corvane::TorrentDefError&) {
      }
      break;
    case 2: {
      const auto magnet = corvane::parse_magnetlink(data);
      if (magnet.infohash && magnet.infohash->size() != 20) std::abort();
      (void)corvane::is_valid_url(data);
      break;
    }
  }
  return 0;
}
