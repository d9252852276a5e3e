// The signed record format bit for bit: layouts built by hand from the field tables, sizes of
// the format's own figures, signature checks, malformed records, health text and LZ4 chunks.
#include <gtest/gtest.h>

#include "core/components/metadata_store/db/lz4_chunk.hpp"
#include "core/components/metadata_store/db/serialization.hpp"
#include "core/components/metadata_store/db/signing.hpp"

namespace {

using namespace corvane::metadata;

// Writes the low `bytes` bytes of value, most significant first; be(300, 2) gives 0x01 0x2C.
std::string be(std::uint64_t value, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xff);
  return out;
}

// A length-prefixed field: four big-endian length bytes, then the text; varbytes("ab") is 00 00 00
// 02 'a' 'b'.
std::string varbytes(const std::string& text) { return be(text.size(), 4) + text; }

// A key whose private form is fixed, so the signed bytes are the same on every run.
std::unique_ptr<SodiumMetadataKey> fixed_key(char fill = 7) {
  // Equal private bytes always give the same key, so fill 7 and fill 8 are two different,
  // repeatable keys.
  return SodiumMetadataKey::from_private_bytes(std::string(64, fill));
}

// Each field holds its own recognisable value, so a field written in the wrong place or with the
// wrong width shows up as a byte mismatch.
Payload torrent_payload(const MetadataKey& key) {
  Payload p;
  p.metadata_type = REGULAR_TORRENT;
  p.reserved_flags = 0;
  p.public_key = key.record_public_key();
  p.id_ = 0x0102030405060708;
  p.origin_id = 42;
  p.timestamp = 1700000000001;
  p.infohash = std::string(20, '\x11');
  p.size = 123456789;
  p.torrent_date = 1600000000;
  p.title = "Ubuntu 22.04";
  p.tags = "Software";
  p.tracker_info = "udp://tracker.example.org:6969";
  return p;
}

TEST(RecordLayout, EveryKindMatchesItsFieldTable) {
  const auto key = fixed_key();
  const auto pk = key->record_public_key();
  // The shared header: kind (2 bytes), flags (2), public key, id (8), origin id (8), timestamp
  // (8). The 92-byte header figure used below means the public key is 64 bytes.
  auto header = [&](std::uint16_t kind, std::uint16_t flags) {
    return be(kind, 2) + be(flags, 2) + pk + be(0x0102030405060708, 8) + be(42, 8) + be(1700000000001, 8);
  };
  // The torrent body: 20-byte infohash, 8-byte size, 4-byte torrent date, then title, tags and
  // tracker info as length-prefixed fields.
  const std::string torrent_fields = std::string(20, '\x11') + be(123456789, 8) + be(1600000000, 4) +
                                     varbytes("Ubuntu 22.04") + varbytes("Software") +
                                     varbytes("udp://tracker.example.org:6969");

  auto torrent = torrent_payload(*key);
  // serialize_unsigned leaves out the signature; reserved_flags 0 gives flags 0 in the header.
  EXPECT_EQ(serialize_unsigned(torrent), header(300, 0) + torrent_fields);

  auto channel = torrent;
  channel.metadata_type = CHANNEL_TORRENT;
  channel.reserved_flags = CHANNEL_DESCRIPTION_FLAG | CHANNEL_THUMBNAIL_FLAG;
  channel.num_entries = 9;
  channel.start_timestamp = 77;
  // A channel is the torrent layout followed by num_entries and start_timestamp, 8 bytes each; the
  // two flags together are expected to give 3.
  EXPECT_EQ(serialize_unsigned(channel), header(400, 3) + torrent_fields + be(9, 8) + be(77, 8));

  auto collection = torrent;
  collection.metadata_type = COLLECTION_NODE;
  collection.num_entries = 5;
  // A collection writes only title, tags and num_entries after the header, even though the payload
  // still holds infohash, size and tracker.
  EXPECT_EQ(serialize_unsigned(collection), header(220, 0) + varbytes("Ubuntu 22.04") + varbytes("Software") + be(5, 8));

  auto description = torrent;
  description.metadata_type = CHANNEL_DESCRIPTION;
  description.json_text = R"({"description_text": "# Hi"})";
  EXPECT_EQ(serialize_unsigned(description), header(231, 0) + varbytes(description.json_text));

  auto thumbnail = torrent;
  thumbnail.metadata_type = CHANNEL_THUMBNAIL;
  thumbnail.binary_data = std::string("\x89PNG\0\1", 6);
  thumbnail.data_type = "image/png";
  // The data holds an embedded NUL, so the lengths must come from the strings' sizes rather than
  // from a C-string terminator.
  EXPECT_EQ(serialize_unsigned(thumbnail), header(241, 0) + varbytes(thumbnail.binary_data) + varbytes("image/png"));

  Payload deletion;
  deletion.metadata_type = DELETED;
  deletion.public_key = pk;
  deletion.delete_signature = std::string(64, '\x5a');
  // A deletion uses a short header with no id, origin or timestamp: kind, flags, public key, then
  // the 64-byte signature of the deleted record.
  EXPECT_EQ(serialize_unsigned(deletion), be(500, 2) + be(0, 2) + pk + std::string(64, '\x5a'));
}

