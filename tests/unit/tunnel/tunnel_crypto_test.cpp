// The pure parts of the tunnel base: hop handshakes, layer keys and replay windows, sealed
// boxes, the exit address filter, pseudo-addresses and the encodings of targets and flags.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorn/crypto/keys.hpp"
#include "vorn/tunnel/address_policy.hpp"
#include "vorn/tunnel/tunnel_community.hpp"
#include "vorn/tunnel/tunnel_crypto.hpp"
#include "vorn/tunnel/tunnel_payloads.hpp"

namespace {

using vorn::LayerDirection;

// Encrypts `text` as one layer (counter, ciphertext, tag).
std::string seal_layer(vorn::LayerKey& key, const std::string& text, LayerDirection direction) {
  // Builds the buffer as counter slot, then text, then tag slot. `encrypt` gets the text region,
  // the buffer start for the counter and the slot after the text for the tag.
  std::string layer(vorn::LAYER_COUNTER_SIZE + text.size() + vorn::LAYER_TAG_SIZE, '\0');
  auto* data = reinterpret_cast<unsigned char*>(layer.data());
  std::copy(text.begin(), text.end(), layer.begin() + vorn::LAYER_COUNTER_SIZE);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
  // void.
  EXPECT_TRUE(key.encrypt(data + vorn::LAYER_COUNTER_SIZE, text.size(), data,
                          data + vorn::LAYER_COUNTER_SIZE + text.size(), direction));
  return layer;
}

std::optional<std::string> open_layer(vorn::LayerKey& key, const std::string& layer, LayerDirection direction) {
  // Rejecting short input first keeps the size subtraction below from wrapping around as an
  // unsigned value.
  if (layer.size() < vorn::LAYER_OVERHEAD) return std::nullopt;
  // Plaintext length is the layer length minus counter and tag; "cell content" (12 bytes) comes
  // from a layer of 12 + LAYER_OVERHEAD bytes.
  std::string out(layer.size() - vorn::LAYER_OVERHEAD, '\0');
  // A refused layer, whether altered, turned around or already seen, becomes nullopt. Tests can
  // then compare against a string or check for absence.
  if (!key.decrypt(reinterpret_cast<const unsigned char*>(layer.data()), layer.size(),
                   reinterpret_cast<unsigned char*>(out.data()), direction)) {
    return std::nullopt;
  }
  return out;
}

// Members initialise in declaration order, so `response` must stay below `responder` and
// `initiator`, which it reads. The `*` assumes `handshake_respond` succeeds for a freshly
// generated initiator key.
struct Handshake {
  vorn::PrivateKey responder = vorn::PrivateKey::generate();
  vorn::HandshakeState initiator;
  vorn::HandshakeResponse response = *vorn::handshake_respond(responder, initiator.public_key());
};

TEST(HopHandshake, BothSidesDeriveTheSameKeysInEachDirection) {
  Handshake handshake;
  // The initiator checks the answer against the responder's static encryption key, the responder's
  // ephemeral key and the authenticator; an empty result means refusal.
  auto keys = handshake.initiator.finish(handshake.responder.pub().encryption_key(), handshake.response.public_key,
                                         handshake.response.auth);
  ASSERT_TRUE(keys);
  const std::string forward_text = "from the initiator to the hop";
  const std::string backward_text = "from the hop back to the initiator";
  // Crosses the two sides: what the initiator seals forward the responder opens, and what the
  // responder seals backward the initiator opens.
  auto forward = seal_layer(keys->forward, forward_text, LayerDirection::forward);
  EXPECT_EQ(open_layer(handshake.response.keys.forward, forward, LayerDirection::forward), forward_text);
  auto backward = seal_layer(handshake.response.keys.backward, backward_text, LayerDirection::backward);
  EXPECT_EQ(open_layer(keys->backward, backward, LayerDirection::backward), backward_text);
  // The two directions never share a key.
  EXPECT_NE(keys->forward.key(), keys->backward.key());
}

// Each case starts from the valid triple and changes exactly one input.
TEST(HopHandshake, AnswersThatDoNotProveTheStaticKeyAreRefused) {
  Handshake handshake;
  const auto other = vorn::PrivateKey::generate();
  auto flipped_auth = handshake.response.auth;
  // Flips one bit of the authenticator at byte 5.
  flipped_auth[5] ^= 1;
  auto flipped_key = handshake.response.public_key;
  // Flips one bit in the first byte of the responder's ephemeral key.
  flipped_key[0] ^= 1;
  struct Case {
    const char* name;
    std::string static_key;
    std::string responder_key;
    std::string auth;
  };
  const std::vector<Case> cases = {
      {"another node's static key", std::string(other.pub().encryption_key()), handshake.response.public_key,
       handshake.response.auth},
      {"altered authenticator", std::string(handshake.responder.pub().encryption_key()),
       handshake.response.public_key, flipped_auth},
      {"altered ephemeral key", std::string(handshake.responder.pub().encryption_key()), flipped_key,
       handshake.response.auth},
      {"short authenticator", std::string(handshake.responder.pub().encryption_key()), handshake.response.public_key,
       handshake.response.auth.substr(0, 31)},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(handshake.initiator.finish(c.static_key, c.responder_key, c.auth)) << c.name;
  }
}

// The impostor's answer is well formed but made with its own key pair. The initiator checks it
// against node B's static key, so `finish` must refuse it.
TEST(HopHandshake, ARelayAnsweringForAnotherNodeCannotAuthenticate) {
  // A relay that intercepts the create meant for node B answers with its own key pair.
  const auto node_b = vorn::PrivateKey::generate();
  const auto impostor = vorn::PrivateKey::generate();
  vorn::HandshakeState initiator;
  auto forged = vorn::handshake_respond(impostor, initiator.public_key());
  ASSERT_TRUE(forged);
  EXPECT_FALSE(initiator.finish(node_b.pub().encryption_key(), forged->public_key, forged->auth));
}

TEST(HopHandshake, LowOrderOrMalformedInitiatorKeysAreRefused) {
  const auto responder = vorn::PrivateKey::generate();
  EXPECT_FALSE(vorn::handshake_respond(responder, std::string(32, '\0')));
  // Both an all-zero key of full length and a key one byte short must make `handshake_respond`
  // return nothing.
  EXPECT_FALSE(vorn::handshake_respond(responder, std::string(31, 'x')));
}

TEST(LayerKey, ALayerOpensOnceAndNotWhenAnyPartIsAltered) {
  Handshake handshake;
  auto keys = handshake.initiator.finish(handshake.responder.pub().encryption_key(), handshake.response.public_key,
                                         handshake.response.auth);
  ASSERT_TRUE(keys);
  const auto layer = seal_layer(keys->forward, "cell content", LayerDirection::forward);
  struct Case {
    const char* name;
    std::string bytes;
    LayerDirection direction;
  };
  // Alters a copy, so `layer` itself stays intact for the final genuine open.
  auto flip = [&](std::size_t index) {
    auto copy = layer;
    copy[index] ^= 0x20;
    return copy;
  };
  // Every case but the last two keeps a full-length layer with one byte changed. The two truncated
  // ones test the length checks, and "turned around" tests that direction is bound into the layer.
  const std::vector<Case> altered = {
      {"counter byte", flip(7), LayerDirection::forward},
      {"ciphertext byte", flip(vorn::LAYER_COUNTER_SIZE + 2), LayerDirection::forward},
      {"tag byte", flip(layer.size() - 1), LayerDirection::forward},
      {"truncated", layer.substr(0, layer.size() - 1), LayerDirection::forward},
      {"shorter than a layer", layer.substr(0, vorn::LAYER_OVERHEAD - 1), LayerDirection::forward},
      {"turned around", layer, LayerDirection::backward},
  };
  // The altered layers are tried before the genuine one. A failed open must therefore not record
  // its counter, or the open below would be refused.
  for (const auto& c : altered) {
    EXPECT_FALSE(open_layer(handshake.response.keys.forward, c.bytes, c.direction)) << c.name;
  }
  EXPECT_EQ(open_layer(handshake.response.keys.forward, layer, LayerDirection::forward), "cell content");
  // The same bytes opened a second time must fail, since the counter is now recorded.
  EXPECT_FALSE(open_layer(handshake.response.keys.forward, layer, LayerDirection::forward)) << "replayed";
}

TEST(LayerKey, CountersNeverRepeatAndLateLayersWithinTheWindowOpen) {
  // Both sides build their keys from the same 32 bytes, so layers match without a handshake.
  vorn::LayerKey sender(std::string(32, 'k'));
  vorn::LayerKey receiver(std::string(32, 'k'));
  std::vector<std::string> layers;
  for (int i = 0; i < 5; ++i) layers.push_back(seal_layer(sender, "cell " + std::to_string(i), LayerDirection::forward));
  // The first 8 bytes of each layer are compared as its counter; each seal must produce a new one.
  for (std::size_t i = 1; i < layers.size(); ++i) EXPECT_NE(layers[i].substr(0, 8), layers[i - 1].substr(0, 8));
  // Out of order, as UDP may deliver them.
  for (int i : {3, 0, 4, 1, 2}) EXPECT_EQ(open_layer(receiver, layers[i], LayerDirection::forward), "cell " + std::to_string(i));
  // After all five opened once, every one is refused as a replay.
  for (const auto& layer : layers) EXPECT_FALSE(open_layer(receiver, layer, LayerDirection::forward));
}

TEST(ReplayWindow, AcceptsEachCounterOnceWithinTheWindow) {
  struct Step {
    std::uint64_t counter;
    bool fresh;
  };
  // With 2000 as the highest accepted counter, 977 (2000 − 1023) still opens and 976 does not, so
  // the window spans 1024 counters. The jump to 5000 leaves 2000 far below that range.
  const std::vector<Step> steps = {
      {0, false},                               // never valid
      {1, true},    {1, false},                 // repeat
      {5, true},    {3, true},   {3, false},    // late but inside the window
      {2000, true}, {977, true},                // exactly at the window's lower edge
      {976, false},                             // one below it
      {5000, true}, {2000, false},              // a jump past the window forgets the old ones as too old
      {4999, true}, {5000, false},
  };
  vorn::ReplayWindow window;
  for (const auto& step : steps) {
    EXPECT_EQ(window.fresh(step.counter), step.fresh) << "counter " << step.counter;
    // `fresh` only checks; a counter is recorded only by a separate `accept`, so each fresh step
    // must be followed by it.
    if (step.fresh) window.accept(step.counter);
  }
}

TEST(SealedBox, OnlyTheRecipientOpensItAndAlterationsAreRefused) {
  const auto seeder = vorn::PrivateKey::generate();
  const auto stranger = vorn::PrivateKey::generate();
  // Sealed with just the recipient's public encryption key; only the matching private key opens
  // it.
  const auto sealed = vorn::seal_to(seeder.pub().encryption_key(), "cookie and rendezvous point");
  ASSERT_FALSE(sealed.empty());
  EXPECT_EQ(vorn::open_sealed(seeder, sealed), "cookie and rendezvous point");
  EXPECT_FALSE(vorn::open_sealed(stranger, sealed));
  auto altered = sealed;
  // One bit flipped in the middle byte must make opening fail.
  altered[altered.size() / 2] ^= 1;
  EXPECT_FALSE(vorn::open_sealed(seeder, altered));
  // Ten bytes is too short to open.
  EXPECT_FALSE(vorn::open_sealed(seeder, sealed.substr(0, 10)));
}

// A nullopt reason means the target is allowed. The test network lifts the loopback, private and
// other local ranges, but not reserved, broadcast, "this network" or port 0.
TEST(ExitAddressPolicy, RefusesOwnNetworksUnlessTheTestNetworkAllowsThem) {
  struct Case {
    const char* address;
    std::optional<std::string> refused;         // without the test network
    std::optional<std::string> refused_testnet;  // with it
  };
  const std::vector<Case> cases = {
      {"8.8.8.8:53", std::nullopt, std::nullopt},
      {"93.184.216.34:6881", std::nullopt, std::nullopt},
      {"127.0.0.1:6881", "loopback", std::nullopt},
      {"127.9.9.9:6881", "loopback", std::nullopt},
      {"10.1.2.3:6881", "private", std::nullopt},
      {"172.16.0.1:6881", "private", std::nullopt},
      {"172.31.255.255:6881", "private", std::nullopt},
      {"172.32.0.1:6881", std::nullopt, std::nullopt},
      {"192.168.1.1:6881", "private", std::nullopt},
      {"169.254.10.10:6881", "link-local", std::nullopt},
      {"100.64.0.1:6881", "shared address space", std::nullopt},
      {"224.0.0.251:5353", "multicast", std::nullopt},
      {"239.255.255.250:1900", "multicast", std::nullopt},
      {"198.18.0.1:80", "benchmarking", std::nullopt},
      {"198.19.255.254:80", "benchmarking", std::nullopt},
      {"198.20.0.1:80", std::nullopt, std::nullopt},
      {"192.0.0.9:80", "protocol assignments", std::nullopt},
      {"192.0.2.1:80", "documentation", std::nullopt},
      {"198.51.100.7:80", "documentation", std::nullopt},
      {"203.0.113.200:80", "documentation", std::nullopt},
      {"192.0.3.1:80", std::nullopt, std::nullopt},
      {"240.0.0.7:1024", "reserved", "reserved"},  // a circuit's pseudo-address
      {"255.255.255.255:6881", "broadcast", "broadcast"},
      {"0.0.0.0:6881", "this network", "this network"},
      {"0.1.2.3:6881", "this network", "this network"},
      {"8.8.8.8:0", "port 0", "port 0"},
  };
  for (const auto& c : cases) {
    // Each listed string is assumed to parse; `*` takes the parsed address directly.
    const auto address = *vorn::Address::parse(c.address);
    EXPECT_EQ(vorn::refused_target(address, false), c.refused) << c.address;
    EXPECT_EQ(vorn::refused_target(address, true), c.refused_testnet) << c.address << " on the test network";
  }
}

TEST(PseudoAddresses, CircuitIdsMapToClassEAndBack) {
  using vorn::TunnelCommunity;
  // Circuit ids from 1 up to MAX_CIRCUIT_ID map to an address and back unchanged.
  for (std::uint32_t circuit_id : {1u, 2u, 0x1234567u, TunnelCommunity::MAX_CIRCUIT_ID}) {
    const auto address = TunnelCommunity::circuit_id_to_ip(circuit_id);
    EXPECT_EQ(address.ip >> 28, 0xfu) << circuit_id;
    EXPECT_EQ(address.port, TunnelCommunity::CIRCUIT_ID_PORT);
    EXPECT_EQ(TunnelCommunity::ip_to_circuit_id(address.ip), circuit_id);
  }
  struct Case {
    const char* ip;
    std::optional<std::uint32_t> circuit_id;
  };
  const std::vector<Case> cases = {
      {"240.0.0.1", 1u},           {"243.2.3.4", 0x3020304u},
      {"240.0.0.0", std::nullopt},  // circuit id 0 does not exist
      {"255.255.255.255", std::nullopt},  // broadcast is never a circuit
      {"239.255.255.255", std::nullopt}, {"8.8.8.8", std::nullopt}, {"127.0.0.1", std::nullopt},
  };
  for (const auto& c : cases) {
    // Port 0 is arbitrary; only the IP is converted.
    EXPECT_EQ(TunnelCommunity::ip_to_circuit_id(vorn::Address::from_host(c.ip, 0)->ip), c.circuit_id) << c.ip;
  }
}

TEST(TunnelPayloads, DataTargetsRoundTripAndMalformedOnesAreRefused) {
  // Covers both target forms, a numeric address and a host name with port.
  for (const auto& target : {vorn::DataTarget::from(*vorn::Address::parse("1.2.3.4:6881")),
                             vorn::DataTarget::from_name("tracker.example.org", 80)}) {
    vorn::DataPayload payload;
    payload.destination = target;
    payload.origin = *vorn::Address::parse("5.6.7.8:9");
    payload.data = "datagram";
    // Destinations are compared through `to_string`; origin and data are compared directly.
    auto decoded = vorn::unpack_payload<vorn::DataPayload>(vorn::pack_payload(payload));
    EXPECT_EQ(decoded.destination.to_string(), target.to_string());
    EXPECT_EQ(decoded.origin, payload.origin);
    EXPECT_EQ(decoded.data, "datagram");
  }
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Each byte string is expected to fail decoding in the way its name states.
  const std::vector<Case> malformed = {
      {"unknown target type", std::string("\x02\x01\x02\x03\x04\x00\x50", 7)},
      {"empty host name", std::string("\x03\x00\x00\x50", 4)},
      {"name longer than the input", std::string("\x03\x20" "abc", 5)},
      {"IPv4 target cut short", std::string("\x01\x01\x02", 3)},
      {"no origin", std::string("\x01\x01\x02\x03\x04\x00\x50", 7)},
  };
  // Malformed input must throw PackError rather than yield a partial payload.
  for (const auto& c : malformed) {
    EXPECT_THROW(vorn::unpack_payload<vorn::DataPayload>(c.bytes), vorn::PackError) << c.name;
  }
}

TEST(TunnelPayloads, PeerFlagsRoundTripAndMalformedListsAreIgnored) {
  // 32768 sets the top bit of a 16-bit flag, checking that high values survive the encoding.
  const std::set<std::uint16_t> flags = {vorn::PEER_FLAG_EXIT_BT, vorn::PEER_FLAG_EXIT_VORN, 32768};
  EXPECT_EQ(vorn::decode_peer_flags(vorn::encode_peer_flags(flags)), flags);
  // An empty set round-trips to an empty set, while the empty string below is refused. So
  // `encode_peer_flags` of an empty set must produce some bytes.
  EXPECT_EQ(vorn::decode_peer_flags(vorn::encode_peer_flags({})), std::set<std::uint16_t>{});
  for (const auto& bad : {std::string(), std::string("\x00", 1), std::string("\x00\x02\x00\x01", 4),
                          std::string("\x00\x01\x00\x01\x00", 5)}) {
    // Malformed lists decode to nothing rather than a partial set.
    EXPECT_FALSE(vorn::decode_peer_flags(bad)) << vorn::to_hex(bad);
  }
}

TEST(TunnelPayloads, CreateSignatureCoversTheCircuitId) {
  const auto key = vorn::PrivateKey::generate();
  vorn::CreatePayload create;
  create.identifier = 7;
  create.node_public_key = key.pub().key_to_bin();
  create.key = std::string(32, 'x');
  // The signature covers `signed_part(1234)`, which folds the circuit id into the signed bytes.
  create.signature = key.signature(create.signed_part(1234));
  EXPECT_TRUE(key.pub().verify(create.signature, create.signed_part(1234)));
  // The same signature must fail once the circuit id changes by one.
  EXPECT_FALSE(key.pub().verify(create.signature, create.signed_part(1235)));
}

}  // namespace
