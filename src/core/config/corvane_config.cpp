/*
 * Loads, validates, stores and serialises the core settings through one static table of sections
 * and keys. Each KeyDescriptor binds a name to a CorvaneConfig member through member pointers,
 * together with its type, nullability, optional rule and environment variable. The INI reader, INI
 * writer, JSON export and JSON change requests therefore all share the same getters, setters and
 * checks. Reading goes parse_ini, unquote, convert_text, then the key's setter. Writing compares
 * each key with a default-constructed baseline and stores only the differences, quoted so they
 * read back as the same text. JSON changes are converted and validated in full before any value is
 * set.
 */
#include "core/config/corvane_config.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/files.hpp"
#include "common/logging.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// A function-local static, so the logger is created once, on first use.
const common::Logger& log() {
  static const auto logger = common::get_logger("CorvaneConfig");
  return logger;
}

// A key's value in type-neutral form; monostate is "absent".
using Value = std::variant<std::monostate, bool, std::int64_t, double, std::string>;
enum class Type { boolean, integer, real, text };

using Rule = std::function<std::optional<std::string>(const Value&)>;

// Rules look only at integers; every other alternative, including monostate, passes unchecked.
Rule range(std::int64_t low, std::int64_t high, std::string message) {
  return [=](const Value& v) -> std::optional<std::string> {
    // Both bounds are inclusive: range(0, 5, ...) accepts 0 and 5 and rejects 6 and -1.
    if (auto n = std::get_if<std::int64_t>(&v); n && (*n < low || *n > high)) return message;
    return std::nullopt;
  };
}

// at_least(1, ...) rejects 0 and accepts 1; there is no upper bound.
Rule at_least(std::int64_t low, std::string message) {
  return [=](const Value& v) -> std::optional<std::string> {
    if (auto n = std::get_if<std::int64_t>(&v); n && *n < low) return message;
    return std::nullopt;
  };
}

Rule one_of(std::vector<std::string> choices) {
  return [=](const Value& v) -> std::optional<std::string> {
    auto s = std::get_if<std::string>(&v);
    // Non-string values pass. A rejected string gets a message listing the choices, such as "Value
    // must be one of forever, never, ratio, time".
    if (!s || std::find(choices.begin(), choices.end(), *s) != choices.end()) return std::nullopt;
    std::string message = "Value must be one of";
    // The first choice follows a space, each later one follows ", ".
    for (std::size_t i = 0; i < choices.size(); ++i) message += (i ? ", " : " ") + choices[i];
    return message;
  };
}

// "<host>:<port>" of a proxy, or ":" when none: the port is empty or a number within 0..65535.
Rule host_and_port() {
  return [](const Value& v) -> std::optional<std::string> {
    const auto* s = std::get_if<std::string>(&v);
    if (!s) return std::nullopt;
    // rfind splits at the last colon, so "::1:8080" gives port "8080". ":" gives an empty port,
    // which is accepted, while text with no colon at all is rejected.
    const auto colon = s->rfind(':');
    if (colon == std::string::npos) return "Value must have the form host:port";
    const auto port = s->substr(colon + 1);
    if (port.empty()) return std::nullopt;
    // Requiring at most five digits keeps stoi within range. "99999" passes that test but fails
    // the 65535 limit, and "-1" fails the digit test.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535)
      return "Port must be in range [0..65535]";
    return std::nullopt;
  };
}

// env is an environment variable name or null. get and set capture the member pointers given to
// key().
struct KeyDescriptor {
  std::string name;
  Type type;
  bool nullable;
  Rule rule;
  const char* env;
  std::function<Value(const CorvaneConfig&)> get;
  std::function<void(CorvaneConfig&, const Value&)> set;
};

struct SectionDescriptor {
  std::string name;
  std::vector<KeyDescriptor> keys;
};

// Any type other than bool, int64_t or double is classed as text. Because setters use
// std::get<Plain>, each member must be one of the Value alternatives or an optional of one.
template <typename T> constexpr Type type_of() {
  if constexpr (std::is_same_v<T, bool>) return Type::boolean;
  else if constexpr (std::is_same_v<T, std::int64_t>) return Type::integer;
  else if constexpr (std::is_same_v<T, double>) return Type::real;
  else return Type::text;
}