TEST(RecordLayout, SizesOfTheFormatFigures) {
  const auto key = fixed_key();
  Payload empty_torrent;
  empty_torrent.metadata_type = REGULAR_TORRENT;
  empty_torrent.public_key = key->record_public_key();
  empty_torrent.infohash = std::string(20, '\0');
  sign_payload(empty_torrent, *key);
  // An empty title, tags and tracker each take only their 4-byte length.
  EXPECT_EQ(serialized(empty_torrent).size(), 200u);  // 92 + 20 + 8 + 4 + 3 * 4 + 64

  Payload deletion;
  deletion.metadata_type = DELETED;
  deletion.public_key = key->record_public_key();
  deletion.delete_signature = empty_torrent.signature;
  sign_payload(deletion, *key);
  const auto record = serialized(deletion);
  // 4 + 64 public key + 64 deleted record's signature + 64 own signature = 196, so the deleted
  // signature starts at offset 68 and the record's own signature at 132.
  EXPECT_EQ(record.size(), 196u);
  EXPECT_EQ(record.substr(68, 64), empty_torrent.signature);
  EXPECT_EQ(record.substr(132), deletion.signature);
}

TEST(RecordSignature, SignedRecordsReadBackAndVerify) {
  const auto key = fixed_key();
  auto payload = torrent_payload(*key);
  sign_payload(payload, *key);
  const auto bytes = serialized(payload);
  // Ed25519 is deterministic: the same key and record give the same signature.
  auto again = torrent_payload(*fixed_key());
  // Fresh key objects made from the same private bytes must reproduce the signature exactly.
  sign_payload(again, *fixed_key());
  EXPECT_EQ(again.signature, payload.signature);

  auto [read, end] = read_payload_with_offset(bytes, 0);
  // end is the offset just past the record; equal to the size means nothing is left over.
  EXPECT_EQ(end, bytes.size());
  EXPECT_EQ(read.title, "Ubuntu 22.04");
  EXPECT_EQ(read.tracker_info, "udp://tracker.example.org:6969");
  EXPECT_EQ(read.timestamp, 1700000000001u);
  // Serialising what was read must give back the exact bytes, so no field is lost or altered on
  // the way through.
  EXPECT_EQ(serialized(read), bytes);
}

TEST(RecordSignature, EveryFlippedBitIsRejected) {
  const auto key = fixed_key();
  auto payload = torrent_payload(*key);
  sign_payload(payload, *key);
  const auto bytes = serialized(payload);
  int rejected = 0;
  // Each of the size × 8 single-bit flips must end in some CorvaneException, whether the damage
  // breaks parsing or only the signature.
  for (std::size_t bit = 0; bit < bytes.size() * 8; ++bit) {
    auto flipped = bytes;
    flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
    try {
      auto [read, end] = read_payload_with_offset(flipped, 0);
      ADD_FAILURE() << "bit " << bit << " flipped and still accepted";
    } catch (const corvane::CorvaneException&) {
      ++rejected;
    }
  }
  EXPECT_EQ(rejected, static_cast<int>(bytes.size() * 8));
}

