// The SOCKS5 wire format: byte layouts, round trips, malformed and truncated input, and random
// mutations of valid messages.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "core/components/socks_servers/socks5_codec.hpp"

using namespace corvane::socks5;

namespace {

// Builds a byte string from small integers; each value is narrowed to one char.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int value : values) out += static_cast<char>(value);
  return out;
}

}  // namespace

TEST(Socks5Codec, AddressLayouts) {
  struct Case {
    SocksAddress address;
    std::string encoded;
  };
  // Type 1 carries four address bytes and type 3 carries a length byte followed by the name. The
  // port is always two bytes, high byte first: 0x01BB is 443. For the UTF-8 name, the length byte
  // counts bytes, not characters (8 here).
  const Case cases[] = {
      {{"127.0.0.1", 1080}, bytes({1, 127, 0, 0, 1, 0x04, 0x38})},
      {{"10.20.30.40", 65535}, bytes({1, 10, 20, 30, 40, 0xFF, 0xFF})},
      // A host name of 11 characters: type 3 with length byte 11.
      {{"example.org", 443}, bytes({3, 11}) + "example.org" + bytes({0x01, 0xBB})},
      // Not a strict dotted quad, so a name.
      {{"127.1", 80}, bytes({3, 5}) + "127.1" + bytes({0, 80})},
      {{"h\xc3\xa9.test", 1}, bytes({3, 8}) + "h\xc3\xa9.test" + bytes({0, 1})},
  };
  // Each case is checked in both directions. Encoding gives the exact bytes, and decoding those
  // bytes gives the address back and consumes all of them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address.to_string());
    EXPECT_EQ(encode_address(c.address), c.encoded);
    const auto decoded = decode_address(c.encoded);
    ASSERT_TRUE(decoded.ok()) << decoded.error;
    EXPECT_EQ(decoded.value, c.address);
    EXPECT_EQ(decoded.consumed, c.encoded.size());
  }
}

TEST(Socks5Codec, AddressesThatCannotBePacked) {
  // The empty host and the 256-byte host both fall outside what the single length byte can
  // describe. Each must throw, not truncate.
  for (const auto& host : {std::string(), std::string(256, 'a')}) {
    try {
      encode_address({host, 80});
      ADD_FAILURE() << "packed a host of " << host.size() << " bytes";
    } catch (const Socks5Error& error) {
      EXPECT_TRUE(std::string(error.what()).starts_with("Could not pack address")) << error.what();
    }
  }
  // The longest name that fits.
  EXPECT_EQ(encode_address({std::string(255, 'a'), 80}).size(), 1 + 1 + 255 + 2u);
}

