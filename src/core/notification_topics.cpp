/*
 * Converts notification topics to and from the JSON argument lists they are sent with.
 * write_arguments fills either the positional array or the named object. from_arguments reads each
 * parameter from the named object first and the positional array second, so both forms decode. Raw
 * byte identifiers travel as lowercase hex text. is_forwarded marks which topic names are passed
 * on.
 */
#include "core/notification_topics.hpp"

#include <array>

namespace corvane::topics {
namespace {

std::string to_hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // High nibble first: byte 171 gives 'a' (171 >> 4 = 10), then 'b' (171 & 15 = 11).
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string from_hex(const std::string& hex) {
  std::string out;
  // Reads two characters per byte. An odd trailing character is dropped, and a non-hex pair makes
  // std::stoi throw. Example: "abc" yields one byte, 171.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Reads parameter `index` / `name` from positional or named arguments.
const Json& argument(const Json& args, const Json& kwargs, std::size_t index, const char* name) {
  // A named argument wins over a positional one. When neither exists the decode fails with
  // invalid_argument.
  if (kwargs.is_object() && kwargs.contains(name)) return kwargs.at(name);
  if (args.is_array() && index < args.size()) return args.at(index);
  throw std::invalid_argument(std::string("missing argument: ") + name);
}

}  // namespace

void TorrentFinished::write_arguments(Json&, Json& kwargs) const {
  // Written only as named arguments; the positional indices in from_arguments also let a
  // positional sender decode.
  kwargs = {{"infohash", infohash}, {"name", name}, {"hidden", hidden}};
}
TorrentFinished TorrentFinished::from_arguments(const Json& a, const Json& k) {
  return {argument(a, k, 0, "infohash").get<std::string>(), argument(a, k, 1, "name").get<std::string>(),
          argument(a, k, 2, "hidden").get<bool>()};
}

void CorvaneShutdownState::write_arguments(Json& args, Json&) const { args = {state}; }
CorvaneShutdownState CorvaneShutdownState::from_arguments(const Json& a, const Json& k) {
  return CorvaneShutdownState(argument(a, k, 0, "state").get<std::string>());
}

void CorvaneNewVersion::write_arguments(Json& args, Json&) const { args = {version}; }
CorvaneNewVersion CorvaneNewVersion::from_arguments(const Json& a, const Json& k) {
  return CorvaneNewVersion(argument(a, k, 0, "version").get<std::string>());
}

void ChannelDiscovered::write_arguments(Json& args, Json&) const { args = Json::array({data}); }
ChannelDiscovered ChannelDiscovered::from_arguments(const Json& a, const Json& k) {
  // The JSON value is kept as it is, with no type check.
  return ChannelDiscovered(argument(a, k, 0, "data"));
}

void RemoteQueryResults::write_arguments(Json& args, Json&) const { args = Json::array({data}); }
RemoteQueryResults RemoteQueryResults::from_arguments(const Json& a, const Json& k) {
  return RemoteQueryResults(argument(a, k, 0, "data"));
}

void CircuitRemoved::write_arguments(Json& args, Json&) const {
  // The circuit summary is nested as an object in the first slot, and the text goes in the second.
  args = Json::array({Json{{"circuit_id", circuit.circuit_id},
                           {"bytes_up", circuit.bytes_up},
                           {"bytes_down", circuit.bytes_down},
                           {"uptime", circuit.uptime}},
                      additional_info});
}
CircuitRemoved CircuitRemoved::from_arguments(const Json& a, const Json& k) {
  const Json& c = argument(a, k, 0, "circuit");
  // Missing circuit fields default to zero instead of failing, while the additional_info text is
  // required.
  return {CircuitSummary{c.value("circuit_id", std::int64_t{0}), c.value("bytes_up", std::int64_t{0}),
                         c.value("bytes_down", std::int64_t{0}), c.value("uptime", 0.0)},
          argument(a, k, 1, "additional_info").get<std::string>()};
}

void TunnelRemoved::write_arguments(Json&, Json& kwargs) const {
  kwargs = {{"circuit_id", circuit_id},
            {"bytes_up", bytes_up},
            {"bytes_down", bytes_down},
            {"uptime", uptime},
            {"additional_info", additional_info}};
}
TunnelRemoved TunnelRemoved::from_arguments(const Json& a, const Json& k) {
  std::string info;
  // additional_info is optional in both forms and stays empty when absent; the other four fields
  // are required.
  if (k.is_object() && k.contains("additional_info")) info = k.at("additional_info").get<std::string>();
  else if (a.is_array() && a.size() > 4) info = a.at(4).get<std::string>();
  return {argument(a, k, 0, "circuit_id").get<std::int64_t>(), argument(a, k, 1, "bytes_up").get<std::int64_t>(),
          argument(a, k, 2, "bytes_down").get<std::int64_t>(), argument(a, k, 3, "uptime").get<double>(), info};
}

void WatchFolderCorruptFile::write_arguments(Json& args, Json&) const { args = {file_name}; }
WatchFolderCorruptFile WatchFolderCorruptFile::from_arguments(const Json& a, const Json& k) {
  return WatchFolderCorruptFile(argument(a, k, 0, "file_name").get<std::string>());
}

void ChannelEntityUpdated::write_arguments(Json& args, Json&) const { args = Json::array({channel_update_dict}); }
ChannelEntityUpdated ChannelEntityUpdated::from_arguments(const Json& a, const Json& k) {
  return ChannelEntityUpdated(argument(a, k, 0, "channel_update_dict"));
}

void LowSpace::write_arguments(Json& args, Json&) const { args = Json::array({disk_usage_data}); }
LowSpace LowSpace::from_arguments(const Json& a, const Json& k) {
  return LowSpace(argument(a, k, 0, "disk_usage_data"));
}

void ReportConfigError::write_arguments(Json& args, Json&) const { args = {error}; }
ReportConfigError ReportConfigError::from_arguments(const Json& a, const Json& k) {
  return ReportConfigError(argument(a, k, 0, "error").get<std::string>());
}

// The raw peer id is sent as hex text, and from_arguments decodes it back to bytes.
void PeerDisconnected::write_arguments(Json& args, Json&) const { args = {to_hex(peer_id)}; }
PeerDisconnected PeerDisconnected::from_arguments(const Json& a, const Json& k) {
  return PeerDisconnected(from_hex(argument(a, k, 0, "peer_id").get<std::string>()));
}

// Both identifiers are sent as hex text, in the same order that from_arguments reads them back.
void CorvaneTorrentPeerUpdate::write_arguments(Json& args, Json&) const {
  args = Json::array({to_hex(peer_id), to_hex(infohash), balance});
}
CorvaneTorrentPeerUpdate CorvaneTorrentPeerUpdate::from_arguments(const Json& a, const Json& k) {
  return {from_hex(argument(a, k, 0, "peer_id").get<std::string>()),
          from_hex(argument(a, k, 1, "infohash").get<std::string>()), argument(a, k, 2, "balance").get<std::int64_t>()};
}

void TorrentMetadataAdded::write_arguments(Json& args, Json&) const { args = Json::array({metadata}); }
TorrentMetadataAdded TorrentMetadataAdded::from_arguments(const Json& a, const Json& k) {
  return TorrentMetadataAdded(argument(a, k, 0, "metadata"));
}

void NewTorrentMetadataCreated::write_arguments(Json&, Json& kwargs) const {
  // Unset values are written as JSON null, and the infohash is hex-encoded.
  kwargs = {{"infohash", infohash ? Json(to_hex(*infohash)) : Json(nullptr)},
            {"title", title ? Json(*title) : Json(nullptr)}};
}
NewTorrentMetadataCreated NewTorrentMetadataCreated::from_arguments(const Json& a, const Json& k) {
  NewTorrentMetadataCreated result;
  const auto optional_text = [&](std::size_t index, const char* name) -> std::optional<std::string> {
    // An absent value and a null value both yield no value, in either form.
    if (k.is_object() && k.contains(name) && !k.at(name).is_null()) return k.at(name).get<std::string>();
    if (a.is_array() && index < a.size() && !a.at(index).is_null()) return a.at(index).get<std::string>();
    return std::nullopt;
  };
  if (auto hex = optional_text(0, "infohash")) result.infohash = from_hex(*hex);
  result.title = optional_text(1, "title");
  return result;
}

bool is_forwarded(std::string_view name) {
  // is_forwarded is true only for these ten names; CircuitRemoved, PeerDisconnected,
  // CorvaneTorrentPeerUpdate, TorrentMetadataAdded and NewTorrentMetadataCreated give false.
  static constexpr std::array forwarded = {
      TorrentFinished::topic,     CorvaneShutdownState::topic, CorvaneNewVersion::topic,
      ChannelDiscovered::topic,   RemoteQueryResults::topic,   TunnelRemoved::topic,
      WatchFolderCorruptFile::topic, ChannelEntityUpdated::topic, LowSpace::topic,
      ReportConfigError::topic};
  // A linear scan comparing names exactly; an empty name matches nothing.
  for (auto topic : forwarded)
    if (topic == name) return true;
  return false;
}

}  // namespace corvane::topics