TEST(RecordSignature, FreeForAllRecords) {
  auto payload = torrent_payload(*fixed_key());
  make_unsigned(payload);
  const auto bytes = serialized(payload);
  // A free-for-all record stores its public key (offset 4) and its signature (last 64 bytes) as
  // zero bytes.
  EXPECT_EQ(bytes.substr(4, 64), std::string(64, '\0'));
  EXPECT_EQ(bytes.substr(bytes.size() - 64), std::string(64, '\0'));
  auto [read, end] = read_payload_with_offset(bytes, 0);
  EXPECT_TRUE(read.is_free_for_all());

  auto signed_ffa = bytes;
  // A non-zero byte in the signature of a record with a zero key must be refused with its own
  // message.
  signed_ffa[signed_ffa.size() - 1] = 1;
  try {
    read_payload_with_offset(signed_ffa, 0);
    FAIL();
  } catch (const corvane::InvalidSignatureException& error) {
    EXPECT_STREQ(error.what(), "Tried to create FFA payload with non-null signature");
  }
}

TEST(RecordSignature, SigningWithAnotherKeyIsAKeyMismatch) {
  auto payload = torrent_payload(*fixed_key(7));
  // The payload carries the public key of fill 7, while signing uses fill 8.
  EXPECT_THROW(sign_payload(payload, *fixed_key(8)), KeysMismatchException);
}

TEST(RecordSignature, VerifyingFieldsGivesTheFormatTexts) {
  const auto key = fixed_key();
  auto payload = torrent_payload(*key);
  sign_payload(payload, *key);
  // Changing a field after signing must surface as a wrong signature; clearing the signature gives
  // a different message.
  payload.title = "Changed";
  try {
    verify_payload(payload);
    FAIL();
  } catch (const corvane::InvalidSignatureException& error) {
    EXPECT_STREQ(error.what(), "Tried to create payload with wrong signature");
  }
  payload.signature.clear();
  try {
    verify_payload(payload);
    FAIL();
  } catch (const corvane::InvalidSignatureException& error) {
    EXPECT_STREQ(error.what(), "Tried to create payload without signature");
  }
}

// A blob of many records is checked on several threads; the error is still the one a reader
// meets first, wherever the faulty record sits.
TEST(RecordSignature, ABadRecordAmongManyIsFoundWhereverItSits) {
  const auto key = fixed_key();
  std::string blob;
  std::vector<std::size_t> ends;
  // ends[i] is the offset just past record i, so ends[i] - 1 is the last byte of that record's
  // signature.
  for (std::uint64_t i = 0; i < 200; ++i) {
    auto payload = torrent_payload(*key);
    payload.id_ = i;
    payload.title = "record " + std::to_string(i);
    sign_payload(payload, *key);
    blob += serialized(payload);
    ends.push_back(blob.size());
  }
  const auto read = read_payloads(blob);
  ASSERT_EQ(read.size(), 200u);
  for (std::uint64_t i = 0; i < 200; ++i) EXPECT_EQ(read[i].title, "record " + std::to_string(i));

  auto broken_signature = [&](std::size_t record) {
    auto bytes = blob;
    bytes[ends[record] - 1] ^= 1;
    return bytes;
  };
  // Covers the first and the last record and pairs of neighbouring indices, so the bad one sits in
  // varied places within the blob.
  for (std::size_t record : {0, 15, 16, 63, 64, 150, 199})
    EXPECT_THROW(read_payloads(broken_signature(record)), corvane::InvalidSignatureException) << record;
  // A truncated tail alone is malformed; a bad signature before it is met first.
  const auto truncated = blob.substr(0, blob.size() - 10);
  EXPECT_THROW(read_payloads(truncated), MalformedRecordException);
  // Record 120 comes before the truncated tail, so its signature error must be the one reported.
  EXPECT_THROW(read_payloads(broken_signature(120).substr(0, blob.size() - 10)), corvane::InvalidSignatureException);
  // A bad signature after the point where the blob stops parsing is never reached.
  auto parse_error_first = broken_signature(190);
  // Record 100 starts at ends[99]; its kind becomes 999, so parsing stops there and the broken
  // signature of record 190 is never checked.
  parse_error_first.replace(ends[99], 2, be(999, 2));
  EXPECT_THROW(read_payloads(parse_error_first), UnknownBlobTypeException);
}

