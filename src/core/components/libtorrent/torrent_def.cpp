// Torrent definitions on top of libtorrent's parser, hasher and torrent creator.
#include "core/components/libtorrent/torrent_def.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>

#include <libtorrent/create_torrent.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/torrent_info.hpp>

#include "common/files.hpp"
#include "common/logging.hpp"
#include "core/components/libtorrent/text_decoding.hpp"

namespace corvane {
namespace fs = std::filesystem;

namespace {

// The logger is a function-local static, so it is created on first use and then shared by every
// later call.
const common::Logger& log() {
  static const auto logger = common::get_logger("TorrentDef");
  return logger;
}

// Returns the raw 20-byte SHA-1 digest, not hex; infohashes are kept in this binary form, and
// to_hex turns them into 40 digits.
std::string sha1(std::string_view data) {
  return lt::hasher(data.data(), static_cast<int>(data.size())).final().to_string();
}

// Each char goes through unsigned char because std::tolower on a negative char value is undefined
// behaviour.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Joins with "/" and adds no leading or trailing separator: {"dir", "a.txt"} gives "dir/a.txt",
// and an empty list gives "".
std::string join_path(const std::vector<std::string>& components) {
  std::string out;
  for (const auto& component : components) {
    if (!out.empty()) out += '/';
    out += component;
  }
  return out;
}

// Decodes every component of a path list with `decoder`; nothing when one fails or one is not text.
template <typename Decoder>
std::optional<std::string> decode_path(const BencodeValue& path, Decoder decoder) {
  if (!path.is_list()) return std::nullopt;
  std::vector<std::string> components;
  for (const auto& component : path.as_list()) {
    if (!component.is_string()) return std::nullopt;
    auto decoded = decoder(component.as_string());
    if (!decoded) return std::nullopt;
    components.push_back(std::move(*decoded));
  }
  // An empty list joins to "", which still counts as a success.
  return join_path(components);
}

// Serves as a Decoder for decode_path and passes the bytes through unchanged only when they are
// already valid UTF-8.
std::optional<std::string> decode_utf8(const std::string& bytes) {
  if (!text::is_valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

}  // namespace

// Writes two lower-case digits per byte, high nibble first: byte 0xAB gives "ab", so a 20-byte
// infohash becomes 40 characters.
std::string to_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  return out;
}

std::optional<std::string> from_hex(std::string_view text) {
  // Odd lengths are refused up front so that the loop can always read text[i + 1].
  if (text.size() % 2 != 0) return std::nullopt;
  // Maps one digit in either case to 0 to 15, and anything else to -1.
  const auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = value(text[i]);
    const int low = value(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // Example "4a": high is 4 and low is 10, so the byte is 4*16+10 = 74.
    out += static_cast<char>(high * 16 + low);
  }
  return out;
}

// ---- TorrentDef ----

TorrentDef::TorrentDef() = default;

TorrentDef::TorrentDef(BencodeValue metainfo, bool ignore_validation) {
  // The flag is inverted here because set_metainfo takes "validate", so by default libtorrent's
  // parser runs.
  set_metainfo(std::move(metainfo), !ignore_validation);
}

// The parameters are taken only when no metainfo is given and they are a dictionary; with
// metainfo, set_metainfo fills the parameters from it instead, and a non-dictionary leaves the
// default empty dictionary.
TorrentDef::TorrentDef(std::optional<BencodeValue> metainfo, BencodeValue torrent_parameters, bool ignore_validation) {
  if (metainfo) {
    set_metainfo(std::move(*metainfo), !ignore_validation);
  } else if (torrent_parameters.is_dict()) {
    torrent_parameters_ = std::move(torrent_parameters);
  }
}

TorrentDef::~TorrentDef() = default;

void TorrentDef::set_metainfo(BencodeValue metainfo, bool validate) {
  if (!metainfo.is_dict()) throw TorrentDefError("Metainfo is not a dictionary");
  const auto* info = metainfo.find_dict("info");
  // With validation, libtorrent parses a re-encoding of the whole metainfo and the result is
  // cached in torrent_info_; without it the cache is cleared, so torrent_info() parses on first
  // request.
  if (validate) {
    const auto encoded = bencode(metainfo);
    lt::error_code error;
    auto parsed = std::make_shared<const lt::torrent_info>(lt::span<char const>(encoded.data(), static_cast<std::ptrdiff_t>(encoded.size())),
                                                           error, lt::from_span);
    if (error) throw TorrentDefError(error.message());
    torrent_info_ = std::move(parsed);
  } else {
    torrent_info_.reset();
  }
  if (!info) throw TorrentDefError("Metainfo has no info dictionary");
  // The infohash is the SHA-1 of the info dictionary as bencode re-encodes it, stored as 20 raw
  // bytes.
  infohash_ = sha1(bencode(*info));
  // metainfo_ must be assigned before the copy below, which reads it.
  metainfo_ = std::move(metainfo);
  copy_metainfo_to_torrent_parameters();
}

// Copies only the keys that are present, with "name" and "piece length" taken from the info
// dictionary; keys already in the parameters and absent from the metainfo, such as one set by
// set_encoding, are kept.
void TorrentDef::copy_metainfo_to_torrent_parameters() {
  if (!metainfo_) return;
  for (const char* key : {"comment", "created by", "creation date", "announce", "announce-list", "nodes",
                          "httpseeds", "urllist"})
    if (const auto* value = metainfo_->find(key)) torrent_parameters_.set(key, *value);
  if (const auto* info = metainfo_->find_dict("info"))
    for (const char* key : {"name", "piece length"})
      if (const auto* value = info->find(key)) torrent_parameters_.set(key, *value);
}

std::shared_ptr<TorrentDef> TorrentDef::load(const fs::path& path) {
  // Errors from read_file reach the caller unchanged.
  return load_from_memory(common::read_file(path));
}

std::shared_ptr<TorrentDef> TorrentDef::load_from_memory(std::string_view data) {
  // Any value that decodes is passed on; the constructor checks that it is a dictionary with an
  // "info" key.
  auto metainfo = bdecode_compat(data);
  if (!metainfo) throw TorrentDefError("Data is not a bencoded string");
  return load_from_dict(std::move(*metainfo));
}

std::shared_ptr<TorrentDef> TorrentDef::load_from_dict(BencodeValue metainfo) {
  return std::make_shared<TorrentDef>(std::move(metainfo));
}

// The method is const yet fills the mutable cache on first call; a parse failure throws
// TorrentDefError and caches nothing, so each later call parses again.
std::shared_ptr<const lt::torrent_info> TorrentDef::torrent_info() const {
  if (!metainfo_) return nullptr;
  if (!torrent_info_) {
    const auto encoded = bencode(*metainfo_);
    lt::error_code error;
    auto parsed = std::make_shared<const lt::torrent_info>(lt::span<char const>(encoded.data(), static_cast<std::ptrdiff_t>(encoded.size())),
                                                           error, lt::from_span);
    if (error) throw TorrentDefError(error.message());
    torrent_info_ = std::move(parsed);
  }
  return torrent_info_;
}

std::string TorrentDef::get_name() const {
  // Reads from the parameters, so after set_name this returns the new name even when the metainfo
  // holds another.
  const auto* name = torrent_parameters_.find_string("name");
  return name ? *name : std::string();
}

// Decodes with get_encoding(), which is "utf-8" unless set_encoding stored another name; when that
// fails, every byte is read as Latin-1, so this never fails.
std::string TorrentDef::get_name_utf8() const {
  const auto raw = get_name();
  if (auto decoded = text::decode(raw, get_encoding())) return *decoded;
  return text::latin1_to_utf8(raw);
}

// Reads the metainfo's info dictionary rather than the parameters. The order is: a valid
// "name.utf-8"; then "name" decoded with the top-level "encoding"; then "name" when it is already
// UTF-8; last, "name" with every byte outside 1 to 127 turned into "?".
std::string TorrentDef::get_name_as_unicode() const {
  const BencodeValue* info = metainfo_ ? metainfo_->find_dict("info") : nullptr;
  if (!info) return {};
  if (const auto* name = info->find_string("name.utf-8"))
    if (text::is_valid_utf8(*name)) return *name;
  if (const auto* name = info->find_string("name")) {
    if (const auto* encoding = metainfo_->find_string("encoding"))
      if (auto decoded = text::decode(*name, *encoding)) return *decoded;
    if (text::is_valid_utf8(*name)) return *name;
    return text::ascii_filter(*name);
  }
  return {};
}

std::vector<TorrentFile> TorrentDef::get_files_with_length(const std::optional<Extensions>& exts) const {
  std::vector<TorrentFile> files;
  const BencodeValue* info = metainfo_ ? metainfo_->find_dict("info") : nullptr;
  if (!info) return files;
  const auto* files_list = info->find_list("files");
  if (files_list) {
    const auto* encoding = metainfo_->find_string("encoding");
    for (const auto& entry : *files_list) {
      if (!entry.is_dict()) continue;
      // The path is tried in order: "path.utf-8" when every component is UTF-8, "path" in the
      // top-level "encoding", "path" as UTF-8, then "path" through ascii_filter, which always
      // succeeds for string components.
      std::optional<std::string> path;
      if (const auto* path_utf8 = entry.find("path.utf-8")) path = decode_path(*path_utf8, decode_utf8);
      if (const auto* raw_path = entry.find("path"); !path && raw_path) {
        if (encoding)
          path = decode_path(*raw_path, [&](const std::string& bytes) { return text::decode(bytes, *encoding); });
        if (!path) path = decode_path(*raw_path, decode_utf8);
        if (!path)
          path = decode_path(*raw_path, [](const std::string& bytes) -> std::optional<std::string> {
            return text::ascii_filter(bytes);
          });
      }
      // Reached only when neither key gives a list of strings, for example an entry without
      // "path"; such entries are left out rather than listed with an empty path.
      if (!path) continue;
      // A missing "length" counts as 0.
      files.push_back({std::move(*path), entry.find_int("length").value_or(0)});
    }
  } else {
    // A single-file torrent lists one file, named by get_name_as_unicode(), with the info
    // "length".
    files.push_back({get_name_as_unicode(), info->find_int("length").value_or(0)});
  }
  if (exts) {
    std::erase_if(files, [&](const TorrentFile& file) {
      // The extension is what follows the last dot of the last component, lower-cased, so
      // "Dir/Movie.MKV" matches "mkv". A dot before the last slash, as in "v1.2/readme", means
      // there is no extension, and such files are kept only when the set holds "".
      const auto dot = file.path.rfind('.');
      const auto slash = file.path.rfind('/');
      if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return !exts->contains("");
      return !exts->contains(lower(file.path.substr(dot + 1)));
    });
  }
  return files;
}

std::vector<std::string> TorrentDef::get_files(const std::optional<Extensions>& exts) const {
  std::vector<std::string> paths;
  // Uses the same filter and order as get_files_with_length, with the lengths dropped.
  for (auto& file : get_files_with_length(exts)) paths.push_back(std::move(file.path));
  return paths;
}

std::int64_t TorrentDef::get_length(const std::optional<std::set<std::string>>& selected_files) const {
  // The selection is matched against pathlist2filename of each raw "path"; see
  // get_length_from_metainfo.
  return metainfo_ ? get_length_from_metainfo(*metainfo_, selected_files) : 0;
}

std::int64_t TorrentDef::get_nr_pieces() const {
  // "pieces" is a concatenation of 20-byte SHA-1 hashes, so 100 bytes mean 5 pieces; integer
  // division drops any trailing partial hash.
  return static_cast<std::int64_t>(get_pieces().size() / 20);
}

std::string TorrentDef::get_pieces() const {
  const BencodeValue* info = metainfo_ ? metainfo_->find_dict("info") : nullptr;
  const auto* pieces = info ? info->find_string("pieces") : nullptr;
  return pieces ? *pieces : std::string();
}

std::int64_t TorrentDef::get_piece_length() const {
  // Reads from the parameters, so a value set by set_piece_length shows even before save; 0 when
  // there is none.
  return torrent_parameters_.find_int("piece length").value_or(0);
}

std::int64_t TorrentDef::get_creation_date() const {
  return torrent_parameters_.find_int("creation date").value_or(0);
}

std::optional<std::string> TorrentDef::get_tracker() const {
  const auto* announce = torrent_parameters_.find_string("announce");
  if (!announce) return std::nullopt;
  return *announce;
}

std::vector<std::vector<std::string>> TorrentDef::get_tracker_hierarchy() const {
  std::vector<std::vector<std::string>> tiers;
  const auto* list = torrent_parameters_.find_list("announce-list");
  if (!list) return tiers;
  // Each tier becomes a list of its string URLs; a bare string tier becomes a one-URL tier, and a
  // tier of any other type is kept as an empty tier, so positions match the "announce-list".
  for (const auto& tier : *list) {
    std::vector<std::string> urls;
    if (tier.is_list()) {
      for (const auto& url : tier.as_list())
        if (url.is_string()) urls.push_back(url.as_string());
    } else if (tier.is_string()) {
      urls.push_back(tier.as_string());
    }
    tiers.push_back(std::move(urls));
  }
  return tiers;
}

std::vector<std::string> TorrentDef::get_trackers_as_single_tuple() const {
  std::vector<std::string> trackers;
  const auto tiers = get_tracker_hierarchy();
  // Keeps the first occurrence of each non-empty URL across the tiers: [[a,b],[b,c]] gives a, b,
  // c.
  for (const auto& tier : tiers)
    for (const auto& url : tier)
      if (!url.empty() && std::find(trackers.begin(), trackers.end(), url) == trackers.end()) trackers.push_back(url);
  // "announce" is used only when the tiers yield nothing, so a torrent that has both gives just
  // the list.
  if (trackers.empty())
    if (auto tracker = get_tracker(); tracker && !tracker->empty()) trackers.push_back(*tracker);
  return trackers;
}

bool TorrentDef::is_multifile_torrent() const {
  const BencodeValue* info = metainfo_ ? metainfo_->find_dict("info") : nullptr;
  // Only the presence of "files" counts, whatever its type.
  return info && info->contains("files");
}

bool TorrentDef::is_private() const {
  const BencodeValue* info = metainfo_ ? metainfo_->find_dict("info") : nullptr;
  const auto* flag = info ? info->find("private") : nullptr;
  if (!flag) return false;
  // An integer counts only when it is exactly 1; a string counts only when the whole string parses
  // as the number 1, so "1" is private and "1x" is not.
  if (flag->is_int()) return flag->as_int() == 1;
  if (flag->is_string()) {
    // A number written as text still counts; anything else is not private.
    try {
      std::size_t used = 0;
      // std::stoll throws for text that does not start with a number or is out of range; both
      // cases fall through to the warning below.
      const auto value = std::stoll(flag->as_string(), &used);
      if (used == flag->as_string().size()) return value == 1;
    } catch (const std::exception&) {
    }
  }
  // Reached for strings that are not wholly a number and for values of other types; integers, and
  // numeric strings other than 1, return earlier without a warning.
  log()->warn("ValueError: invalid value for the private flag");
  return false;
}

std::string TorrentDef::get_encoding() const {
  // Reads only the parameters, which hold "encoding" only after set_encoding; the copy from the
  // metainfo does not include that key.
  const auto* encoding = torrent_parameters_.find_string("encoding");
  return encoding ? *encoding : std::string("utf-8");
}

std::size_t TorrentDef::get_index_of_file_in_files(const std::optional<std::string>& file) const {
  // Throws when there is no metainfo, when the torrent has no "files" list, or when `file` is
  // empty.
  if (!metainfo_) throw TorrentDefError("TorrentDef does not have metainfo");
  const auto* info = metainfo_->find_dict("info");
  const auto* files = info ? info->find_list("files") : nullptr;
  if (!files || !file) throw TorrentDefError("File not found in single-file torrent");
  // Both sides are lexically normalized and compared with "/" separators, so "a/./b" matches
  // "a/b"; each entry's "path.utf-8" is preferred to "path", and its components are decoded by
  // pathlist2filename.
  const auto wanted = fs::path(*file).lexically_normal().generic_string();
  for (std::size_t i = 0; i < files->size(); ++i) {
    const auto& entry = (*files)[i];
    const auto* path = entry.find_list("path.utf-8");
    if (!path) path = entry.find_list("path");
    if (path && fs::path(pathlist2filename(*path)).lexically_normal().generic_string() == wanted) return i;
  }
  throw TorrentDefError("File not found in torrent");
}

// The path is made absolute against the current directory at the time of this call.
void TorrentDef::add_content(const fs::path& path) { files_list_.push_back(fs::absolute(path)); }

void TorrentDef::set_tracker(std::string url) {
  if (!is_valid_url(url)) throw TorrentDefError("Invalid URL");
  if (url.ends_with('/')) url.pop_back();
  torrent_parameters_.set("announce", std::move(url));
}

void TorrentDef::set_piece_length(std::int64_t length) { torrent_parameters_.set("piece length", length); }

void TorrentDef::set_name(std::string name) { torrent_parameters_.set("name", std::move(name)); }

void TorrentDef::set_encoding(std::string encoding) { torrent_parameters_.set("encoding", std::move(encoding)); }

void TorrentDef::save(const std::optional<fs::path>& torrent_filepath) {
  // Hashes every added file, loads the produced metainfo through set_metainfo with validation,
  // then takes the infohash the creator computed; anything create_torrent_file throws propagates.
  const auto created = create_torrent_file(files_list_, torrent_parameters_, torrent_filepath);
  auto metainfo = bdecode_compat(created.metainfo);
  if (!metainfo) throw TorrentDefError("Created torrent does not decode");
  set_metainfo(std::move(*metainfo), true);
  infohash_ = created.infohash;
}

// ---- TorrentDefNoMetainfo ----

TorrentDefNoMetainfo::TorrentDefNoMetainfo(std::string infohash, std::string name, std::optional<std::string> url)
    : infohash_(std::move(infohash)), name_(std::move(name)), url_(std::move(url)) {
  // The infohash must be in raw 20-byte form; a 40-digit hex string is refused here and has to go
  // through from_hex first.
  if (infohash_.size() != INFOHASH_LENGTH)
    throw std::invalid_argument("Infohash must be 20 bytes, got " + std::to_string(infohash_.size()));
}

// Sequences that are not valid UTF-8 are dropped rather than replaced, so the result can be
// shorter than the raw name.
std::string TorrentDefNoMetainfo::get_name_utf8() const { return text::utf8_ignoring_errors(name_); }

std::string TorrentDefNoMetainfo::get_name_as_unicode() const { return text::utf8_ignoring_errors(name_); }

std::vector<std::string> TorrentDefNoMetainfo::get_trackers_as_single_tuple() const {
  // Only magnet links give trackers, in the order of their "tr" parameters, with duplicates kept.
  if (url_ && url_->starts_with("magnet:")) return parse_magnetlink(*url_).trackers;
  return {};
}

// ---- free functions ----

namespace {

struct SplitUrl {
  std::string scheme;
  std::string netloc;
  std::string path;
  std::string query;
  std::string fragment;
};

// The usual split of a URL into scheme, network location, path, query and fragment.
SplitUrl split_url(std::string_view url) {
  // The scheme needs a letter first and then only letters, digits, "+", "-" or "."; otherwise no
  // scheme is taken. Example: "magnet:?xt=x&dn=y#f" gives scheme "magnet", no network location, an
  // empty path, query "xt=x&dn=y" and fragment "f".
  SplitUrl result;
  const auto colon = url.find(':');
  if (colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(url[0])) &&
      std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      })) {
    result.scheme = lower(url.substr(0, colon));
    url.remove_prefix(colon + 1);
  }
  if (url.starts_with("//")) {
    url.remove_prefix(2);
    const auto end = url.find_first_of("/?#");
    result.netloc = std::string(url.substr(0, end));
    url.remove_prefix(end == std::string_view::npos ? url.size() : end);
  }
  // The fragment is cut first, so a "?" inside it does not start a query.
  if (const auto hash = url.find('#'); hash != std::string_view::npos) {
    result.fragment = std::string(url.substr(hash + 1));
    url = url.substr(0, hash);
  }
  if (const auto question = url.find('?'); question != std::string_view::npos) {
    result.query = std::string(url.substr(question + 1));
    url = url.substr(0, question);
  }
  result.path = std::string(url);
  return result;
}

