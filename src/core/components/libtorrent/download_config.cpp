// Resume files: a small INI reader and writer in the dialect of the main configuration file,
// with the type table every key is checked against.
#include "core/components/libtorrent/download_config.hpp"

#include <algorithm>
#include <charconv>
#include <functional>
#include <map>
#include <sstream>

#include "common/files.hpp"
#include "core/components/libtorrent/base64.hpp"
#include "core/config/corvane_config.hpp"
#include "core/errors.hpp"

namespace corvane {
namespace fs = std::filesystem;

namespace {

// Reads and writes a download's resume file as INI text. parse splits the text into (section, key)
// pairs holding raw values, and from_text checks each expected key against its type and range,
// gathering every failing key into a single InvalidConfigException. to_text writes the same keys
// in a fixed order, quoting text values so that unquote on reading gives them back unchanged. The
// destination directory is stored relative to the state directory when it lies inside it, and is
// resolved against that directory again on reading. Metainfo and resume data are kept as base64 of
// their bencoding and decoded only on request.
std::string trim(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t\r");
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(" \t\r");
  return std::string(text.substr(begin, end - begin + 1));
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Matching ignores case, so "Yes" gives true and "OFF" gives false; anything else, such as "2",
// gives nullopt and the caller reports the key as invalid.
std::optional<bool> parse_bool(const std::string& text) {
  const auto t = lower(text);
  for (const char* yes : {"true", "1", "yes", "on", "t", "y"})
    if (t == yes) return true;
  for (const char* no : {"false", "0", "no", "off", "f", "n"})
    if (t == no) return false;
  return std::nullopt;
}

// from_chars stops at the first character it cannot use, so end must reach the end of the text:
// "12abc", " 12" and "+12" are all rejected. An empty text or a value outside int64 also gives
// nullopt.
std::optional<std::int64_t> parse_int(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// quoted records whether the value had enclosing quotes, so text readers can tell a quoted comma
// apart from a list.
struct RawValue {
  std::string text;
  bool quoted = false;
};

// Triple quotes are tried before single ones and need at least six characters; for example `"a,
// b"` becomes text a, b with quoted set, and a bare `""` becomes empty quoted text.
RawValue unquote(const std::string& value) {
  for (const std::string quote : {"\"\"\"", "'''"})
    if (value.size() >= 6 && value.starts_with(quote) && value.ends_with(quote))
      return {value.substr(3, value.size() - 6), true};
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
    return {value.substr(1, value.size() - 2), true};
  return {value, false};
}

// Quotes text so the reader gets it back; line breaks cannot be stored in this format.
std::string quote(const std::string& text) {
  // parse reads one value per line, so the check has to come before any quoting.
  if (text.find_first_of("\r\n") != std::string::npos)
    throw InvalidConfigException("DownloadConfig is invalid: a value contains a line break");
  const bool has_double = text.find('"') != std::string::npos;
  const bool has_single = text.find('\'') != std::string::npos;
  // Quotes are needed when trimming would drop edge whitespace, when an empty value must stay
  // distinguishable, when unquote could strip the value's own quotes, or when a comma would make
  // text_value reject it.
  const bool needs_quotes = text.empty() || std::isspace(static_cast<unsigned char>(text.front())) ||
                            std::isspace(static_cast<unsigned char>(text.back())) || has_double || has_single ||
                            text.find_first_of(",#") != std::string::npos;
  if (!needs_quotes) return text;
  // A text holding both quote kinds, such as a'b"c, becomes """a'b"c""" when it neither contains
  // """ nor ends in a double quote; otherwise the ''' form is tried under the same rules.
  if (has_double && has_single) {
    if (text.find("\"\"\"") == std::string::npos && text.back() != '"') return "\"\"\"" + text + "\"\"\"";
    if (text.find("'''") == std::string::npos && text.back() != '\'') return "'''" + text + "'''";
    throw InvalidConfigException("DownloadConfig is invalid: a value cannot be quoted");
  }
  return has_double ? "'" + text + "'" : "\"" + text + "\"";
}

// parse_bool lowercases its input, so these capitalised words read back correctly.
std::string format_bool(bool value) { return value ? "True" : "False"; }

// Examples: {} gives ",", {3} gives "3," and {1, 2} gives "1, 2". The reader skips empty items, so
// a lone comma reads back as an empty list.
std::string format_list(const std::vector<std::int64_t>& values) {
  if (values.empty()) return ",";
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(values[i]);
  }
  if (values.size() == 1) out += ",";
  return out;
}

using Document = std::map<std::pair<std::string, std::string>, RawValue>;

// Keys that appear before any header go under the empty section name, and a repeated key
// overwrites the earlier one. Only the first '=' splits a line, so values may themselves contain
// '='.
Document parse(const std::string& text) {
  Document document;
  std::istringstream in(text);
  std::string line;
  std::string section;
  while (std::getline(in, line)) {
    const auto t = trim(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t.front() == '[') {
      if (t.back() != ']') throw InvalidConfigException("DownloadConfig is invalid: bad section header " + t);
      // A header such as "[ state ]" gives the section name "state".
      section = trim(std::string_view(t).substr(1, t.size() - 2));
      continue;
    }
    const auto equals = t.find('=');
    if (equals == std::string::npos || equals == 0)
      throw InvalidConfigException("DownloadConfig is invalid: bad line " + t);
    document[{section, trim(std::string_view(t).substr(0, equals))}] = unquote(trim(std::string_view(t).substr(equals + 1)));
  }
  return document;
}

}  // namespace

DownloadConfig::DownloadConfig(fs::path state_dir) : state_dir_(std::move(state_dir)) {}

// The whole file is read into memory first; no part of the parsing touches the file.
DownloadConfig DownloadConfig::load(const fs::path& path, fs::path state_dir) {
  return from_text(common::read_file(path), std::move(state_dir));
}

DownloadConfig DownloadConfig::from_text(const std::string& text, fs::path state_dir) {
  const auto document = parse(text);
  DownloadConfig config(std::move(state_dir));
  std::vector<std::string> failed;
  // A key that is present but fails its check is recorded as "section.key" and reading carries on,
  // so the exception names every bad key, e.g. "download_defaults.hops, state.metainfo".
  const auto read = [&](const char* section, const char* key, const std::function<bool(const RawValue&)>& apply) {
    const auto found = document.find({section, key});
    if (found == document.end()) return;  // missing keys keep their fresh value
    if (!apply(found->second)) failed.push_back(std::string(section) + "." + key);
  };
  const auto boolean = [](bool& target) {
    return [&target](const RawValue& raw) {
      auto value = parse_bool(raw.text);
      if (value) target = *value;
      return value.has_value();
    };
  };
  // A value outside [low, high] leaves the target untouched and fails, so hops must lie in 0..3
  // and time_added must not be negative.
  const auto integer = [](std::int64_t& target, std::int64_t low, std::int64_t high) {
    return [&target, low, high](const RawValue& raw) {
      auto value = parse_int(raw.text);
      if (!value || *value < low || *value > high) return false;
      target = *value;
      return true;
    };
  };
  const auto text_value = [](std::string& target) {
    return [&target](const RawValue& raw) {
      // An unquoted value containing a comma is list syntax, not text, so it is rejected.
      if (!raw.quoted && raw.text.find(',') != std::string::npos) return false;
      target = raw.text;
      return true;
    };
  };
  read("download_defaults", "saveas", text_value(config.saveas_));
  read("download_defaults", "hops", integer(config.hops_, 0, 3));
  read("download_defaults", "safe_seeding", boolean(config.safe_seeding_));
  read("download_defaults", "user_stopped", boolean(config.user_stopped_));
  read("download_defaults", "share_mode", boolean(config.share_mode_));
  read("download_defaults", "upload_mode", boolean(config.upload_mode_));
  read("download_defaults", "time_added", integer(config.time_added_, 0, INT64_MAX));
  // Items are split at commas and empty items are skipped: "3," gives {3}, "," gives {} and "1, 2"
  // gives {1, 2}. Any item that is negative or not a number fails the whole key and leaves
  // selected_files_ as it was.
  read("download_defaults", "selected_file_indexes", [&](const RawValue& raw) {
    std::vector<std::int64_t> indexes;
    std::string_view rest = raw.text;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const auto item = trim(rest.substr(0, comma));
      rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
      if (item.empty()) continue;
      auto value = parse_int(item);
      if (!value || *value < 0) return false;
      indexes.push_back(*value);
    }
    config.selected_files_ = std::move(indexes);
    return true;
  });
  read("download_defaults", "channel_download", boolean(config.channel_download_));
  read("download_defaults", "add_to_channel", boolean(config.add_to_channel_));
  read("download_defaults", "bootstrap_download", boolean(config.bootstrap_download_));
  read("state", "metainfo", text_value(config.metainfo_));
  read("state", "engineresumedata", text_value(config.engineresumedata_));
  if (!failed.empty()) {
    std::string names;
    for (const auto& name : failed) names += (names.empty() ? "" : ", ") + name;
    throw InvalidConfigException("DownloadConfig is invalid: " + names);
  }
  return config;
}

// Going through the setters lets set_dest_dir turn a save path inside the state directory into a
// relative one.
DownloadConfig DownloadConfig::from_defaults(const DownloadDefaultsSettings& defaults, fs::path state_dir) {
  DownloadConfig config(std::move(state_dir));
  config.set_hops(defaults.number_hops);
  config.set_safe_seeding(defaults.safeseeding_enabled);
  config.set_dest_dir(defaults.saveas);
  return config;
}

std::string DownloadConfig::to_text() const {
  std::string out = "[download_defaults]\n";
  const auto line = [&out](const char* key, const std::string& value) {
    out += key;
    out += " = ";
    out += value;
    out += '\n';
  };
  line("saveas", quote(saveas_));
  line("hops", std::to_string(hops_));
  line("safe_seeding", format_bool(safe_seeding_));
  line("user_stopped", format_bool(user_stopped_));
  line("share_mode", format_bool(share_mode_));
  line("upload_mode", format_bool(upload_mode_));
  line("time_added", std::to_string(time_added_));
  line("selected_file_indexes", format_list(selected_files_));
  line("channel_download", format_bool(channel_download_));
  line("add_to_channel", format_bool(add_to_channel_));
  line("bootstrap_download", format_bool(bootstrap_download_));
  if (name_) {
    // Informative only; a name that cannot be stored in one line is stored without its breaks.
    std::string name = *name_;
    std::replace_if(name.begin(), name.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    // If the name still cannot be quoted, its line is left out rather than failing the whole file.
    try {
      line("name", quote(name));
    } catch (const InvalidConfigException&) {
    }
  }
  // The [state] section must come last, because parse gives every later key to the section most
  // recently opened.
  out += "\n[state]\n";
  line("metainfo", quote(metainfo_));
  line("engineresumedata", quote(engineresumedata_));
  return out;
}

// to_text runs in full before the write starts, so a value that cannot be quoted throws before the
// file is touched.
void DownloadConfig::write(const fs::path& path) const { common::write_file_atomically(path, to_text(), true); }

// With state_dir /s, the path /s/dl/x is stored as "dl/x"; /other/x, or any path that leaves /s
// through "..", is stored as given; a relative path is also stored as given.
void DownloadConfig::set_dest_dir(const fs::path& path) {
  if (!state_dir_.empty() && path.is_absolute()) {
    const auto relative = path.lexically_normal().lexically_relative(state_dir_.lexically_normal());
    if (!relative.empty() && *relative.begin() != ".." && relative.is_relative()) {
      saveas_ = relative.string();
      return;
    }
  }
  saveas_ = path.string();
}

// This is not const because an empty saveas_ is first filled with the default directory, made
// relative if it lies inside state_dir_. A relative saveas_ is then joined onto state_dir_.
fs::path DownloadConfig::get_dest_dir() {
  if (saveas_.empty()) set_dest_dir(default_download_directory());
  fs::path path(saveas_);
  if (path.is_relative() && !state_dir_.empty()) return state_dir_ / path;
  return path;
}

namespace {

// An empty field and text that is not valid base64 both give nullopt; otherwise the result of
// bdecode_compat is returned as is.
std::optional<BencodeValue> decode_state(const std::string& text) {
  if (text.empty()) return std::nullopt;
  auto bytes = base64_decode(text);
  if (!bytes) return std::nullopt;
  return bdecode_compat(*bytes);
}

}  // namespace

// The bencoded bytes are base64-encoded so they fit on one quotable line of the file.
void DownloadConfig::set_metainfo(const BencodeValue& metainfo) { metainfo_ = base64_encode(bencode(metainfo)); }

std::optional<BencodeValue> DownloadConfig::get_metainfo() const { return decode_state(metainfo_); }

void DownloadConfig::set_engineresumedata(const BencodeValue& resume_data) {
  engineresumedata_ = base64_encode(bencode(resume_data));
}

std::optional<BencodeValue> DownloadConfig::get_engineresumedata() const { return decode_state(engineresumedata_); }

}  // namespace corvane
