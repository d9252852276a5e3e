// Wire format of the SOCKS5 messages the local proxies and their client speak (the RFC 1928
// subset of no authentication, CONNECT, BIND and UDP ASSOCIATE), as pure functions.
// Decoders never read past their input and tell incomplete input apart from malformed input.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::socks5 {

inline constexpr std::uint8_t SOCKS_VERSION = 5;

// Authentication methods. Only "no authentication" is ever selected.
inline constexpr std::uint8_t SOCKS_AUTH_ANON = 0;
inline constexpr std::uint8_t SOCKS_AUTH_PWD = 1;
// The method reply that refuses every offered method (RFC 1928, section 3).
inline constexpr std::uint8_t SOCKS_AUTH_NO_ACCEPTABLE = 0xFF;

// Commands.
inline constexpr std::uint8_t REQ_CMD_CONNECT = 1;
inline constexpr std::uint8_t REQ_CMD_BIND = 2;
inline constexpr std::uint8_t REQ_CMD_UDP_ASSOCIATE = 3;

// Address types.
inline constexpr std::uint8_t ADDRESS_TYPE_IPV4 = 1;
inline constexpr std::uint8_t ADDRESS_TYPE_DOMAIN_NAME = 3;
inline constexpr std::uint8_t ADDRESS_TYPE_IPV6 = 4;

// Reply codes.
inline constexpr std::uint8_t REP_SUCCEEDED = 0;
inline constexpr std::uint8_t REP_GENERAL_SOCKS_SERVER_FAIL = 1;
inline constexpr std::uint8_t REP_CONNECTION_NOT_ALLOWED_BY_RULE = 2;
inline constexpr std::uint8_t REP_NETWORK_UNREACHABLE = 3;
inline constexpr std::uint8_t REP_HOST_UNREACHABLE = 4;
inline constexpr std::uint8_t REP_CONNECTION_REFUSED = 5;
inline constexpr std::uint8_t REP_TTL_EXPIRED = 6;
inline constexpr std::uint8_t REP_COMMAND_NOT_SUPPORTED = 7;
inline constexpr std::uint8_t REP_ADDRESS_TYPE_NOT_SUPPORTED = 8;

// Errors of the SOCKS5 client and of the encoders (an address that cannot be packed).
class Socks5Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A host, either an IPv4 literal ("10.0.0.1") or a domain name, with a port.
struct SocksAddress {
  std::string host;
  std::uint16_t port = 0;

  // "host:port".
  std::string to_string() const;
  friend bool operator==(const SocksAddress&, const SocksAddress&) = default;
  friend std::strong_ordering operator<=>(const SocksAddress&, const SocksAddress&) = default;
};

// True for a strict dotted-quad IPv4 literal.
bool is_ipv4_literal(std::string_view host);

struct MethodRequest {
  std::uint8_t version = SOCKS_VERSION;
  std::vector<std::uint8_t> methods;
};

struct MethodReply {
  std::uint8_t version = SOCKS_VERSION;
  std::uint8_t method = SOCKS_AUTH_ANON;
};

struct CommandRequest {
  std::uint8_t version = SOCKS_VERSION;
  std::uint8_t command = REQ_CMD_CONNECT;
  std::uint8_t reserved = 0;
  SocksAddress destination;
};

struct CommandReply {
  std::uint8_t version = SOCKS_VERSION;
  std::uint8_t reply = REP_SUCCEEDED;
  std::uint8_t reserved = 0;
  SocksAddress bound;
};

// One SOCKS5 UDP datagram: the header and the payload that follows it.
struct UdpPacket {
  std::uint16_t reserved = 0;
  std::uint8_t fragment = 0;
  SocksAddress destination;
  std::string data;
};

enum class DecodeStatus {
  ok,          // a whole message was decoded
  incomplete,  // the input ends inside the message: wait for more bytes
  error,       // the input can never become a valid message
};

enum class DecodeFailure {
  none,
  address_type_not_supported,  // IPv6 or an unknown address type
  malformed,                   // anything else, such as a host name that is not UTF-8
};

// The outcome of a decoder: a value and the number of input bytes it used, or the reason it
// could not be decoded.
template <typename T>
struct Decoded {
  DecodeStatus status = DecodeStatus::incomplete;
  T value{};
  std::size_t consumed = 0;
  DecodeFailure failure = DecodeFailure::none;
  std::string error;

  bool ok() const { return status == DecodeStatus::ok; }
  bool incomplete() const { return status == DecodeStatus::incomplete; }
  bool failed() const { return status == DecodeStatus::error; }
};

// Address: type byte, then 4 IPv4 bytes or a length byte and a name, then a 2-byte port.
// IPv6 fails with "IPV6 support not implemented"; another type with "Could not unpack address
// type {type}"; a name that is not UTF-8 with "Could not decode host {host}".
Decoded<SocksAddress> decode_address(std::string_view input);
// An IPv4 literal as type 1, anything else as a domain name (type 3). Throws Socks5Error
// "Could not pack address {address}" for a host that is empty or longer than 255 bytes.
std::string encode_address(const SocksAddress& address);

Decoded<MethodRequest> decode_method_request(std::string_view input);
// Throws Socks5Error when more than 255 methods are given.
std::string encode_method_request(const MethodRequest& request);

Decoded<MethodReply> decode_method_reply(std::string_view input);
std::string encode_method_reply(const MethodReply& reply);

Decoded<CommandRequest> decode_command_request(std::string_view input);
std::string encode_command_request(const CommandRequest& request);

Decoded<CommandReply> decode_command_reply(std::string_view input);
std::string encode_command_reply(const CommandReply& reply);

// A datagram is complete by nature: a truncated one decodes as incomplete and is never
// completed by later bytes.
Decoded<UdpPacket> decode_udp_packet(std::string_view input);
std::string encode_udp_packet(const UdpPacket& packet);

}  // namespace corvane::socks5
