// A torrent's definition: the metainfo of a BitTorrent v1 torrent with its infohash
// (TorrentDef), or a bare infohash with a name and a magnet link while the metainfo has not
// arrived (TorrentDefNoMetainfo). Both answer the same queries. Beside them: the magnet-link
// parser, URL and infohash checks, and the creator of new torrents from local files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <libtorrent/fwd.hpp>

#include "core/components/libtorrent/bencode_value.hpp"

namespace corvane {

inline constexpr std::size_t INFOHASH_LENGTH = 20;

// Metainfo that cannot be used: the engine's parser refused it, or a query needs what it lacks.
class TorrentDefError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// One file of a torrent: its path inside the torrent ("dir/sub/name") and its size.
struct TorrentFile {
  std::string path;
  std::int64_t length = 0;
  bool operator==(const TorrentFile&) const = default;
};

// Lower-case extensions without the dot, for file filters.
using Extensions = std::set<std::string>;

class TorrentDef {
 public:
  // A definition being built from local files (no metainfo yet).
  TorrentDef();
  // A definition of existing metainfo. Unless `ignore_validation`, the engine parses it first
  // and a failure raises TorrentDefError with the parser's message.
  explicit TorrentDef(BencodeValue metainfo, bool ignore_validation = false);
  TorrentDef(std::optional<BencodeValue> metainfo, BencodeValue torrent_parameters, bool ignore_validation = false);
  virtual ~TorrentDef();
  TorrentDef(const TorrentDef&) = default;
  TorrentDef& operator=(const TorrentDef&) = default;

  // Loading; failures raise TorrentDefError ("Data is not a bencoded string", the parser's
  // message) or std::system_error for an unreadable file.
  static std::shared_ptr<TorrentDef> load(const std::filesystem::path& path);
  static std::shared_ptr<TorrentDef> load_from_memory(std::string_view data);
  static std::shared_ptr<TorrentDef> load_from_dict(BencodeValue metainfo);

  // 20 bytes; empty until metainfo exists.
  virtual const std::string& get_infohash() const { return infohash_; }
  virtual const BencodeValue* get_metainfo() const { return metainfo_ ? &*metainfo_ : nullptr; }
  bool has_metainfo() const { return get_metainfo() != nullptr; }
  // The raw name bytes.
  virtual std::string get_name() const;
  virtual std::string get_name_utf8() const;
  virtual std::string get_name_as_unicode() const;
  virtual std::vector<TorrentFile> get_files_with_length(const std::optional<Extensions>& exts = {}) const;
  std::vector<std::string> get_files(const std::optional<Extensions>& exts = {}) const;
  // Total content size; with a non-empty selection only the selected paths count.
  virtual std::int64_t get_length(const std::optional<std::set<std::string>>& selected_files = {}) const;
  virtual std::int64_t get_nr_pieces() const;
  virtual std::string get_pieces() const;
  virtual std::int64_t get_piece_length() const;
  virtual std::int64_t get_creation_date() const;
  virtual std::optional<std::string> get_tracker() const;
  virtual std::vector<std::vector<std::string>> get_tracker_hierarchy() const;
  // Every tracker once, tiers in order.
  virtual std::vector<std::string> get_trackers_as_single_tuple() const;
  virtual bool is_multifile_torrent() const;
  virtual bool is_private() const;
  virtual std::string get_encoding() const;
  // Index of the multi-file entry with this path; TorrentDefError when there is none.
  std::size_t get_index_of_file_in_files(const std::optional<std::string>& file) const;

  const BencodeValue& torrent_parameters() const { return torrent_parameters_; }
  const std::vector<std::filesystem::path>& files_list() const { return files_list_; }

  // Building a new torrent.
  void add_content(const std::filesystem::path& path);
  void set_tracker(std::string url);  // TorrentDefError "Invalid URL"
  void set_piece_length(std::int64_t length);
  void set_name(std::string name);
  void set_encoding(std::string encoding);
  // Creates the torrent from files_list and the parameters (hashing every byte: call it off
  // the event loop) and takes the result as this definition's metainfo.
  void save(const std::optional<std::filesystem::path>& torrent_filepath = {});