// Strips std::optional from a member type and records that the key accepts None or null.
template <typename T> struct Unwrap { using type = T; static constexpr bool nullable = false; };
template <typename T> struct Unwrap<std::optional<T>> { using type = T; static constexpr bool nullable = true; };

// Describes one key through a member pointer, so reading, writing and JSON all share one table.
template <typename Section, typename Member>
KeyDescriptor key(std::string name, Section CorvaneConfig::*section, Member Section::*member, Rule rule = {},
                  const char* env = nullptr) {
  using Plain = typename Unwrap<Member>::type;
  KeyDescriptor d{std::move(name), type_of<Plain>(), Unwrap<Member>::nullable, std::move(rule), env, {}, {}};
  d.get = [section, member](const CorvaneConfig& c) -> Value {
    // The first pointer selects the section struct inside the config, the second the member inside
    // that section.
    const Member& m = c.*section.*member;
    if constexpr (Unwrap<Member>::nullable) {
      // An empty optional becomes monostate, so an absent value compares equal to an absent
      // baseline value and is not written.
      if (!m) return std::monostate{};
      return Value(*m);
    } else {
      return Value(m);
    }
  };
  d.set = [section, member](CorvaneConfig& c, const Value& v) {
    Member& m = c.*section.*member;
    if constexpr (Unwrap<Member>::nullable) {
      // The Value must already hold Plain; convert_text and convert_json produce the key's own
      // type, and std::get throws on any other alternative.
      if (std::holds_alternative<std::monostate>(v)) m.reset();
      else m = std::get<Plain>(v);
    } else {
      m = std::get<Plain>(v);
    }
  };
  return d;
}