// Records broken on purpose, each named after its fault.
TEST(MalformedRecords, AreRejectedWithoutReadingPastTheirBytes) {
  const auto key = fixed_key();
  auto payload = torrent_payload(*key);
  sign_payload(payload, *key);
  const auto good = serialized(payload);
  // 92 header + 20 infohash + 8 size + 4 date = 124, the offset of the title's length field.
  const std::size_t title_length_at = 92 + 20 + 8 + 4;

  auto title_not_utf8 = torrent_payload(*key);
  // Nine bytes: two bytes that are not valid UTF-8, then " broken". The record is signed, so only
  // the text check can refuse it.
  title_not_utf8.title = std::string("\xff\xfe broken", 9);
  sign_payload(title_not_utf8, *key);

  auto length_beyond_data = good;
  // The length claims far more bytes than remain in the record.
  length_beyond_data.replace(title_length_at, 4, be(0x7fffffff, 4));

  auto id_out_of_range = torrent_payload(*key);
  // The id is signed as well, so only a range check on the id can refuse it.
  id_out_of_range.id_ = 0x8000000000000000ull;
  sign_payload(id_out_of_range, *key);

  struct Case {
    const char* fault;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"truncated_header", good.substr(0, 30)},
      {"truncated_signature", good.substr(0, good.size() - 1)},
      {"length_beyond_data", length_beyond_data},
      {"title_not_utf8", serialized(title_not_utf8)},
      {"id_out_of_range", serialized(id_out_of_range)},
  };
  for (const auto& c : cases)
    EXPECT_THROW(read_payload_with_offset(c.bytes, 0), MalformedRecordException) << c.fault;

  // Each of these kind values must be reported as an unknown type rather than as a malformed
  // record.
  for (std::uint16_t kind : {100, 200, 210, 230, 240, 600, 999}) {
    auto bytes = good;
    bytes.replace(0, 2, be(kind, 2));
    EXPECT_THROW(read_payload_with_offset(bytes, 0), UnknownBlobTypeException) << kind;
  }
}