  // The engine's parsed form of the metainfo (built once); nullptr without metainfo.
  std::shared_ptr<const lt::torrent_info> torrent_info() const;

 protected:
  void copy_metainfo_to_torrent_parameters();

 private:
  void set_metainfo(BencodeValue metainfo, bool validate);

  std::optional<BencodeValue> metainfo_;
  std::string infohash_;
  BencodeValue torrent_parameters_ = BencodeValue::dict();
  std::vector<std::filesystem::path> files_list_;
  mutable std::shared_ptr<const lt::torrent_info> torrent_info_;
};

class TorrentDefNoMetainfo : public TorrentDef {
 public:
  // `infohash` must be exactly 20 bytes (std::invalid_argument otherwise).
  TorrentDefNoMetainfo(std::string infohash, std::string name, std::optional<std::string> url = {});

  const std::string& get_infohash() const override { return infohash_; }
  const BencodeValue* get_metainfo() const override { return nullptr; }
  std::string get_name() const override { return name_; }
  std::string get_name_utf8() const override;
  std::string get_name_as_unicode() const override;
  std::vector<TorrentFile> get_files_with_length(const std::optional<Extensions>& = {}) const override { return {}; }
  std::int64_t get_length(const std::optional<std::set<std::string>>& = {}) const override { return 0; }
  std::int64_t get_nr_pieces() const override { return 0; }
  std::string get_pieces() const override { return {}; }
  std::int64_t get_piece_length() const override { return 0; }
  std::int64_t get_creation_date() const override { return 0; }
  std::optional<std::string> get_tracker() const override { return std::nullopt; }
  std::vector<std::vector<std::string>> get_tracker_hierarchy() const override { return {}; }
  std::vector<std::string> get_trackers_as_single_tuple() const override;
  bool is_multifile_torrent() const override { return false; }
  bool is_private() const override { return false; }
  std::string get_encoding() const override { return "utf-8"; }
  const std::optional<std::string>& get_url() const { return url_; }

 private:
  std::string infohash_;
  std::string name_;
  std::optional<std::string> url_;
};

// What a magnet link names: display name, infohash (20 bytes) and trackers.
struct MagnetLink {
  std::optional<std::string> name;
  std::optional<std::string> infohash;
  std::vector<std::string> trackers;
};

// Parses a "magnet:" URL; everything empty for any other URL.
MagnetLink parse_magnetlink(std::string_view url);

// A URL with a scheme and a network location and no inner blank; "udp" URLs count.
bool is_valid_url(std::string_view url);
// 40 hexadecimal digits.
bool is_infohash(std::string_view text);
// The engine's DHT scrape extension is never used.
inline bool has_bep33_support() { return false; }

// The result of create_torrent_file.
struct CreatedTorrent {
  bool success = true;
  std::filesystem::path base_dir;
  std::optional<std::filesystem::path> torrent_file_path;
  std::string metainfo;  // bencoded
  std::string infohash;  // 20 bytes
};

// Builds and hashes a new v1 torrent (no pad files) from local files. Paths that do not exist
// raise std::system_error "Path does not exist: {path}"; directories among them are skipped.
// Reads every byte of the content: call it off the event loop.
CreatedTorrent create_torrent_file(const std::vector<std::filesystem::path>& file_path_list,
                                   const BencodeValue& params,
                                   const std::optional<std::filesystem::path>& torrent_filepath = {});

// Joins the components of a "path" list, each decoded as UTF-8 or with the detected character set.
std::string pathlist2filename(const BencodeValue::List& path);

// "info"."length" of a single-file torrent; the sum of the (selected) file lengths otherwise.
std::int64_t get_length_from_metainfo(const BencodeValue& metainfo,
                                      const std::optional<std::set<std::string>>& selected_files = {});

// The local path of a "file:" URI ("file:///a%20b.torrent", "file://localhost/x", "file:/x");
// std::invalid_argument "invalid uri" for a file URI naming another host.
std::filesystem::path file_uri_to_path(std::string_view uri);

// 20 bytes <-> 40 lower-case hexadecimal digits; from_hex gives nothing for invalid text.
std::string to_hex(std::string_view bytes);
std::optional<std::string> from_hex(std::string_view text);

}  // namespace corvane