const std::vector<SectionDescriptor>& sections() {
  using C = CorvaneConfig;
  // A function-local static built by an immediately invoked lambda on the first call. Push order
  // sets the order of sections in to_ini; to_json's object orders its keys by name instead.
  static const std::vector<SectionDescriptor> table = [] {
    // Accepts -1 through 65535 inclusive; the vorn port below uses 0 through 65535 instead.
    const auto port_any = range(-1, 65535, "Port must be in range [-1..65535]");
    const auto positive = at_least(1, "Value must be not less than 1");
    // Bytes per second; the engine keeps rates in a signed 32-bit number.
    const auto rate = range(0, 2147483646, "Rate must be in range [0..2147483646]");
    std::vector<SectionDescriptor> t;
    t.push_back({"general",
                 {key("log_dir", &C::general, &GeneralSettings::log_dir),
                  key("version_checker_enabled", &C::general, &GeneralSettings::version_checker_enabled),
                  key("version_check_url", &C::general, &GeneralSettings::version_check_url),
                  key("version_check_repository_url", &C::general, &GeneralSettings::version_check_repository_url),
                  key("testnet", &C::general, &GeneralSettings::testnet, {}, "TESTNET"),
                  key("version", &C::general, &GeneralSettings::version)}});
    t.push_back({"tunnel_community",
                 {key("enabled", &C::tunnel_community, &TunnelCommunitySettings::enabled),
                  key("exitnode_enabled", &C::tunnel_community, &TunnelCommunitySettings::exitnode_enabled),
                  key("random_slots", &C::tunnel_community, &TunnelCommunitySettings::random_slots),
                  key("competing_slots", &C::tunnel_community, &TunnelCommunitySettings::competing_slots),
                  key("testnet", &C::tunnel_community, &TunnelCommunitySettings::testnet, {}, "TUNNEL_TESTNET"),
                  key("min_circuits", &C::tunnel_community, &TunnelCommunitySettings::min_circuits),
                  key("max_circuits", &C::tunnel_community, &TunnelCommunitySettings::max_circuits)}});
    t.push_back({"bandwidth_accounting",
                 {key("testnet", &C::bandwidth_accounting, &BandwidthAccountingSettings::testnet, {}, "BANDWIDTH_TESTNET"),
                  key("outgoing_query_interval", &C::bandwidth_accounting,
                      &BandwidthAccountingSettings::outgoing_query_interval),
                  key("max_tx_returned_in_query", &C::bandwidth_accounting,
                      &BandwidthAccountingSettings::max_tx_returned_in_query)}});
    t.push_back({"bootstrap",
                 {key("infohash", &C::bootstrap, &BootstrapSettings::infohash),
                  key("enabled", &C::bootstrap, &BootstrapSettings::enabled),
                  key("max_download_rate", &C::bootstrap, &BootstrapSettings::max_download_rate)}});
    t.push_back({"vorn",
                 {key("enabled", &C::vorn, &VornSettings::enabled),
                  key("port", &C::vorn, &VornSettings::port, range(0, 65535, "Port must be in range [0..65535]")),
                  key("address", &C::vorn, &VornSettings::address),
                  key("bootstrap_override", &C::vorn, &VornSettings::bootstrap_override),
                  key("statistics", &C::vorn, &VornSettings::statistics),
                  key("walk_interval", &C::vorn, &VornSettings::walk_interval),
                  key("walk_scaling_enabled", &C::vorn, &VornSettings::walk_scaling_enabled),
                  key("walk_scaling_upper_limit", &C::vorn, &VornSettings::walk_scaling_upper_limit)}});
    t.push_back({"discovery_community", {key("enabled", &C::discovery_community, &DiscoveryCommunitySettings::enabled)}});
    t.push_back({"dht", {key("enabled", &C::dht, &DhtSettings::enabled)}});
    t.push_back({"wickmere",
                 {key("ec_keypair_filename", &C::wickmere, &WickmereSettings::ec_keypair_filename),
                  key("ec_keypair_pubfilename", &C::wickmere, &WickmereSettings::ec_keypair_pubfilename),
                  key("testnet_keypair_filename", &C::wickmere, &WickmereSettings::testnet_keypair_filename),
                  key("secondary_key_filename", &C::wickmere, &WickmereSettings::secondary_key_filename),
                  key("testnet", &C::wickmere, &WickmereSettings::testnet, {}, "WICKMERE_TESTNET")}});
    t.push_back({"watch_folder",
                 {key("enabled", &C::watch_folder, &WatchFolderSettings::enabled),
                  key("directory", &C::watch_folder, &WatchFolderSettings::directory)}});
    t.push_back({"chant",
                 {key("enabled", &C::chant, &ChantSettings::enabled),
                  key("manager_enabled", &C::chant, &ChantSettings::manager_enabled),
                  key("channels_dir", &C::chant, &ChantSettings::channels_dir),
                  key("testnet", &C::chant, &ChantSettings::testnet, {}, "CHANT_TESTNET"),
                  key("queried_peers_limit", &C::chant, &ChantSettings::queried_peers_limit),
                  key("max_mapped_query_peers", &C::chant, &ChantSettings::max_mapped_query_peers),
                  key("channel_edit", &C::chant, &ChantSettings::channel_edit)}});
    t.push_back({"torrent_checking", {key("enabled", &C::torrent_checking, &TorrentCheckingSettings::enabled)}});
    t.push_back({"libtorrent",
                 {key("enabled", &C::libtorrent, &LibtorrentSettings::enabled),
                  key("port", &C::libtorrent, &LibtorrentSettings::port, port_any),
                  key("proxy_type", &C::libtorrent, &LibtorrentSettings::proxy_type,
                      range(0, 5, "Proxy type must be in range [0..5]")),
                  key("proxy_server", &C::libtorrent, &LibtorrentSettings::proxy_server, host_and_port()),
                  key("proxy_auth", &C::libtorrent, &LibtorrentSettings::proxy_auth),
                  key("max_connections_download", &C::libtorrent, &LibtorrentSettings::max_connections_download,
                      at_least(-1, "Value must be not less than -1")),
                  key("max_download_rate", &C::libtorrent, &LibtorrentSettings::max_download_rate, rate),
                  key("max_upload_rate", &C::libtorrent, &LibtorrentSettings::max_upload_rate, rate),
                  key("utp", &C::libtorrent, &LibtorrentSettings::utp),
                  key("dht", &C::libtorrent, &LibtorrentSettings::dht),
                  key("dht_readiness_timeout", &C::libtorrent, &LibtorrentSettings::dht_readiness_timeout),
                  key("upnp", &C::libtorrent, &LibtorrentSettings::upnp),
                  key("natpmp", &C::libtorrent, &LibtorrentSettings::natpmp),
                  key("lsd", &C::libtorrent, &LibtorrentSettings::lsd),
                  key("listen_address", &C::libtorrent, &LibtorrentSettings::listen_address)}});
    t.push_back({"download_defaults",
                 {key("anonymity_enabled", &C::download_defaults, &DownloadDefaultsSettings::anonymity_enabled),
                  key("number_hops", &C::download_defaults, &DownloadDefaultsSettings::number_hops,
                      range(0, 3, "Number hops must be in range [0..3]")),
                  key("safeseeding_enabled", &C::download_defaults, &DownloadDefaultsSettings::safeseeding_enabled),
                  key("saveas", &C::download_defaults, &DownloadDefaultsSettings::saveas),
                  key("seeding_mode", &C::download_defaults, &DownloadDefaultsSettings::seeding_mode,
                      one_of({"forever", "never", "ratio", "time"})),
                  key("seeding_ratio", &C::download_defaults, &DownloadDefaultsSettings::seeding_ratio),
                  key("seeding_time", &C::download_defaults, &DownloadDefaultsSettings::seeding_time),
                  key("channel_download", &C::download_defaults, &DownloadDefaultsSettings::channel_download),
                  key("add_download_to_channel", &C::download_defaults,
                      &DownloadDefaultsSettings::add_download_to_channel)}});
    t.push_back({"api",
                 {key("http_enabled", &C::api, &ApiSettings::http_enabled),
                  key("http_port", &C::api, &ApiSettings::http_port, port_any),
                  key("https_enabled", &C::api, &ApiSettings::https_enabled),
                  key("https_port", &C::api, &ApiSettings::https_port, port_any),
                  key("https_certfile", &C::api, &ApiSettings::https_certfile),
                  key("key", &C::api, &ApiSettings::key),
                  key("retry_port", &C::api, &ApiSettings::retry_port)}});
    t.push_back({"resource_monitor",
                 {key("enabled", &C::resource_monitor, &ResourceMonitorSettings::enabled),
                  key("cpu_priority", &C::resource_monitor, &ResourceMonitorSettings::cpu_priority,
                      range(0, 5, "Cpu priority must be in range [0..5]")),
                  key("poll_interval", &C::resource_monitor, &ResourceMonitorSettings::poll_interval, positive),
                  key("history_size", &C::resource_monitor, &ResourceMonitorSettings::history_size, positive)}});
    t.push_back({"popularity_community",
                 {key("enabled", &C::popularity_community, &PopularityCommunitySettings::enabled),
                  key("cache_dir", &C::popularity_community, &PopularityCommunitySettings::cache_dir)}});
    t.push_back({"remote_query_community",
                 {key("maximum_payload_size", &C::remote_query_community,
                      &RemoteQueryCommunitySettings::maximum_payload_size),
                  key("max_query_peers", &C::remote_query_community, &RemoteQueryCommunitySettings::max_query_peers),
                  key("max_response_size", &C::remote_query_community,
                      &RemoteQueryCommunitySettings::max_response_size),
                  key("max_channel_query_back", &C::remote_query_community,
                      &RemoteQueryCommunitySettings::max_channel_query_back),
                  key("push_updates_back_enabled", &C::remote_query_community,
                      &RemoteQueryCommunitySettings::push_updates_back_enabled),
                  key("minimal_blob_size", &C::remote_query_community,
                      &RemoteQueryCommunitySettings::minimal_blob_size),
                  key("max_entries", &C::remote_query_community, &RemoteQueryCommunitySettings::max_entries)}});
    return t;
  }();
  return table;
}

