// Messages that every community understands: introductions and punctures.
#pragma once

#include <cstdint>
#include <string>

#include "vorn/serialization/serializer.hpp"

namespace vorn {

// Asks a peer to introduce us to another of its peers.
struct IntroductionRequestPayload {
  static constexpr std::uint8_t msg_id = 246;
  Address destination_address;  // how we address the receiver
  Address source_lan_address;
  Address source_wan_address;
  bool advice = true;           // whether we want an introduction
  std::uint8_t connection_type = 0;
  std::uint16_t identifier = 0;
  std::string extra_bytes;      // a community's own additions
  template <typename F>
  void fields(F& f) {
    f(Format::Address, destination_address);
    f(Format::Address, source_lan_address);
    f(Format::Address, source_wan_address);
    f(Format::Bool, advice);
    f(Format::B, connection_type);
    f(Format::H, identifier);
    f(Format::VarlenH, extra_bytes);
  }
};

// The answer: how we see the requester, and possibly a peer to walk to next.
struct IntroductionResponsePayload {
  static constexpr std::uint8_t msg_id = 245;
  Address destination_address;  // how we see the requester
  Address source_lan_address;
  Address source_wan_address;
  Address lan_introduction_address;  // zero when nobody is introduced
  Address wan_introduction_address;
  std::uint8_t connection_type = 0;
  bool tunnel = false;
  std::uint16_t identifier = 0;
  std::string extra_bytes;
  template <typename F>
  void fields(F& f) {
    f(Format::Address, destination_address);
    f(Format::Address, source_lan_address);
    f(Format::Address, source_wan_address);
    f(Format::Address, lan_introduction_address);
    f(Format::Address, wan_introduction_address);
    f(Format::B, connection_type);
    f(Format::Bool, tunnel);
    f(Format::H, identifier);
    f(Format::VarlenH, extra_bytes);
  }
};

// Sent to an introduced peer: a walker is coming, open your NAT towards it.
struct PunctureRequestPayload {
  static constexpr std::uint8_t msg_id = 250;
  Address lan_walker_address;
  Address wan_walker_address;
  std::uint16_t identifier = 0;
  template <typename F>
  void fields(F& f) {
    f(Format::Address, lan_walker_address);
    f(Format::Address, wan_walker_address);
    f(Format::H, identifier);
  }
};

struct PuncturePayload {
  static constexpr std::uint8_t msg_id = 249;
  Address source_lan_address;
  Address source_wan_address;
  std::uint16_t identifier = 0;
  template <typename F>
  void fields(F& f) {
    f(Format::Address, source_lan_address);
    f(Format::Address, source_wan_address);
    f(Format::H, identifier);
  }
};

}  // namespace vorn