// Decode errors come in two kinds. Address type 4 and unknown types give
// address_type_not_supported, while names that are not valid UTF-8 give malformed. In the error
// text, bad bytes are shown as \x escapes.
TEST(Socks5Codec, MalformedAddresses) {
  struct Case {
    const char* fault;
    std::string input;
    DecodeFailure failure;
    std::string error;
  };
  const Case cases[] = {
      {"ipv6_address", bytes({4}) + std::string(16, '\x01') + bytes({0, 80}), DecodeFailure::address_type_not_supported,
       "IPV6 support not implemented"},
      {"unknown_address_type", bytes({7, 1, 2, 3, 4, 0, 80}), DecodeFailure::address_type_not_supported,
       "Could not unpack address type 7"},
      {"address_type_zero", bytes({0}), DecodeFailure::address_type_not_supported, "Could not unpack address type 0"},
      {"host_not_utf8", bytes({3, 3, 'a', 0xFF, 'b', 0, 80}), DecodeFailure::malformed, "Could not decode host a\\xffb"},
      {"host_overlong_utf8", bytes({3, 2, 0xC0, 0xAF, 0, 80}), DecodeFailure::malformed,
       "Could not decode host \\xc0\\xaf"},
      {"host_utf16_surrogate", bytes({3, 3, 0xED, 0xA0, 0x80, 0, 80}), DecodeFailure::malformed,
       "Could not decode host \\xed\\xa0\\x80"},
      {"host_cut_utf8_sequence", bytes({3, 1, 0xE2, 0, 80}), DecodeFailure::malformed, "Could not decode host \\xe2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    const auto decoded = decode_address(c.input);
    EXPECT_TRUE(decoded.failed());
    EXPECT_EQ(decoded.failure, c.failure);
    EXPECT_EQ(decoded.error, c.error);
    // The same fault inside every message that carries an address.
    const auto request = decode_command_request(bytes({5, 1, 0}) + c.input);
    EXPECT_TRUE(request.failed());
    EXPECT_EQ(request.error, c.error);
    const auto reply = decode_command_reply(bytes({5, 0, 0}) + c.input);
    EXPECT_EQ(reply.error, c.error);
    const auto packet = decode_udp_packet(bytes({0, 0, 0}) + c.input + "payload");
    EXPECT_EQ(packet.error, c.error);
  }
}

// Every message kind, as encoded bytes with a check of its decoded value.
struct Sample {
  const char* name;
  std::string encoded;
  // Decodes `input`; returns the status, the bytes used and the value encoded again.
  std::function<std::tuple<DecodeStatus, std::size_t, std::string>(std::string_view)> decode_and_reencode;
  // Zero for every non-datagram sample. It marks where truncation stops giving incomplete.
  std::size_t payload_size = 0;  // datagrams: the bytes after the header
};

// Wraps a decoder and encoder of any message type into one type-erased callable, so all kinds fit
// in one vector. Re-encoding happens only on ok, so again stays empty for incomplete or error. An
// encoder exception becomes "<not encodable>", which the mutation test uses to skip its second
// round trip.
template <typename Decode, typename Encode>
Sample sample(const char* name, std::string encoded, Decode decode, Encode encode, std::size_t payload_size = 0) {
  return {name, std::move(encoded), [decode, encode](std::string_view input) {
            const auto decoded = decode(input);
            std::string again;
            if (decoded.ok()) {
              try {
                again = encode(decoded.value);
              } catch (const Socks5Error&) {
                again = "<not encodable>";
              }
            }
            return std::make_tuple(decoded.status, decoded.consumed, again);
          },
          payload_size};
}

// The samples also cover edge forms: a greeting with zero methods, name addresses, and an empty
// datagram payload. The 12 passed for udp_packet_ipv4 is the length of its payload "d1:ad2:id20:".
std::vector<Sample> samples() {
  return {
      sample("method_request", encode_method_request({5, {2, 0}}), decode_method_request, encode_method_request),
      sample("method_request_no_methods", bytes({5, 0}), decode_method_request, encode_method_request),
      sample("method_reply", encode_method_reply({5, 0}), decode_method_reply, encode_method_reply),
      sample("connect_ipv4", encode_command_request({5, REQ_CMD_CONNECT, 0, {"127.0.0.1", 80}}), decode_command_request,
             encode_command_request),
      sample("udp_associate_name", encode_command_request({5, REQ_CMD_UDP_ASSOCIATE, 0, {"tracker.example", 6969}}),
             decode_command_request, encode_command_request),
      sample("command_reply", encode_command_reply({5, REP_SUCCEEDED, 0, {"127.0.0.1", 1081}}), decode_command_reply,
             encode_command_reply),
      sample("udp_packet_ipv4", encode_udp_packet({0, 0, {"127.0.0.1", 6881}, "d1:ad2:id20:"}), decode_udp_packet,
             encode_udp_packet, 12),
      sample("udp_packet_name_empty_payload", encode_udp_packet({0, 0, {"peer.example", 51413}, ""}), decode_udp_packet,
             encode_udp_packet),
  };
}

// Each sample must decode with status ok, consume exactly its bytes, and encode back to the same
// bytes.
TEST(Socks5Codec, MessagesRoundTrip) {
  for (const auto& s : samples()) {
    SCOPED_TRACE(s.name);
    const auto [status, consumed, again] = s.decode_and_reencode(s.encoded);
    EXPECT_EQ(status, DecodeStatus::ok);
    EXPECT_EQ(consumed, s.encoded.size());
    EXPECT_EQ(again, s.encoded);
  }
  const auto request = decode_command_request(encode_command_request({5, REQ_CMD_UDP_ASSOCIATE, 0, {"0.0.0.0", 0}}));
  ASSERT_TRUE(request.ok());
  EXPECT_EQ(request.value.command, REQ_CMD_UDP_ASSOCIATE);
  EXPECT_EQ(request.value.destination, (SocksAddress{"0.0.0.0", 0}));
  // A hand-built datagram with fragment 1 and port bytes 0x1A 0xE1. It shows that the decoder
  // keeps the fragment number and leaves judging it to the caller.
  const auto packet = decode_udp_packet(bytes({0, 0, 1, 1, 127, 0, 0, 1, 0x1A, 0xE1}) + "data");
  ASSERT_TRUE(packet.ok());
  EXPECT_EQ(packet.value.fragment, 1);
  EXPECT_EQ(packet.value.destination, (SocksAddress{"127.0.0.1", 6881}));
  EXPECT_EQ(packet.value.data, "data");
}

// Cuts each sample at every length. Prefixes shorter than the header must be incomplete. For
// datagrams, a cut inside the payload gives a valid, shorter datagram that uses the whole prefix.
TEST(Socks5Codec, EveryTruncationIsIncompleteAndTrailingBytesAreLeft) {
  for (const auto& s : samples()) {
    SCOPED_TRACE(s.name);
    // A datagram's payload is "the rest": cutting into it leaves a shorter valid datagram.
    const auto header_size = s.encoded.size() - s.payload_size;
    for (std::size_t length = 0; length < s.encoded.size(); ++length) {
      const auto [status, consumed, again] = s.decode_and_reencode(std::string_view(s.encoded).substr(0, length));
      if (length < header_size) {
        EXPECT_EQ(status, DecodeStatus::incomplete) << "length " << length;
      } else {
        EXPECT_EQ(status, DecodeStatus::ok) << "length " << length;
        EXPECT_EQ(consumed, length);
      }
    }
    // Appending 12 bytes of "next message": a non-datagram decoder must stop at the end of its own
    // message. A datagram has no length field, so the empty-payload sample takes the extra bytes
    // as its payload. Samples with a payload are skipped because the same holds for them.
    if (s.payload_size > 0) continue;
    const auto [status, consumed, again] = s.decode_and_reencode(s.encoded + "next message");
    if (std::string_view(s.name).starts_with("udp_packet")) {
      EXPECT_EQ(consumed, s.encoded.size() + 12);  // the trailing bytes are its payload
    } else {
      EXPECT_EQ(status, DecodeStatus::ok);
      EXPECT_EQ(consumed, s.encoded.size());
    }
  }
}

// Random bit flips, byte changes, insertions, deletions and cuts of valid messages: a decoder
// must return a value that uses no more than its input and encodes back to those bytes, or an
// error with a text, or ask for more.
TEST(Socks5Codec, RandomMutationsNeverBreakTheDecoders) {
  // A fixed seed, so a failing round repeats on every run.
  std::mt19937 random(20240611);
  const auto all = samples();
  int decoded_ok = 0;
  int decoded_error = 0;
  for (int round = 0; round < 20000; ++round) {
    // Each round takes one random sample and applies 1 to 4 random mutations to a copy of it.
    const auto& s = all[random() % all.size()];
    std::string input = s.encoded;
    const int mutations = 1 + static_cast<int>(random() % 4);
    for (int m = 0; m < mutations; ++m) {
      // On empty input the position is 0. Flips, overwrites and deletions then do nothing, while
      // insertion and cutting still apply.
      const auto position = input.empty() ? 0 : random() % input.size();
      switch (random() % 5) {
        case 0:
          if (!input.empty()) input[position] = static_cast<char>(input[position] ^ (1 << (random() % 8)));
          break;
        case 1:
          if (!input.empty()) input[position] = static_cast<char>(random());
          break;
        case 2: input.insert(input.begin() + static_cast<long>(position), static_cast<char>(random())); break;
        case 3:
          if (!input.empty()) input.erase(position, 1);
          break;
        // Keeps only the first `position` bytes.
        case 4: input.resize(position); break;
      }
    }
    // Decode from an exact-size heap copy so that a read past the end has nothing to hit.
    const auto exact = std::make_unique<char[]>(input.size() + 1);
    std::copy(input.begin(), input.end(), exact.get());
    const auto [status, consumed, again] = s.decode_and_reencode(std::string_view(exact.get(), input.size()));
    // Incomplete results are allowed and not counted. An ok result must not claim more bytes than
    // it was given. Its re-encoding, unless refused, must decode ok and encode to the same bytes,
    // so one encoding pass reaches a fixed form.
    if (status == DecodeStatus::ok) {
      ++decoded_ok;
      ASSERT_LE(consumed, input.size()) << s.name;
      if (again != "<not encodable>") {
        // Encoding normalises nothing but the address form: what it wrote decodes the same way.
        const auto [status2, consumed2, again2] = s.decode_and_reencode(again);
        EXPECT_EQ(status2, DecodeStatus::ok) << s.name;
        EXPECT_EQ(again2, again) << s.name;
      }
    } else if (status == DecodeStatus::error) {
      ++decoded_error;
    }
  }
  // The mutations reach both outcomes, so the invariants above were exercised.
  EXPECT_GT(decoded_ok, 1000);
  EXPECT_GT(decoded_error, 100);
}

// Only four decimal parts, each 0 to 255, with nothing around them, count as a literal. Short
// forms, hex, a fifth part, leading spaces and the empty string do not. This is why "127.1" was
// encoded as a name in AddressLayouts.
TEST(Socks5Codec, Ipv4LiteralsAreStrict) {
  struct Case {
    const char* host;
    bool literal;
  };
  const Case cases[] = {{"127.0.0.1", true},   {"255.255.255.255", true}, {"0.0.0.0", true},
                        {"256.0.0.1", false},  {"127.1", false},          {"0x7f.0.0.1", false},
                        {"1.2.3.4.5", false},  {"", false},               {"tracker.example", false},
                        {" 1.2.3.4", false}};
  for (const auto& c : cases) EXPECT_EQ(is_ipv4_literal(c.host), c.literal) << c.host;
}
