// Message numbers, constants and payloads of the tunnel base: the cell datagram, the cells that
// build circuits and carry data, and the cells of hidden services. docs/tunnel-protocol.md
// describes the wire format.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "vorn/crypto/keys.hpp"
#include "vorn/serialization/serializer.hpp"

namespace vorn {

// ---- overlay messages of a tunnel community

inline constexpr std::uint8_t CELL_MESSAGE = 0;     // a cell: circuit id, plain flag, body
inline constexpr std::uint8_t DESTROY_MESSAGE = 1;  // signed: a neighbour tears a circuit down

// ---- cell message numbers (one space with the overlay messages; communities add from 28)

inline constexpr std::uint8_t CELL_CREATE = 2;
inline constexpr std::uint8_t CELL_CREATED = 3;
inline constexpr std::uint8_t CELL_EXTEND = 4;
inline constexpr std::uint8_t CELL_EXTENDED = 5;
inline constexpr std::uint8_t CELL_PING = 6;
inline constexpr std::uint8_t CELL_PONG = 7;
inline constexpr std::uint8_t CELL_DATA = 8;
inline constexpr std::uint8_t CELL_ESTABLISH_INTRO = 9;
inline constexpr std::uint8_t CELL_INTRO_ESTABLISHED = 10;
inline constexpr std::uint8_t CELL_ESTABLISH_RENDEZVOUS = 11;
inline constexpr std::uint8_t CELL_RENDEZVOUS_ESTABLISHED = 12;
inline constexpr std::uint8_t CELL_INTRODUCE_REQUEST = 13;
inline constexpr std::uint8_t CELL_INTRODUCTION = 14;
inline constexpr std::uint8_t CELL_INTRODUCE_ACK = 15;
inline constexpr std::uint8_t CELL_LINK_RENDEZVOUS = 16;
inline constexpr std::uint8_t CELL_RENDEZVOUS_LINKED = 17;
inline constexpr std::uint8_t CELL_E2E_CREATED = 18;

// Cells without layer encryption by default: the two that exist before a hop has keys.
inline const std::set<std::uint8_t> DEFAULT_NO_ENCRYPTION_CELLS = {CELL_CREATE, CELL_CREATED};

// Layer markers: the first plaintext byte of every layer.
inline constexpr std::uint8_t LAYER_ONWARD = 0;  // another layer follows
inline constexpr std::uint8_t LAYER_CELL = 1;    // a cell: message number, payload

// ---- peer flags, announced in the extra bytes of introductions

inline constexpr std::uint16_t PEER_FLAG_EXIT_BT = 1;    // exits UDP (BitTorrent) traffic
inline constexpr std::uint16_t PEER_FLAG_EXIT_VORN = 2;  // exits traffic to overlay peers

// ---- destroy reasons

inline constexpr std::uint16_t DESTROY_REASON_UNKNOWN = 0;
inline constexpr std::uint16_t DESTROY_REASON_SHUTDOWN = 1;    // the node unloads
inline constexpr std::uint16_t DESTROY_REASON_TIMEOUT = 2;     // no traffic, or no answer in time
inline constexpr std::uint16_t DESTROY_REASON_NOT_NEEDED = 3;  // the initiator no longer wants it
inline constexpr std::uint16_t DESTROY_REASON_REFUSED = 4;     // a node would not join
inline constexpr std::uint16_t DESTROY_REASON_FAILED = 5;      // building or a protocol step failed
inline constexpr std::uint16_t DESTROY_REASON_MAX_TIME = 6;    // the circuit reached its lifetime
inline constexpr std::uint16_t DESTROY_REASON_LEFT_SWARM = 7;  // a hidden-service circuit is no longer wanted

// Answers with a status byte.
inline constexpr std::uint8_t STATUS_OK = 0;
inline constexpr std::uint8_t STATUS_FAILED = 1;

// Where exit data goes: an IPv4 address, or a host name that the exit resolves.
struct DataTarget {
  Address address;   // when `host` is empty
  std::string host;  // at most 255 bytes
  std::uint16_t port() const { return address.port; }
  bool is_name() const { return !host.empty(); }
  std::string to_string() const;
  static DataTarget from(const Address& address) { return DataTarget{address, {}}; }
  static DataTarget from_name(std::string host, std::uint16_t port) { return DataTarget{Address{0, port}, std::move(host)}; }
};

// Type 1 (IPv4: 4 bytes, port) or type 3 (name length B, name, port).
struct DataTargetFormat {
  static void pack(Writer& writer, const DataTarget& target);
  static DataTarget unpack(Reader& reader);
};

// Peer flags in introduction extra bytes: count (H), then each flag (H).
std::string encode_peer_flags(const std::set<std::uint16_t>& flags);
// A peer announces at most this many flags; more is malformed.
inline constexpr std::size_t MAX_PEER_FLAGS = 16;
// Nothing on malformed bytes.
std::optional<std::set<std::uint16_t>> decode_peer_flags(std::string_view data);

// ---- overlay message payloads

struct DestroyPayload {
  static constexpr std::uint8_t msg_id = DESTROY_MESSAGE;
  std::uint32_t circuit_id = 0;
  std::uint16_t reason = 0;
  template <typename F>
  void fields(F& f) {
    f(Format::I, circuit_id);
    f(Format::H, reason);
  }
};

// ---- cell payloads

// Asks a node to become the next hop. Signed by the sender (the initiator or the relay that
// extends), over the cell's circuit id and the fields before the signature.
struct CreatePayload {
  static constexpr std::uint8_t msg_id = CELL_CREATE;
  std::uint16_t identifier = 0;
  std::string node_public_key;  // 74 bytes: the sender
  std::string key;              // the initiator's ephemeral X25519 key
  std::string signature;        // 64 bytes
  template <typename F>
  void fields(F& f) {
    f(Format::H, identifier);
    f(Format::S74, node_public_key);
    f(Format::VarlenH, key);
    f(Format::S64, signature);
  }
  // The bytes the signature covers.
  std::string signed_part(std::uint32_t circuit_id) const;
};

struct CreatedPayload {
  static constexpr std::uint8_t msg_id = CELL_CREATED;
  std::uint16_t identifier = 0;
  std::string key;   // the responder's ephemeral key
  std::string auth;  // proves the responder holds its static key
  template <typename F>
  void fields(F& f) {
    f(Format::H, identifier);
    f(Format::VarlenH, key);
    f(Format::VarlenH, auth);
  }
};

struct ExtendPayload {
  static constexpr std::uint8_t msg_id = CELL_EXTEND;
  std::uint16_t identifier = 0;
  std::string node_public_key;  // 74 bytes: the next hop
  Address node_address;
  std::string key;  // the initiator's ephemeral key for the next hop
  template <typename F>
  void fields(F& f) {
    f(Format::H, identifier);
    f(Format::S74, node_public_key);
    f(Format::Address, node_address);
    f(Format::VarlenH, key);
  }
};

struct ExtendedPayload {
  static constexpr std::uint8_t msg_id = CELL_EXTENDED;
  std::uint16_t identifier = 0;
  std::uint8_t status = STATUS_OK;
  std::string key;
  std::string auth;
  template <typename F>
  void fields(F& f) {
    f(Format::H, identifier);
    f(Format::B, status);
    f(Format::VarlenH, key);
    f(Format::VarlenH, auth);
  }
};

struct PingPayload {
  static constexpr std::uint8_t msg_id = CELL_PING;
  std::uint16_t identifier = 0;
  template <typename F>
  void fields(F& f) {
    f(Format::H, identifier);
  }
};

struct PongPayload {
  static constexpr std::uint8_t msg_id = CELL_PONG;
  std::uint16_t identifier = 0;
  template <typename F>
  void fields(F& f) {
    f(Format::H, identifier);
  }
};

// Data to or from the far end. Towards an exit, `destination` is where it goes; back from an
// exit, `origin` is where it came from.
struct DataPayload {
  static constexpr std::uint8_t msg_id = CELL_DATA;
  DataTarget destination;
  Address origin;
  std::string data;
  template <typename F>
  void fields(F& f) {
    f(DataTargetFormat{}, destination);
    f(Format::Address, origin);
    f(Format::Raw, data);
  }
};

// A seeder asks the last hop of its circuit to be an introduction point for `info_hash`. The
// seeder's swarm key signs info hash and the introduction point's key.
struct EstablishIntroPayload {
  static constexpr std::uint8_t msg_id = CELL_ESTABLISH_INTRO;
  std::uint16_t identifier = 0;
  std::string info_hash;   // 20 bytes
  std::string seeder_key;  // 74 bytes
  std::string signature;   // 64 bytes
  template <typename F>
  void fields(F& f) {
    f(Format::H, identifier);
    f(Format::S20, info_hash);
    f(Format::S74, seeder_key);
    f(Format::S64, signature);
  }
  static std::string signed_part(const std::string& info_hash, const std::string& intro_point_key);
};

struct IntroEstablishedPayload {
  static constexpr std::uint8_t msg_id = CELL_INTRO_ESTABLISHED;
  std::uint16_t identifier = 0;
  std::uint8_t status = STATUS_OK;
  template <typename F>
  void fields(F& f) {
    f(Format::H, identifier);
    f(Format::B, status);
  }
};

struct EstablishRendezvousPayload {
  static constexpr std::uint8_t msg_id = CELL_ESTABLISH_RENDEZVOUS;
  std::uint16_t identifier = 0;
  std::string cookie;  // 20 random bytes
  template <typename F>
  void fields(F& f) {
    f(Format::H, identifier);
    f(Format::S20, cookie);
  }
};

struct RendezvousEstablishedPayload {
  static constexpr std::uint8_t msg_id = CELL_RENDEZVOUS_ESTABLISHED;
  std::uint16_t identifier = 0;
  std::uint8_t status = STATUS_OK;
  template <typename F>
  void fields(F& f) {
    f(Format::H, identifier);
    f(Format::B, status);
  }
};

// What a downloader tells a seeder, sealed to the seeder's swarm key so the introduction point
// cannot read it.
struct IntroductionSecret {
  std::string cookie;             // 20 bytes
  std::string rendezvous_key;     // 74 bytes
  Address rendezvous_address;
  std::string key;                // the downloader's ephemeral key for the end-to-end handshake
  template <typename F>
  void fields(F& f) {
    f(Format::S20, cookie);
    f(Format::S74, rendezvous_key);
    f(Format::Address, rendezvous_address);
    f(Format::VarlenH, key);
  }
};

struct IntroduceRequestPayload {
  static constexpr std::uint8_t msg_id = CELL_INTRODUCE_REQUEST;
  std::uint16_t identifier = 0;
  std::string info_hash;   // 20 bytes
  std::string seeder_key;  // 74 bytes
  std::string sealed;      // a sealed IntroductionSecret
  template <typename F>
  void fields(F& f) {
    f(Format::H, identifier);
    f(Format::S20, info_hash);
    f(Format::S74, seeder_key);
    f(Format::VarlenH, sealed);
  }
};

struct IntroductionPayload {
  static constexpr std::uint8_t msg_id = CELL_INTRODUCTION;
  std::string info_hash;
  std::string sealed;
  template <typename F>
  void fields(F& f) {
    f(Format::S20, info_hash);
    f(Format::VarlenH, sealed);
  }
};

struct IntroduceAckPayload {
  static constexpr std::uint8_t msg_id = CELL_INTRODUCE_ACK;
  std::uint16_t identifier = 0;
  std::uint8_t status = STATUS_OK;
  template <typename F>
  void fields(F& f) {
    f(Format::H, identifier);
    f(Format::B, status);
  }
};

struct LinkRendezvousPayload {
  static constexpr std::uint8_t msg_id = CELL_LINK_RENDEZVOUS;
  std::uint16_t identifier = 0;
  std::string cookie;
  std::string key;   // the seeder's ephemeral key
  std::string auth;  // proves the seeder holds its swarm key
  template <typename F>
  void fields(F& f) {
    f(Format::H, identifier);
    f(Format::S20, cookie);
    f(Format::VarlenH, key);
    f(Format::VarlenH, auth);
  }
};

struct RendezvousLinkedPayload {
  static constexpr std::uint8_t msg_id = CELL_RENDEZVOUS_LINKED;
  std::uint16_t identifier = 0;
  std::uint8_t status = STATUS_OK;
  template <typename F>
  void fields(F& f) {
    f(Format::H, identifier);
    f(Format::B, status);
  }
};

struct E2ECreatedPayload {
  static constexpr std::uint8_t msg_id = CELL_E2E_CREATED;
  std::string key;
  std::string auth;
  template <typename F>
  void fields(F& f) {
    f(Format::VarlenH, key);
    f(Format::VarlenH, auth);
  }
};

}  // namespace vorn