// A linear, case-sensitive search; with duplicate names the first entry would win.
const SectionDescriptor* find_section(const std::string& name) {
  for (const auto& s : sections())
    if (s.name == name) return &s;
  return nullptr;
}

const KeyDescriptor* find_key(const SectionDescriptor& section, const std::string& name) {
  for (const auto& k : section.keys)
    if (k.name == name) return &k;
  return nullptr;
}

// Characters pass through unsigned char, so bytes above 127 never reach tolower as negative
// values. Only ASCII letters change.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string trim(const std::string& text) {
  // Removing '\r' lets files with Windows line endings parse, since getline leaves it at the end
  // of each line.
  const auto begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return "";
  const auto end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

// The match is case-insensitive: "Yes", "ON" and "T" are all accepted. Empty text and anything
// else give nullopt.
std::optional<bool> parse_bool(const std::string& text) {
  static const std::vector<std::string> yes = {"true", "1", "yes", "on", "t", "y"};
  static const std::vector<std::string> no = {"false", "0", "no", "off", "f", "n"};
  const auto t = lower(text);
  if (std::find(yes.begin(), yes.end(), t) != yes.end()) return true;
  if (std::find(no.begin(), no.end(), t) != no.end()) return false;
  return std::nullopt;
}

// A value read from the INI file, after quote removal.
struct RawValue {
  std::string text;
  // Quoting changes meaning: a bare None means absent, and bare commas mean a list. Quoted, both
  // are plain text.
  bool quoted = false;
};

