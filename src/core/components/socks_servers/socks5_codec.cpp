// SOCKS5 wire format. Every decoder reads through a bounded reader, so no read can pass the
// end of its input.
#include "core/components/socks_servers/socks5_codec.hpp"

#include <arpa/inet.h>

#include <optional>

#include <fmt/format.h>

namespace corvane::socks5 {
namespace {

// Reads bytes front to back; every read checks the remaining length first.
class ByteReader {
 public:
  explicit ByteReader(std::string_view input) : input_(input) {}

  // position_ never exceeds input_.size(), so this subtraction cannot wrap.
  bool has(std::size_t count) const { return input_.size() - position_ >= count; }
  std::size_t position() const { return position_; }

  std::optional<std::uint8_t> u8() {
    if (!has(1)) return std::nullopt;
    return static_cast<std::uint8_t>(input_[position_++]);
  }
  std::optional<std::uint16_t> u16() {
    if (!has(2)) return std::nullopt;
    const auto high = static_cast<std::uint8_t>(input_[position_]);
    const auto low = static_cast<std::uint8_t>(input_[position_ + 1]);
    position_ += 2;
    // Big-endian (network order): the bytes 0x01 0x02 read as 258.
    return static_cast<std::uint16_t>(high << 8 | low);
  }
  std::optional<std::string_view> bytes(std::size_t count) {
    if (!has(count)) return std::nullopt;
    auto view = input_.substr(position_, count);
    position_ += count;
    return view;
  }
  // Takes everything that is left, possibly nothing, and moves to the end.
  std::string_view rest() {
    auto view = input_.substr(position_);
    position_ = input_.size();
    return view;
  }

 private:
  std::string_view input_;
  std::size_t position_ = 0;
};

// Returns a default Decoded, which this file uses to mean the input ended before the structure
// did.
template <typename T>
Decoded<T> incomplete() {
  return Decoded<T>{};
}

template <typename T>
Decoded<T> failure(DecodeFailure kind, std::string message) {
  Decoded<T> result;
  result.status = DecodeStatus::error;
  result.failure = kind;
  result.error = std::move(message);
  return result;
}

template <typename T>
Decoded<T> success(T value, std::size_t consumed) {
  Decoded<T> result;
  result.status = DecodeStatus::ok;
  result.value = std::move(value);
  result.consumed = consumed;
  return result;
}

// Re-types a failed inner result, keeping either its incomplete state or its failure kind and
// message.
template <typename T, typename U>
Decoded<T> forward_failure(const Decoded<U>& inner) {
  if (inner.incomplete()) return incomplete<T>();
  return failure<T>(inner.failure, inner.error);
}

// A strict check. It rejects stray continuation bytes, bytes 0xF8 and above (no lead pattern
// matches them), truncated sequences, overlong encodings, surrogates and values past 0x10FFFF.
bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<std::uint8_t>(text[i]);
    std::size_t length;
    std::uint32_t code_point;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      code_point = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      code_point = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      code_point = lead & 0x07;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<std::uint8_t>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code_point = code_point << 6 | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past Unicode are not UTF-8.
    static constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    // smallest is indexed by sequence length. Example: C0 80 decodes to 0, which is below 0x80, so
    // the overlong two-byte form is refused. ED A0 80 decodes to 0xD800, a surrogate, and is
    // refused too.
    if (code_point < smallest[length] || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF))
      return false;
    i += length;
  }
  return true;
}

// Printable form of undecodable host bytes for error texts and logs.
std::string escape_bytes(std::string_view bytes) {
  std::string out;
  for (char c : bytes) {
    const auto byte = static_cast<std::uint8_t>(c);
    // The backslash is escaped as well, so a literal backslash cannot be mistaken for an escape
    // sequence. A zero byte prints as \x00.
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') out += c;
    else out += fmt::format("\\x{:02x}", byte);
  }
  return out;
}

void put_u16(std::string& out, std::uint16_t value) {
  out += static_cast<char>(value >> 8);
  out += static_cast<char>(value & 0xFF);
}

Decoded<SocksAddress> read_address(ByteReader& reader) {
  // start lets consumed count only the address bytes, even when the reader is partway through a
  // larger message.
  const auto start = reader.position();
  const auto type = reader.u8();
  if (!type) return incomplete<SocksAddress>();
  SocksAddress address;
  if (*type == ADDRESS_TYPE_IPV4) {
    const auto raw = reader.bytes(4);
    if (!raw) return incomplete<SocksAddress>();
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, raw->data(), text, sizeof(text));
    address.host = text;
  } else if (*type == ADDRESS_TYPE_DOMAIN_NAME) {
    const auto length = reader.u8();
    if (!length) return incomplete<SocksAddress>();
    // Example: a length byte of 3 needs three name bytes and then two port bytes, 1 + 1 + 3 + 2 =
    // 7 bytes in all. A length of 0 gives an empty host.
    const auto name = reader.bytes(*length);
    if (!name) return incomplete<SocksAddress>();
    if (!is_valid_utf8(*name))
      return failure<SocksAddress>(DecodeFailure::malformed, fmt::format("Could not decode host {}", escape_bytes(*name)));
    address.host = std::string(*name);
  } else if (*type == ADDRESS_TYPE_IPV6) {
    // IPv6 is refused with the same failure kind as an unknown type byte, but with its own
    // message.
    return failure<SocksAddress>(DecodeFailure::address_type_not_supported, "IPV6 support not implemented");
  } else {
    return failure<SocksAddress>(DecodeFailure::address_type_not_supported,
                                 fmt::format("Could not unpack address type {}", *type));
  }
  const auto port = reader.u16();
  if (!port) return incomplete<SocksAddress>();
  address.port = *port;
  return success(std::move(address), reader.position() - start);
}

}  // namespace

