// Keys, member IDs and signatures.
#include <gtest/gtest.h>

#include "vorn/crypto/keys.hpp"

namespace {

// The 74 bytes are the 10-byte prefix checked below plus 64 key bytes. The member ID is the SHA-1
// of exactly these bytes, so it is 20 bytes long.
TEST(Keys, PublicKeyHasPrefixAndBothHalvesAndMemberIdIsItsSha1) {
  auto key = vorn::PrivateKey::generate();
  const auto& bin = key.pub().key_to_bin();
  ASSERT_EQ(bin.size(), 74u);
  EXPECT_EQ(bin.substr(0, 10), "LibNaCLPK:");
  EXPECT_EQ(key.key_to_hash(), vorn::sha1(bin));
  EXPECT_EQ(key.key_to_hash().size(), 20u);
  // Known SHA-1 value, so the member ID is not just any 20 bytes.
  EXPECT_EQ(vorn::to_hex(vorn::sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Keys, PrivateFormRoundTripsToTheSameKeyPair) {
  auto key = vorn::PrivateKey::generate();
  const auto bin = key.key_to_bin();
  ASSERT_EQ(bin.size(), 64u);
  // Reloading from the 64-byte private form must rebuild both public parts, the signing key and
  // the encryption key.
  auto again = vorn::PrivateKey::from_bin(bin);
  EXPECT_EQ(again.pub().key_to_bin(), key.pub().key_to_bin());
  EXPECT_EQ(again.pub().encryption_key(), key.pub().encryption_key());
  // A signature made by the reloaded key verifies under the original public key.
  EXPECT_TRUE(key.pub().verify(again.signature("message"), "message"));
}

TEST(Keys, SignatureFailsWhenAnyPartIsChanged) {
  auto key = vorn::PrivateKey::generate();
  auto other = vorn::PrivateKey::generate();
  const std::string message = "an overlay datagram";
  const auto signature = key.signature(message);
  ASSERT_EQ(signature.size(), 64u);
  ASSERT_TRUE(key.pub().verify(signature, message));

  auto flipped_signature = signature;
  // Each case changes one thing in the accepted pair above: one bit of signature byte 17, the top
  // bit of message byte 3, the verifying key, or the length (63 bytes instead of 64).
  flipped_signature[17] ^= 0x01;
  auto flipped_message = message;
  flipped_message[3] ^= 0x80;
  struct Case {
    const char* name;
    const vorn::PublicKey& key;
    std::string signature;
    std::string message;
  } cases[] = {
      {"flipped signature bit", key.pub(), flipped_signature, message},
      {"flipped message bit", key.pub(), signature, flipped_message},
      {"other key", other.pub(), signature, message},
      {"short signature", key.pub(), signature.substr(0, 63), message},
  };
  for (const auto& c : cases) EXPECT_FALSE(c.key.verify(c.signature, c.message)) << c.name;
}

TEST(Keys, MalformedKeysAreRejected) {
  const auto good = vorn::PrivateKey::generate().pub().key_to_bin();
  // Keys are rejected on length (73 bytes, one short) and on prefix. A 63-byte private form, one
  // byte under the 64 checked above, throws instead of returning empty.
  EXPECT_FALSE(vorn::PublicKey::try_from_bin(good.substr(0, 73)));
  EXPECT_FALSE(vorn::PublicKey::try_from_bin("LibNaCLSK:" + good.substr(10)));
  EXPECT_TRUE(vorn::PublicKey::try_from_bin(good));
  EXPECT_THROW(vorn::PrivateKey::from_bin(std::string(63, 'x')), vorn::KeyError);
}

TEST(Keys, HexRoundTripAndBadHex) {
  // The expected value is built with an explicit length of 3 because its first byte is zero. Odd
  // length and non-hex digits both give an empty result.
  EXPECT_EQ(vorn::from_hex("00ff10"), std::string("\x00\xff\x10", 3));
  EXPECT_FALSE(vorn::from_hex("abc"));
  EXPECT_FALSE(vorn::from_hex("zz"));
}

}  // namespace
