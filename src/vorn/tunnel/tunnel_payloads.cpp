// Encodings of the tunnel base that the payload declarations cannot express by themselves.
#include "vorn/tunnel/tunnel_payloads.hpp"

namespace vorn {

namespace {
constexpr std::uint8_t TARGET_IPV4 = 1;
constexpr std::uint8_t TARGET_NAME = 3;
}  // namespace

std::string DataTarget::to_string() const {
  // A name target prints as its host, a colon and the port, so host "relay.test" with port 80
  // becomes "relay.test:80"; an address target uses the address's own text form.
  return is_name() ? host + ":" + std::to_string(address.port) : address.to_string();
}

void DataTargetFormat::pack(Writer& writer, const DataTarget& target) {
  // The target's kind is chosen by whether the host string is empty, so an address with port 0 and
  // no host still packs as the IPv4 form.
  if (!target.is_name()) {
    writer.u8(TARGET_IPV4);
    writer.address(target.address);
    return;
  }
  // The name's length travels in a single byte, so 255 is the longest name that fits; longer names
  // throw rather than being cut off.
  if (target.host.size() > 255) throw PackError("A host name has at most 255 bytes");
  writer.u8(TARGET_NAME);
  writer.u8(static_cast<std::uint8_t>(target.host.size()));
  writer.bytes(target.host);
  writer.u16(target.address.port);
}

DataTarget DataTargetFormat::unpack(Reader& reader) {
  const auto type = reader.u8();
  if (type == TARGET_IPV4) return DataTarget::from(reader.address());
  if (type != TARGET_NAME) throw PackError("Unknown target type " + std::to_string(type));
  const auto size = reader.u8();
  // A zero-length name is refused because from_name would then build a target whose empty host
  // makes is_name() false, so it would pass for the IPv4 address 0.
  if (size == 0) throw PackError("Empty host name");
  auto host = reader.fixed(size);
  const auto port = reader.u16();
  return DataTarget::from_name(std::move(host), port);
}

std::string encode_peer_flags(const std::set<std::uint16_t>& flags) {
  Writer writer;
  // The count is the set's size, so it never holds duplicate flags, and the flags go out in
  // ascending order.
  writer.u16(static_cast<std::uint16_t>(flags.size()));
  for (auto flag : flags) writer.u16(flag);
  return writer.take();
}

std::optional<std::set<std::uint16_t>> decode_peer_flags(std::string_view data) {
  try {
    Reader reader(data);
    const auto count = reader.u16();
    // The count must describe every remaining byte exactly: with 6 bytes in all, a count of 2
    // leaves 4 bytes and passes, while a count of 3 or any trailing byte fails. More than
    // MAX_PEER_FLAGS is refused before any flag is read.
    if (count > MAX_PEER_FLAGS || static_cast<std::size_t>(count) * 2 != reader.remaining()) return std::nullopt;
    std::set<std::uint16_t> flags;
    // Repeated flags in the bytes collapse into one set entry.
    for (std::uint16_t i = 0; i < count; ++i) flags.insert(reader.u16());
    return flags;
  } catch (const PackError&) {
    return std::nullopt;
  }
}

// The circuit id leads the signed bytes, so a signature over one circuit's create does not verify
// for another id. The signature field itself is left out.
std::string CreatePayload::signed_part(std::uint32_t circuit_id) const {
  Writer writer;
  writer.u32(circuit_id);
  writer.u16(identifier);
  writer.fixed(node_public_key, PUBLIC_KEY_SIZE);
  writer.varlen16(key);
  return writer.take();
}

std::string EstablishIntroPayload::signed_part(const std::string& info_hash, const std::string& intro_point_key) {
  Writer writer;
  // The fixed text in front keeps these signed bytes distinct from the bytes other payloads sign.
  writer.bytes("establish-intro");
  writer.fixed(info_hash, 20);
  writer.fixed(intro_point_key, PUBLIC_KEY_SIZE);
  return writer.take();
}

}  // namespace vorn