std::string SocksAddress::to_string() const { return fmt::format("{}:{}", host, port); }

bool is_ipv4_literal(std::string_view host) {
  // INET_ADDRSTRLEN already counts the terminator, so any host of that length or longer is too
  // long for dotted form. The copy gives inet_pton a NUL-terminated string.
  if (host.empty() || host.size() >= INET_ADDRSTRLEN) return false;
  in_addr parsed{};
  return ::inet_pton(AF_INET, std::string(host).c_str(), &parsed) == 1;
}

Decoded<SocksAddress> decode_address(std::string_view input) {
  ByteReader reader(input);
  return read_address(reader);
}

std::string encode_address(const SocksAddress& address) {
  std::string out;
  // inet_pton's result is already in network order, so its four bytes go out unchanged.
  if (is_ipv4_literal(address.host)) {
    in_addr parsed{};
    ::inet_pton(AF_INET, address.host.c_str(), &parsed);
    out += static_cast<char>(ADDRESS_TYPE_IPV4);
    out.append(reinterpret_cast<const char*>(&parsed), 4);
  } else if (!address.host.empty() && address.host.size() <= 255) {
    out += static_cast<char>(ADDRESS_TYPE_DOMAIN_NAME);
    out += static_cast<char>(address.host.size());
    out += address.host;
  } else {
    throw Socks5Error(fmt::format("Could not pack address {}", escape_bytes(address.host)));
  }
  put_u16(out, address.port);
  return out;
}

Decoded<MethodRequest> decode_method_request(std::string_view input) {
  ByteReader reader(input);
  const auto version = reader.u8();
  const auto count = reader.u8();
  // Both header bytes are read before either is checked, so a one-byte input is reported as
  // incomplete too.
  if (!version || !count) return incomplete<MethodRequest>();
  const auto methods = reader.bytes(*count);
  // Example: a version byte, a count of 2 and one method byte stay incomplete until the second
  // method byte arrives.
  if (!methods) return incomplete<MethodRequest>();
  MethodRequest request{*version, std::vector<std::uint8_t>(methods->begin(), methods->end())};
  return success(std::move(request), reader.position());
}

std::string encode_method_request(const MethodRequest& request) {
  // The count goes out as a single byte, so more than 255 methods cannot be encoded.
  if (request.methods.size() > 255) throw Socks5Error("Too many authentication methods");
  std::string out;
  out += static_cast<char>(request.version);
  out += static_cast<char>(request.methods.size());
  for (auto method : request.methods) out += static_cast<char>(method);
  return out;
}

Decoded<MethodReply> decode_method_reply(std::string_view input) {
  ByteReader reader(input);
  const auto version = reader.u8();
  const auto method = reader.u8();
  if (!version || !method) return incomplete<MethodReply>();
  return success(MethodReply{*version, *method}, reader.position());
}

std::string encode_method_reply(const MethodReply& reply) {
  return {static_cast<char>(reply.version), static_cast<char>(reply.method)};
}

Decoded<CommandRequest> decode_command_request(std::string_view input) {
  ByteReader reader(input);
  const auto version = reader.u8();
  const auto command = reader.u8();
  const auto reserved = reader.u8();
  if (!version || !command || !reserved) return incomplete<CommandRequest>();
  auto address = read_address(reader);
  if (!address.ok()) return forward_failure<CommandRequest>(address);
  // consumed is the reader's position, the header plus the address, so any bytes after the request
  // are left for the caller.
  return success(CommandRequest{*version, *command, *reserved, std::move(address.value)}, reader.position());
}

std::string encode_command_request(const CommandRequest& request) {
  std::string out;
  out += static_cast<char>(request.version);
  out += static_cast<char>(request.command);
  out += static_cast<char>(request.reserved);
  out += encode_address(request.destination);
  return out;
}

Decoded<CommandReply> decode_command_reply(std::string_view input) {
  ByteReader reader(input);
  const auto version = reader.u8();
  const auto reply = reader.u8();
  const auto reserved = reader.u8();
  // The reserved byte is read but is not required to be zero.
  if (!version || !reply || !reserved) return incomplete<CommandReply>();
  auto address = read_address(reader);
  if (!address.ok()) return forward_failure<CommandReply>(address);
  return success(CommandReply{*version, *reply, *reserved, std::move(address.value)}, reader.position());
}

std::string encode_command_reply(const CommandReply& reply) {
  std::string out;
  out += static_cast<char>(reply.version);
  out += static_cast<char>(reply.reply);
  out += static_cast<char>(reply.reserved);
  out += encode_address(reply.bound);
  return out;
}

Decoded<UdpPacket> decode_udp_packet(std::string_view input) {
  ByteReader reader(input);
  const auto reserved = reader.u16();
  const auto fragment = reader.u8();
  // The UDP header is two reserved bytes and a fragment number; neither is checked for zero here.
  if (!reserved || !fragment) return incomplete<UdpPacket>();
  auto address = read_address(reader);
  if (!address.ok()) return forward_failure<UdpPacket>(address);
  // Everything after the address is the payload, so consumed always equals the whole datagram.
  UdpPacket packet{*reserved, *fragment, std::move(address.value), std::string(reader.rest())};
  return success(std::move(packet), reader.position());
}

std::string encode_udp_packet(const UdpPacket& packet) {
  std::string out;
  put_u16(out, packet.reserved);
  out += static_cast<char>(packet.fragment);
  out += encode_address(packet.destination);
  // The payload is appended with no length field, so one encoded packet must fill one datagram.
  out += packet.data;
  return out;
}

}  // namespace corvane::socks5
