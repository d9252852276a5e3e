// Files Corvane reads back from disk, which another program or a broken disk may have
// changed: the INI configuration and a download's resume file (with its Base64-encoded
// bencoded state).
#include "core/components/libtorrent/download_config.hpp"
#include "core/config/corvane_config.hpp"
#include "core/errors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  if (bytes[0] % 2 == 0) {
    try {
      const auto config = corvane::CorvaneConfig::from_ini(text);
      (void)config.to_ini();
    } catch (const corvane::ConfigError&) {
    }
  } else {
    try {
      const auto config = corvane::DownloadConfig::from_text(text);
      (void)config.get_metainfo();
      (void)config.get_engineresumedata();
    } catch (const corvane::InvalidConfigException&) {
    }
  }
  return 0;
}