// Example: where("vorn", "port") gives "[vorn] port", the prefix of every conversion error.
std::string where(const std::string& section, const std::string& key) { return "[" + section + "] " + key; }

// Converts text from the file to the key's type and checks its rule.
Value convert_text(const KeyDescriptor& key, const std::string& section, const RawValue& raw) {
  // Only the bare word None means absent; "'None'" in the file is the four-letter text.
  if (!raw.quoted && raw.text == "None") {
    if (!key.nullable) throw ConfigError(where(section, key.name) + ": value must not be None");
    return std::monostate{};
  }
  const std::string& t = raw.text;
  Value value;
  switch (key.type) {
    case Type::boolean: {
      auto b = parse_bool(t);
      if (!b) throw ConfigError(where(section, key.name) + ": value is not a valid boolean: '" + t + "'");
      value = *b;
      break;
    }
    case Type::integer: {
      char* end = nullptr;
      errno = 0;
      // The whole text must be consumed, so "12abc" fails. ERANGE catches numbers beyond long
      // long. The empty check is needed because strtoll on "" returns 0 with end already at the
      // terminator.
      long long n = std::strtoll(t.c_str(), &end, 10);
      if (t.empty() || *end != '\0' || errno == ERANGE)
        throw ConfigError(where(section, key.name) + ": value is not a valid integer: '" + t + "'");
      value = static_cast<std::int64_t>(n);
      break;
    }
    case Type::real: {
      char* end = nullptr;
      // As with integers, "1.5x" fails, and empty text would otherwise read as 0.0.
      double d = std::strtod(t.c_str(), &end);
      if (t.empty() || *end != '\0')
        throw ConfigError(where(section, key.name) + ": value is not a valid float: '" + t + "'");
      value = d;
      break;
    }
    case Type::text:
      // An unquoted comma is read as a list and refused; quote_for_ini quotes any text containing
      // a comma, so written values read back.
      if (!raw.quoted && t.find(',') != std::string::npos)
        throw ConfigError(where(section, key.name) + ": value is a list, expected text: '" + t + "'");
      value = t;
      break;
  }
  // The rule runs after conversion. A None value returned earlier and never reaches it.
  if (key.rule)
    if (auto message = key.rule(value)) throw ConfigError(where(section, key.name) + ": " + *message);
  return value;
}

// Converts a JSON value from a change request; strict about types.
Value convert_json(const KeyDescriptor& key, const std::string& section, const json& v) {
  // Builds the error without throwing, so each check below can throw it directly.
  const auto fail = [&](const std::string& expected) {
    return ConfigError(where(section, key.name) + ": value must be " + expected + ", got " + v.dump());
  };
  Value value;
  // JSON null is the absent value and is allowed only on optional keys.
  if (v.is_null()) {
    if (!key.nullable) throw fail("not null");
    return std::monostate{};
  }
  switch (key.type) {
    case Type::boolean:
      if (!v.is_boolean()) throw fail("a boolean");
      value = v.get<bool>();
      break;
    case Type::integer:
      // Integer keys reject 5.0, while real keys accept any number, including integers.
      if (!v.is_number_integer()) throw fail("an integer");
      value = v.get<std::int64_t>();
      break;
    case Type::real:
      if (!v.is_number()) throw fail("a number");
      value = v.get<double>();
      break;
    case Type::text: {
      if (!v.is_string()) throw fail("a string");
      auto s = v.get<std::string>();
      // Line breaks are refused so every value fits on one INI line; quote_for_ini would refuse
      // them again when writing.
      if (s.find_first_of("\r\n") != std::string::npos) throw fail("a single line");
      value = std::move(s);
      break;
    }
  }
  if (key.rule)
    if (auto message = key.rule(value)) throw ConfigError(where(section, key.name) + ": " + *message);
  return value;
}