// "+" becomes a space, and "%" followed by two hex digits becomes that byte; any other "%" is kept
// literally. Example: "a%20b+c" gives "a b c".
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size()) {
      auto byte = from_hex(text.substr(i + 1, 2));
      if (byte) {
        out += *byte;
        i += 2;
      } else {
        out += '%';
      }
    } else {
      out += text[i];
    }
  }
  return out;
}

// Accepts upper-case base32 digits (A to Z for 0 to 25, 2 to 7 for 26 to 31) without "=" padding;
// any other character gives nothing. Each digit adds 5 bits, and a byte is emitted whenever 8 bits
// are buffered, so 32 digits (160 bits) yield exactly 20 bytes.
std::optional<std::string> base32_decode(std::string_view text) {
  std::string out;
  std::uint64_t buffer = 0;
  int bits = 0;
  for (const char c : text) {
    int value;
    if (c >= 'A' && c <= 'Z') value = c - 'A';
    else if (c >= '2' && c <= '7') value = c - '2' + 26;
    else return std::nullopt;
    buffer = (buffer << 5) | static_cast<std::uint64_t>(value);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace

// Parameters are processed left to right: a later "dn" replaces an earlier one, an invalid "xt"
// leaves any earlier infohash in place, and every "tr" is appended. Pairs without "=" or with an
// empty value are skipped, and keys and values are percent-decoded before comparison.
MagnetLink parse_magnetlink(std::string_view url) {
  MagnetLink link;
  auto parts = split_url(url);
  if (parts.scheme != "magnet") return link;
  if (const auto question = parts.path.find('?'); question != std::string::npos) {
    const auto behind = parts.path.substr(question + 1);
    parts.query = parts.query.empty() ? behind : behind + "&" + parts.query;
  }
  std::string_view query = parts.query;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
    const auto equals = pair.find('=');
    if (equals == std::string_view::npos) continue;
    const auto key = percent_decode(pair.substr(0, equals));
    const auto value = percent_decode(pair.substr(equals + 1));
    if (value.empty()) continue;
    if (key == "dn") {
      link.name = value;
    } else if (key == "xt" && value.starts_with("urn:btih:")) {
      // 9 is the length of "urn:btih:".
      const auto encoded = value.substr(9);
      std::optional<std::string> decoded;
      // 32 base32 digits and 40 hex digits both encode 20 bytes; the base32 form is upper-cased
      // because base32_decode accepts only capitals. Any other length is ignored without a
      // warning.
      if (encoded.size() == 32) {
        std::string upper = encoded;
        std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
        decoded = base32_decode(upper);
        if (!decoded) log()->warn("Invalid infohash: {}; Error: {}", encoded, "Non-base32 digit found");
      } else if (encoded.size() == 40) {
        decoded = from_hex(encoded);
        if (!decoded) log()->warn("Invalid infohash: {}; Error: {}", encoded, "Non-hexadecimal digit found");
      }
      if (decoded) link.infohash = std::move(decoded);
    } else if (key == "tr") {
      link.trackers.push_back(value);
    }
  }
  return link;
}

bool is_valid_url(std::string_view url) {
  // Leading and trailing blanks are trimmed; any blank left inside rejects the URL.
  const auto begin = url.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return false;
  const auto end = url.find_last_not_of(" \t\r\n");
  std::string trimmed(url.substr(begin, end - begin + 1));
  if (trimmed.find_first_of(" \t\r\n") != std::string::npos) return false;
  if (lower(trimmed.substr(0, 3)) == "udp") trimmed = "http" + lower(trimmed).substr(3);
  const auto parts = split_url(trimmed);
  return !parts.scheme.empty() && !parts.netloc.empty();
}

bool is_infohash(std::string_view text) {
  // Hex digits of either case count; raw 20-byte infohashes do not.
  return text.size() == 40 && std::all_of(text.begin(), text.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c));
         });
}

