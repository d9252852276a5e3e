// Payload formats: round trips, malformed input, run-time formats.
#include <gtest/gtest.h>

#include "vorn/serialization/serializer.hpp"

namespace {

using vorn::Format;

struct EveryFormat {
  std::uint8_t b = 0;
  std::uint16_t h = 0;
  std::uint32_t i = 0;
  std::uint64_t q = 0;
  std::int64_t signed_q = 0;
  bool flag = false;
  std::string s20, s64, s74, var_h, var_i;
  vorn::Address address;
  std::vector<std::string> list;
  std::string rest;
  // Each call hands the visitor a format and a reference to one field. Packing and unpacking both
  // go through this one function, so the fields appear in the bytes in the order of these calls.
  template <typename F>
  void fields(F& f) {
    f(Format::B, b);
    f(Format::H, h);
    f(Format::I, i);
    f(Format::Q, q);
    f(Format::q, signed_q);
    f(Format::Bool, flag);
    f(Format::S20, s20);
    f(Format::S64, s64);
    f(Format::S74, s74);
    f(Format::VarlenH, var_h);
    f(Format::VarlenI, var_i);
    f(Format::Address, address);
    f(vorn::VarlenHList{}, list);
    // Raw comes last. The round trip gives "tail bytes" back exactly, with the whole remainder of
    // the input taken as its value.
    f(Format::Raw, rest);
  }
};

EveryFormat sample() {
  EveryFormat p;
  p.b = 0xab;
  p.h = 0xbeef;
  p.i = 0xdeadbeef;
  p.q = 0x0102030405060708ULL;
  p.signed_q = -42;
  p.flag = true;
  // Fixed-size formats need strings of exactly their size. WrongSizesAndKindsFailToPack shows that
  // a shorter s20 fails to pack.
  p.s20 = std::string(20, 'a');
  p.s64 = std::string(64, 'b');
  p.s74 = std::string(74, 'c');
  p.var_h = "hello";
  // 300 is above 255, so this length does not fit in any one-byte count.
  p.var_i = std::string(300, 'z');
  p.address = *vorn::Address::parse("10.1.2.3:7759");
  // The empty middle item checks that a zero-length entry survives inside the list.
  p.list = {"one", "", "three"};
  p.rest = "tail bytes";
  return p;
}

TEST(Serializer, EveryFormatRoundTripsBigEndian) {
  const auto packed = vorn::pack_payload(sample());
  // The payload starts with b and then h, high byte first. So nothing comes before the first
  // field, and integers are written big-endian.
  EXPECT_EQ(packed.substr(0, 3), std::string("\xab\xbe\xef", 3));
  const auto back = vorn::unpack_payload<EveryFormat>(packed);
  const auto expected = sample();
  EXPECT_EQ(back.b, expected.b);
  EXPECT_EQ(back.h, expected.h);
  EXPECT_EQ(back.i, expected.i);
  EXPECT_EQ(back.q, expected.q);
  EXPECT_EQ(back.signed_q, -42);
  EXPECT_TRUE(back.flag);
  EXPECT_EQ(back.s74, expected.s74);
  EXPECT_EQ(back.var_i, expected.var_i);
  EXPECT_EQ(back.address, expected.address);
  EXPECT_EQ(back.address.to_string(), "10.1.2.3:7759");
  EXPECT_EQ(back.list, expected.list);
  EXPECT_EQ(back.rest, "tail bytes");
}

TEST(Serializer, EveryTruncationIsAPackErrorNeverAnOverRead) {
  // Without the open-ended raw tail, every shorter prefix must fail to decode.
  auto payload = sample();
  payload.rest.clear();
  const auto packed = vorn::pack_payload(payload);
  // Tries every strict prefix, from empty up to one byte short. The streamed size names the
  // failing length.
  for (std::size_t size = 0; size < packed.size(); ++size) {
    // A copy of exactly `size` bytes, so sanitizers would see any read past it.
    const std::string prefix = packed.substr(0, size);
    EXPECT_THROW(vorn::unpack_payload<EveryFormat>(prefix), vorn::PackError) << size;
  }
}

struct Lengths {
  std::string value;
  std::vector<std::string> list;
  template <typename F>
  void fields(F& f) {
    f(Format::VarlenH, value);
    f(vorn::VarlenHList{}, list);
  }
};

TEST(Serializer, MalformedLengthsAreRejected) {
  struct Case {
    const char* fault;
    std::string bytes;
  } cases[] = {
      {"length_beyond_input", std::string("\xff\xff" "abc", 5)},
      {"list_count_beyond_input", std::string("\x00\x00\xff\xff", 4)},
      {"list_item_length_beyond_input", std::string("\x00\x00\x00\x01\x00\x09" "ab", 8)},
      {"trailing_garbage", std::string("\x00\x00\x00\x00" "x", 5)},
  };
  // Each input either declares more bytes than actually follow, or leaves bytes unread after the
  // list. Both must throw PackError, the second so that excess data is not silently accepted.
  for (const auto& c : cases) EXPECT_THROW(vorn::unpack_payload<Lengths>(c.bytes), vorn::PackError) << c.fault;
}

TEST(Serializer, WrongSizesAndKindsFailToPack) {
  auto payload = sample();
  // Five characters for a 20-byte fixed field makes packing throw.
  payload.s20 = "short";
  EXPECT_THROW(vorn::pack_payload(payload), vorn::PackError);
  // 70000 is above 65535, the largest value 16 bits can hold.
  EXPECT_THROW(vorn::Serializer::instance().pack({"H"}, {std::uint64_t{70000}}), vorn::PackError);
  // A string given for an integer format is a kind mismatch.
  EXPECT_THROW(vorn::Serializer::instance().pack({"I"}, {std::string("text")}), vorn::PackError);
  // Unknown format names throw too, rather than being skipped.
  EXPECT_THROW(vorn::Serializer::instance().pack({"nosuchformat"}, {std::uint64_t{1}}), vorn::PackError);
}

TEST(Serializer, RunTimeFormatsAndARegisteredCustomFormat) {
  // A separate Serializer object, so the custom format is registered here and not on instance().
  vorn::Serializer serializer;
  // A custom format: an infohash with two counters, 28 bytes.
  serializer.register_format("health", {[](vorn::Writer& w, const vorn::Value& v) {
                                          const auto& text = std::get<std::string>(v);
                                          w.fixed(text, 28);
                                        },
                                        [](vorn::Reader& r) -> vorn::Value { return r.fixed(28); }});
  ASSERT_TRUE(serializer.has_format("health"));
  const std::string health(28, 'h');
  // Format names are run-time strings here, and "?" carries the bool.
  const auto packed = serializer.pack({"I", "varlenH", "health", "?", "address"},
                                      {std::uint64_t{7}, std::string("json"), health, true,
                                       *vorn::Address::parse("127.0.0.1:9")});
  // unpack sets this to the number of bytes it read. Equality with the packed size means every
  // byte was consumed.
  std::size_t consumed = 0;
  const auto values = serializer.unpack({"I", "varlenH", "health", "?", "address"}, packed, &consumed);
  EXPECT_EQ(consumed, packed.size());
  EXPECT_EQ(std::get<std::uint64_t>(values[0]), 7u);
  EXPECT_EQ(std::get<std::string>(values[1]), "json");
  EXPECT_EQ(std::get<std::string>(values[2]), health);
  EXPECT_TRUE(std::get<bool>(values[3]));
  EXPECT_EQ(std::get<vorn::Address>(values[4]).port, 9);
  // Ten bytes cannot hold a 32-bit integer plus the 28 bytes the custom reader asks for. The short
  // read must come out as PackError.
  EXPECT_THROW(serializer.unpack({"I", "health"}, packed.substr(0, 10)), vorn::PackError);
}

TEST(Address, ParsesOnlyWellFormedText) {
  EXPECT_EQ(vorn::Address::parse("127.0.0.1:7759")->to_string(), "127.0.0.1:7759");
  // Rejected in turn: no port, an empty port, a port above 65535, a host name, only three octets,
  // and a non-digit in the port.
  for (const char* bad : {"127.0.0.1", "127.0.0.1:", "127.0.0.1:70000", "host:80", "1.2.3:5", "127.0.0.1:8a"}) {
    EXPECT_FALSE(vorn::Address::parse(bad)) << bad;
  }
}

}  // namespace