// monostate maps to JSON null; every other alternative becomes the matching JSON scalar.
json to_json_value(const Value& v) {
  return std::visit(
      [](const auto& x) -> json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) return nullptr;
        else return x;
      },
      v);
}

std::string format_number(double d) {
  std::string s = fmt::format("{}", d);  // shortest text that reads back as the same number
  // Example: 2.0 formats as "2" and becomes "2.0". "1e+20" keeps its 'e', and "nan" and "inf"
  // contain 'n', so they are left as they are.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";  // keep it a float on reading
  return s;
}

// Quotes a value so the reader gets the same text back; refuses what cannot round-trip safely.
std::string quote_for_ini(const std::string& text) {
  // Thrown while writing, so a value with a line break aborts to_ini and write().
  if (text.find_first_of("\r\n") != std::string::npos)
    throw ConfigError("Configuration values must not contain line breaks");
  const bool has_double = text.find('"') != std::string::npos;
  const bool has_single = text.find('\'') != std::string::npos;
  // Empty text, whitespace at either end (parse_ini trims it), any quote character, commas, '#',
  // and the word None are written quoted.
  const bool needs_quotes = text.empty() || std::isspace(static_cast<unsigned char>(text.front())) ||
                            std::isspace(static_cast<unsigned char>(text.back())) || has_double || has_single ||
                            text.find(',') != std::string::npos || text.find('#') != std::string::npos ||
                            text == "None";
  if (!needs_quotes) return text;
  // Text with both quote kinds needs a triple quote that neither appears inside it nor touches its
  // last character. When neither triple quote fits, the value is refused.
  if (has_double && has_single) {
    if (text.find("\"\"\"") == std::string::npos && text.back() != '"') return "\"\"\"" + text + "\"\"\"";
    if (text.find("'''") == std::string::npos && text.back() != '\'') return "'''" + text + "'''";
    throw ConfigError("Configuration value cannot be quoted: " + text);
  }
  // Example: say "hi" is written as 'say "hi"'.
  if (has_double) return "'" + text + "'";
  // This covers text with single quotes only: it's is written as "it's".
  return "\"" + text + "\"";
}

std::string value_to_ini(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        // Booleans are written as "True" and "False"; parse_bool reads them back
        // case-insensitively.
        if constexpr (std::is_same_v<T, std::monostate>) return "None";
        else if constexpr (std::is_same_v<T, bool>) return x ? "True" : "False";
        else if constexpr (std::is_same_v<T, std::int64_t>) return std::to_string(x);
        else if constexpr (std::is_same_v<T, double>) return format_number(x);
        else return quote_for_ini(x);
      },
      v);
}

// Triple quotes are tried first and need at least six characters: """x""" gives x. A single quote
// pair must match at both ends: 'abc' gives abc, while 'abc" stays unquoted.
RawValue unquote(const std::string& value) {
  for (const char* q : {"\"\"\"", "'''"}) {
    const std::string quote = q;
    if (value.size() >= 6 && value.starts_with(quote) && value.ends_with(quote))
      return {value.substr(3, value.size() - 6), true};
  }
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
    return {value.substr(1, value.size() - 2), true};
  return {value, false};
}

using ParsedIni = std::vector<std::tuple<std::string, std::string, RawValue>>;  // section, key, value

// Lines before the first header get section "", which find_section never matches, so from_ini
// ignores them. Line numbers in messages count from 1.
ParsedIni parse_ini(const std::string& text) {
  ParsedIni result;
  std::istringstream in(text);
  std::string line;
  std::string section;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    const auto t = trim(line);
    // A comment must start the trimmed line; a '#' later on belongs to the value.
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t.front() == '[') {
      // "[]" is rejected by the size test; a header name is trimmed, so "[ vorn ]" names vorn.
      if (t.back() != ']' || t.size() < 3)
        throw ConfigError("Invalid section header at line " + std::to_string(number) + ": " + t);
      section = trim(t.substr(1, t.size() - 2));
      continue;
    }
    const auto equals = t.find('=');
    // Lines are split at the first '=', so a value may itself contain '='; a line starting with
    // '=' has no key and is an error.
    if (equals == std::string::npos || equals == 0)
      throw ConfigError("Invalid line " + std::to_string(number) + ": " + t);
    // A repeated key yields two entries, and since from_ini applies them in order, the later one
    // wins.
    result.emplace_back(section, trim(t.substr(0, equals)), unquote(trim(t.substr(equals + 1))));
  }
  return result;
}