// The local path of a "file:" URI: "file:///a%20b.torrent", "file://localhost/x", "file:/x".
fs::path file_uri_to_path(std::string_view uri) {
  std::string_view rest(uri);
  // Without a colon, find gives npos, and npos + 1 wraps to 0, so the whole text is taken as the
  // path.
  rest.remove_prefix(rest.find(':') + 1);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    const auto host = rest.substr(0, slash);
    if (!host.empty() && host != "localhost") throw std::invalid_argument("invalid uri");
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash);
  }
  std::string path;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%' && i + 2 < rest.size()) {
      if (auto byte = from_hex(rest.substr(i + 1, 2))) {
        path += *byte;
        i += 2;
        continue;
      }
    }
    path += rest[i];
  }
  return path;
}

std::string pathlist2filename(const BencodeValue::List& path) {
  std::vector<std::string> components;
  // Non-string components are skipped; a component that fails detection or decoding is kept as its
  // raw bytes.
  for (const auto& component : path) {
    if (!component.is_string()) continue;
    auto decoded = text::decode_with_detection(component.as_string());
    components.push_back(decoded ? *decoded : component.as_string());
  }
  return join_path(components);
}

std::int64_t get_length_from_metainfo(const BencodeValue& metainfo,
                                      const std::optional<std::set<std::string>>& selected_files) {
  const auto* info = metainfo.find_dict("info");
  if (!info) return 0;
  const auto* files = info->find_list("files");
  // A single-file torrent gives its info "length", or 0 when that is missing.
  if (!files) return info->find_int("length").value_or(0);
  std::int64_t total = 0;
  // An empty selection counts like no selection, so every file counts.
  const bool filter = selected_files && !selected_files->empty();
  for (const auto& entry : *files) {
    const auto length = entry.find_int("length").value_or(0);
    // Entries with a missing, zero or negative length add nothing and are never matched against
    // the selection.
    if (length <= 0) continue;
    if (filter) {
      // The selection is matched against the raw "path" list joined by pathlist2filename, never
      // against "path.utf-8".
      const auto* path = entry.find_list("path");
      if (!path || !selected_files->contains(pathlist2filename(*path))) continue;
    }
    total += length;
  }
  return total;
}