TEST(HealthText, ItemsAndBlocks) {
  struct Case {
    std::string text;
    // Items are seeders, leechers and last-check time; an item that is empty, negative, short or
    // not numeric becomes {0, 0, 0}, extra fields are dropped, and text without a closing ';'
    // yields nothing.
    std::vector<HealthItem> items;
  } cases[] = {
      {"5,3,100;;", {{5, 3, 100}, {0, 0, 0}}},
      {"-1,2,3;", {{0, 0, 0}}},
      {"1,2;", {{0, 0, 0}}},
      {"a,b,c;7,8,9;", {{0, 0, 0}, {7, 8, 9}}},
      {"1,2,3,4;", {{1, 2, 3}}},
      {"1,2,3", {}},
      {";", {{0, 0, 0}}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_health_items(c.text), c.items) << c.text;

  EXPECT_EQ(health_item_text({5, 3, 100}), "5,3,100;");
  // A zero item is written as a bare ";".
  EXPECT_EQ(health_item_text({0, 0, 0}), ";");
  const auto block = pack_health_block({"5,3,100;", ";"});
  // A health block is a 4-byte length followed by the joined texts; "5,3,100;;" is 8 + 1 = 9
  // bytes.
  EXPECT_EQ(block, be(9, 4) + "5,3,100;;");
  EXPECT_EQ(unpack_health_block(block), (std::vector<HealthItem>{{5, 3, 100}, {0, 0, 0}}));
  // The header declares 50 bytes but only 6 follow.
  EXPECT_THROW(unpack_health_block(be(50, 4) + "1,2,3;"), MalformedRecordException);
}

TEST(Lz4Chunk, EmptyArchiveIsTheElevenBytesOfTheFormat) {
  const std::string expected("\x04\x22\x4d\x18\x40\x40\xc0\x00\x00\x00\x00", 11);
  EXPECT_EQ(lz4_empty_archive(), expected);
  MetadataCompressor compressor(1000, false);
  // A compressor that was never given anything closes to the same bytes as the empty archive.
  EXPECT_EQ(compressor.close(), expected);
  const auto decompressed = decompress_chunk(expected);
  EXPECT_TRUE(decompressed.records.empty());
  EXPECT_FALSE(decompressed.trailing.has_value());
}

TEST(Lz4Chunk, RecordsAndHealthRoundTripAndTheLimitHolds) {
  const auto key = fixed_key();
  std::vector<std::string> records;
  for (int i = 0; i < 50; ++i) {
    auto payload = torrent_payload(*key);
    payload.id_ = static_cast<std::uint64_t>(i + 1);
    payload.infohash = std::string(20, static_cast<char>(i));
    sign_payload(payload, *key);
    records.push_back(serialized(payload));
  }
  // A 1300-byte limit with health on; put returns false once a record no longer fits, so fewer
  // than all 50 are taken.
  MetadataCompressor compressor(1300, true);
  std::size_t taken = 0;
  for (const auto& record : records) {
    if (!compressor.put(record, "5,3,100;")) break;
    ++taken;
  }
  const auto chunk = compressor.close();
  EXPECT_LE(chunk.size(), 1300u);
  EXPECT_GT(taken, 1u);
  EXPECT_LT(taken, records.size());

  const auto decompressed = decompress_chunk(chunk);
  std::string expected;
  for (std::size_t i = 0; i < taken; ++i) expected += records[i];
  EXPECT_EQ(decompressed.records, expected);
  ASSERT_TRUE(decompressed.trailing.has_value());
  // The trailing health block holds one item for each record that was taken.
  EXPECT_EQ(unpack_health_block(*decompressed.trailing).size(), taken);
}

TEST(Lz4Chunk, AFirstEntryLargerThanTheLimitIsStillTaken) {
  const auto key = fixed_key();
  auto payload = torrent_payload(*key);
  payload.metadata_type = CHANNEL_THUMBNAIL;
  payload.binary_data.assign(5000, '\x42');
  // The data varies byte by byte so it stays larger than the 200-byte limit after compression.
  for (std::size_t i = 0; i < payload.binary_data.size(); ++i) payload.binary_data[i] = static_cast<char>(i * 7919 % 251);
  sign_payload(payload, *key);
  MetadataCompressor compressor(200, false);
  // The first record is taken even though it alone exceeds the limit; the second is refused.
  EXPECT_TRUE(compressor.put(serialized(payload)));
  EXPECT_FALSE(compressor.put(serialized(payload)));
  const auto chunk = compressor.close();
  EXPECT_GT(chunk.size(), 200u);
  EXPECT_EQ(decompress_chunk(chunk).records, serialized(payload));
}

TEST(Lz4Chunk, BrokenFramesAreErrors) {
  const auto& empty = lz4_empty_archive();
  // Cut after six bytes, the frame header is incomplete.
  EXPECT_THROW(decompress_chunk(empty.substr(0, 6)), DecompressionError);   // truncated_header
  EXPECT_THROW(decompress_chunk("not an lz4 frame"), DecompressionError);    // wrong_magic
  // A frame that expands beyond the allowed size.
  MetadataCompressor compressor(1u << 30, false);
  compressor.put(std::string(1u << 20, 'a'));
  // One MiB of 'a' compresses to a small frame, but expands past the 1000-byte cap passed to
  // decompress_chunk.
  EXPECT_THROW(decompress_chunk(compressor.close(), 1000), DecompressionError);
}

}  // namespace