// The defaults against which write() decides what to store: environment overrides count as
// defaults, so they are never persisted by accident.
const CorvaneConfig& baseline() {
  // Built once through the same constructor, so it includes the environment overrides present at
  // its first use.
  static const CorvaneConfig defaults;
  return defaults;
}

void apply_environment(CorvaneConfig& config) {
  for (const auto& section : sections()) {
    for (const auto& key : section.keys) {
      if (!key.env) continue;
      // An unset or empty variable is skipped, and a value parse_bool rejects is logged and
      // ignored.
      const char* value = std::getenv(key.env);
      if (!value || !*value) continue;
      if (auto b = parse_bool(value)) key.set(config, *b);
      else log()->warn("Ignoring {}={}: not a boolean", key.env, value);
    }
  }
}

}  // namespace

const std::string& default_download_directory() {
  // Computed once per process. It prefers "CorvaneDownloads" in the working directory when that
  // folder exists, else that name inside "$HOME/Downloads" when that exists, else inside HOME.
  // Without HOME, home is empty and the result is the relative "CorvaneDownloads".
  static const std::string directory = [] {
    const fs::path name = "CorvaneDownloads";
    std::error_code ec;
    const auto cwd = fs::current_path(ec);
    if (!ec && fs::is_directory(cwd / name, ec)) return (cwd / name).string();
    const char* home_env = std::getenv("HOME");
    const fs::path home = home_env ? home_env : "";
    if (fs::is_directory(home / "Downloads", ec)) return (home / "Downloads" / name).string();
    return (home / name).string();
  }();
  return directory;
}

CorvaneConfig::CorvaneConfig(fs::path state_dir, std::optional<fs::path> file, std::optional<std::string> error)
    : state_dir_(std::move(state_dir)), file_(std::move(file)), error_(std::move(error)) {
  // An explicit file wins. With an empty state directory and no file, file_ stays empty and
  // write() does nothing.
  if (!file_ && !state_dir_.empty()) file_ = state_dir_ / "corvaned.conf";
  // Overrides are applied at construction; from_ini sets file values afterwards, so a key present
  // in the file replaces its environment value.
  apply_environment(*this);
}

CorvaneConfig CorvaneConfig::from_ini(const std::string& text, const fs::path& state_dir) {
  CorvaneConfig config(state_dir);
  for (const auto& [section_name, key_name, raw] : parse_ini(text)) {
    const auto* section = find_section(section_name);
    // Unknown sections and keys are skipped, but a bad value for a known key throws and aborts the
    // whole load.
    if (!section) continue;  // undeclared sections are ignored
    const auto* key = find_key(*section, key_name);
    if (!key) continue;
    key->set(config, convert_text(*key, section_name, raw));
  }
  return config;
}

CorvaneConfig CorvaneConfig::load(const fs::path& state_dir, const std::optional<fs::path>& file,
                                  bool reset_config_on_error) {
  const fs::path path = file ? *file : state_dir / "corvaned.conf";
  log()->info("Load: {}. State dir: {}. Reset config on error: {}", path.string(), state_dir.string(),
              reset_config_on_error ? "True" : "False");
  try {
    std::string text;
    std::error_code ec;
    // A missing file, or one whose existence cannot be checked, reads as empty text, which gives
    // the defaults plus environment overrides.
    if (fs::exists(path, ec)) text = common::read_file(path);
    auto config = from_ini(text, state_dir);
    // file_ is set to the path even when no file existed, so a later write() creates it there.
    config.state_dir_ = state_dir;
    config.file_ = path;
    return config;
  } catch (const std::exception& e) {
    const std::string error = std::string(e.what()) + " (in " + path.string() + ")";
    log()->error("Config error: {}", error);
    // Without reset the error is thrown again as a ConfigError, with the path appended to its
    // message.
    if (!reset_config_on_error) throw ConfigError(error);
    log()->info("Resetting a config");
    std::error_code ec;
    // The broken file is copied to "<path>.bak", replacing an older backup; a failed copy is
    // ignored.
    if (fs::exists(path, ec)) fs::copy_file(path, path.string() + ".bak", fs::copy_options::overwrite_existing, ec);
    // The fresh config keeps the error message and defaults only. Since the baseline includes the
    // same environment overrides, write() stores no key values.
    CorvaneConfig config(state_dir, path, error);
    config.write();
    return config;
  }
}

