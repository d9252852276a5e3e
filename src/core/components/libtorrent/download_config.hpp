// A download's own settings and the engine state needed to resume it after a restart. The
// same object is the download's resume file "dlcheckpoints/{infohash}.conf" (INI text).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/components/libtorrent/bencode_value.hpp"

namespace corvane {

struct DownloadDefaultsSettings;

class DownloadConfig {
 public:
  // A fresh configuration: every key at its fresh value.
  explicit DownloadConfig(std::filesystem::path state_dir = {});

  // Reads and validates a resume file. A missing or unreadable file raises std::system_error;
  // a document that fails validation raises InvalidConfigException
  // "DownloadConfig is invalid: {keys}".
  static DownloadConfig load(const std::filesystem::path& path, std::filesystem::path state_dir = {});
  // Parses resume-file text (same errors as load()).
  static DownloadConfig from_text(const std::string& text, std::filesystem::path state_dir = {});
  // A fresh configuration with the default hops, safe seeding and destination.
  static DownloadConfig from_defaults(const DownloadDefaultsSettings& defaults, std::filesystem::path state_dir = {});

  DownloadConfig copy() const { return *this; }
  // Writes the whole document, atomically and owner-only.
  void write(const std::filesystem::path& path) const;
  std::string to_text() const;

  const std::filesystem::path& state_dir() const { return state_dir_; }
  void set_state_dir(std::filesystem::path state_dir) { state_dir_ = std::move(state_dir); }

  // Destination: stored relative to the state directory when inside it; read back absolute.
  // An empty destination becomes the default download directory on first read.
  void set_dest_dir(const std::filesystem::path& path);
  std::filesystem::path get_dest_dir();

  void set_hops(std::int64_t hops) { hops_ = hops; }
  std::int64_t get_hops() const { return hops_; }
  void set_safe_seeding(bool value) { safe_seeding_ = value; }
  bool get_safe_seeding() const { return safe_seeding_; }
  void set_user_stopped(bool value) { user_stopped_ = value; }
  bool get_user_stopped() const { return user_stopped_; }
  void set_share_mode(bool value) { share_mode_ = value; }
  bool get_share_mode() const { return share_mode_; }
  void set_upload_mode(bool value) { upload_mode_ = value; }
  bool get_upload_mode() const { return upload_mode_; }
  void set_time_added(std::int64_t value) { time_added_ = value; }
  std::int64_t get_time_added() const { return time_added_; }
  void set_selected_files(std::vector<std::int64_t> indexes) { selected_files_ = std::move(indexes); }
  const std::vector<std::int64_t>& get_selected_files() const { return selected_files_; }
  void set_channel_download(bool value) { channel_download_ = value; }
  bool get_channel_download() const { return channel_download_; }
  void set_add_to_channel(bool value) { add_to_channel_ = value; }
  bool get_add_to_channel() const { return add_to_channel_; }
  void set_bootstrap_download(bool value) { bootstrap_download_ = value; }
  bool get_bootstrap_download() const { return bootstrap_download_; }
  // Informative only: written with every resume-data save, never read back.
  void set_name(std::string name) { name_ = std::move(name); }

  // The "state" section: dictionaries stored bencoded and Base64-encoded. A value that does
  // not decode reads as nothing.
  void set_metainfo(const BencodeValue& metainfo);
  std::optional<BencodeValue> get_metainfo() const;
  void set_engineresumedata(const BencodeValue& resume_data);
  std::optional<BencodeValue> get_engineresumedata() const;

 private:
  std::filesystem::path state_dir_;
  std::string saveas_;
  std::int64_t hops_ = 0;
  bool safe_seeding_ = false;
  bool user_stopped_ = false;
  bool share_mode_ = false;
  bool upload_mode_ = false;
  std::int64_t time_added_ = 0;
  std::vector<std::int64_t> selected_files_;
  bool channel_download_ = false;
  bool add_to_channel_ = false;
  bool bootstrap_download_ = false;
  std::optional<std::string> name_;
  std::string metainfo_;           // Base64 text
  std::string engineresumedata_;   // Base64 text
};

}  // namespace corvane