CreatedTorrent create_torrent_file(const std::vector<fs::path>& file_path_list, const BencodeValue& params,
                                   const std::optional<fs::path>& torrent_filepath) {
  std::vector<fs::path> files;
  // Directories in the list are skipped, not walked; a missing path, or one whose status cannot be
  // read, throws before anything is hashed.
  for (const auto& given : file_path_list) {
    std::error_code error;
    const auto status = fs::status(given, error);
    if (error || !fs::exists(status))
      throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                              "Path does not exist: " + given.string());
    // Each file is made absolute and normalized so the common-directory search below compares
    // plain component sequences.
    if (fs::is_regular_file(status)) files.push_back(fs::absolute(given).lexically_normal());
  }
  if (files.empty()) throw std::runtime_error("No files to put into the torrent");

  fs::path base_dir;
  if (files.size() > 1) {
    // The deepest directory that holds every file.
    const auto contains = [](const fs::path& directory, const fs::path& path) {
      return std::mismatch(directory.begin(), directory.end(), path.begin(), path.end()).first == directory.end();
    };
    // Starts at the first file's directory and climbs until it holds every file's directory, or
    // until it reaches the root.
    fs::path shared_dir = files.front().parent_path();
    for (const auto& file : files)
      while (!contains(shared_dir, file.parent_path()) && shared_dir != shared_dir.root_path())
        shared_dir = shared_dir.parent_path();
    if (shared_dir == shared_dir.root_path())
      throw std::runtime_error("The files have no common directory below the file system root");
    // base_dir is the parent of the common directory, so that directory's name becomes the first
    // component of every path. Example: /home/u/album/a.mp3 and /home/u/album/cd2/b.mp3 give
    // base_dir /home/u and the paths "album/a.mp3" and "album/cd2/b.mp3".
    base_dir = shared_dir.parent_path();
  } else {
    // A single file is stored under its bare file name.
    base_dir = files.front().parent_path();
  }

  lt::file_storage storage;
  for (const auto& file : files)
    storage.add_file(file.lexically_relative(base_dir).generic_string(), static_cast<std::int64_t>(fs::file_size(file)));

  // 0 when absent, which lets libtorrent choose the piece size.
  const int piece_length = static_cast<int>(params.find_int("piece length").value_or(0));
  lt::create_torrent torrent(storage, piece_length, lt::create_torrent::v1_only);

  // Empty values count as absent; a non-empty value that is not UTF-8 aborts creation.
  const auto text_param = [&](const char* key) -> std::optional<std::string> {
    const auto* value = params.find_string(key);
    if (!value || value->empty()) return std::nullopt;
    if (!text::is_valid_utf8(*value)) throw std::runtime_error(std::string("Parameter is not UTF-8: ") + key);
    return *value;
  };
  if (auto comment = text_param("comment")) torrent.set_comment(comment->c_str());
  if (auto creator = text_param("created by")) torrent.set_creator(creator->c_str());
  // "announce" goes into tier 0.
  if (auto announce = text_param("announce")) torrent.add_tracker(*announce, 0);
  if (const auto* announce_list = params.find_list("announce-list")) {
    // Every URL of "announce-list" gets its own tier from 1 upward, even URLs that share a
    // sub-list: [[a,b],[c]] gives a:1, b:2, c:3.
    int tier = 1;
    const auto add = [&](const BencodeValue& url) {
      if (url.is_string() && !url.as_string().empty()) torrent.add_tracker(url.as_string(), tier++);
    };
    for (const auto& entry : *announce_list) {
      if (entry.is_list())
        for (const auto& url : entry.as_list()) add(url);
      else
        add(entry);
    }
  }
  // Only [host, port] pairs with a string host and an integer port are added; other entries are
  // skipped.
  if (const auto* nodes = params.find_list("nodes"))
    for (const auto& node : *nodes)
      if (node.is_list() && node.as_list().size() == 2 && node.as_list()[0].is_string() && node.as_list()[1].is_int())
        torrent.add_node({node.as_list()[0].as_string(), static_cast<int>(node.as_list()[1].as_int())});
  if (auto seed = text_param("httpseeds")) torrent.add_http_seed(*seed);
  // Added only when exactly one path was passed in; "urllist" is read here as a single string.
  if (auto seed = text_param("urllist"); seed && file_path_list.size() == 1) torrent.add_url_seed(*seed);

  lt::error_code error;
  // Reads every file under base_dir, where the relative paths in storage resolve.
  lt::set_piece_hashes(torrent, base_dir.string(), error);
  if (error) throw std::system_error(error, "Hashing the torrent's files failed");

  CreatedTorrent result;
  std::vector<char> encoded;
  lt::bencode(std::back_inserter(encoded), torrent.generate());
  result.metainfo.assign(encoded.begin(), encoded.end());
  // The produced bytes are decoded again so that the infohash is computed as set_metainfo computes
  // it: the SHA-1 of the re-encoded info dictionary.
  const auto decoded = bdecode_compat(result.metainfo);
  if (!decoded || !decoded->find_dict("info")) throw std::runtime_error("The created torrent does not decode");
  result.infohash = sha1(bencode(*decoded->find_dict("info")));
  result.base_dir = base_dir;
  if (torrent_filepath) {
    // The file is written only after hashing and the decode check succeed.
    common::write_file_atomically(*torrent_filepath, result.metainfo);
    result.torrent_file_path = torrent_filepath;
  }
  return result;
}

}  // namespace corvane