std::string CorvaneConfig::to_ini() const {
  std::string out;
  // Keys equal to the baseline are skipped, and a section with no differences is left out.
  // Example: only vorn.port at 8090 gives "[vorn]\nport = 8090\n".
  const auto& defaults = baseline();
  for (const auto& section : sections()) {
    std::string body;
    for (const auto& key : section.keys) {
      const auto value = key.get(*this);
      // The variant comparison checks both the alternative and the content, so two absent values
      // are equal.
      if (value == key.get(defaults)) continue;
      body += key.name + " = " + value_to_ini(value) + "\n";
    }
    if (!body.empty()) out += (out.empty() ? "" : "\n") + ("[" + section.name + "]\n") + body;
  }
  return out;
}

void CorvaneConfig::write(const std::optional<fs::path>& file) {
  // A file passed here also becomes the target of later writes.
  if (file) file_ = *file;
  if (!file_) return;
  log()->info("Write: {}", file_->string());
  const auto parent = file_->parent_path();
  std::error_code ec;
  if (!parent.empty() && !fs::exists(parent, ec)) {
    log()->info("Create folder: {}", parent.string());
    // Without an error_code this throws when the folder cannot be created.
    fs::create_directories(parent);
  }
  common::write_file_atomically(*file_, to_ini(), /*owner_only=*/true);
}

fs::path CorvaneConfig::get_path_as_absolute(const std::string& stored) const {
  const fs::path path(stored);
  // Example: with state directory /s, "logs" resolves to /s/logs and "/var/x" is returned
  // unchanged. With an empty state directory a relative path stays relative.
  if (path.is_absolute()) return path;
  return state_dir_ / path;
}

std::string CorvaneConfig::put_path_as_relative(const fs::path& path) const {
  if (!state_dir_.empty()) {
    auto relative = path.lexically_relative(state_dir_);
    // The inverse of get_path_as_absolute. /s/a/b with state directory /s is stored as "a/b"; /t/x
    // would begin with ".." and is stored as "/t/x". The state directory itself becomes ".".
    if (!relative.empty() && *relative.begin() != "..") return relative.string();
  }
  return path.string();
}

json CorvaneConfig::to_json() const {
  json out = json::object();
  for (const auto& section : sections()) {
    // Every section and key appears in the output, with absent values as null.
    json& s = out[section.name] = json::object();
    for (const auto& key : section.keys) s[key.name] = to_json_value(key.get(*this));
  }
  return out;
}

void CorvaneConfig::update_from_json(const json& changes) {
  // Each change is converted and validated into `planned` before anything is set, so one bad key
  // leaves the config untouched.
  if (!changes.is_object()) throw ConfigError("Settings must be a JSON object of sections");
  std::vector<std::pair<const KeyDescriptor*, Value>> planned;
  for (const auto& [section_name, keys] : changes.items()) {
    const auto* section = find_section(section_name);
    // Unlike from_ini, unknown sections and keys are errors here.
    if (!section) throw ConfigError("Unknown settings section: " + section_name);
    if (!keys.is_object()) throw ConfigError("Settings section " + section_name + " must be a JSON object");
    for (const auto& [key_name, value] : keys.items()) {
      const auto* key = find_key(*section, key_name);
      if (!key) throw ConfigError("Unknown setting: " + where(section_name, key_name));
      planned.emplace_back(key, convert_json(*key, section_name, value));
    }
  }
  for (const auto& [key, value] : planned) key->set(*this, value);
}

json CorvaneConfig::get_value(const std::string& section_name, const std::string& key_name) const {
  const auto* section = find_section(section_name);
  // The key lookup runs only when the section exists, so an unknown section and an unknown key
  // give the same error.
  const auto* key = section ? find_key(*section, key_name) : nullptr;
  if (!key) throw ConfigError("Unknown setting: " + where(section_name, key_name));
  return to_json_value(key->get(*this));
}

void CorvaneConfig::set_value(const std::string& section_name, const std::string& key_name, const json& value) {
  // Example: set_value("vorn", "port", 8090) sends {"vorn": {"port": 8090}} through the same
  // checks as a full update.
  update_from_json(json{{section_name, json{{key_name, value}}}});
}

}  // namespace corvane
