// Torrent definitions: bencoding, name and path decoding, trackers, magnet links, creation.
#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include <libtorrent/torrent_info.hpp>

#include "core/components/libtorrent/bencode_value.hpp"
#include "core/components/libtorrent/torrent_def.hpp"
#include "support/test_support.hpp"

using namespace corvane;
namespace fs = std::filesystem;

namespace {

// Creates any missing parent directories first, so one call can write a nested path such as
// B/C/second.bin. The stream is a temporary, so the file is flushed and closed when the statement
// ends, before any later read.
void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A valid single-file metainfo with the given "info" extras.
BencodeValue single_file_metainfo(const std::string& name, std::int64_t length = 5) {
  // These four keys are all a single-file info dictionary needs. "pieces" is one 20-byte hash,
  // which is enough because the default length of 5 bytes fits in one 16384-byte piece.
  BencodeValue info = BencodeValue::dict();
  info.set("length", length);
  info.set("name", name);
  info.set("piece length", 16384);
  info.set("pieces", std::string(20, 'x'));
  BencodeValue metainfo = BencodeValue::dict();
  metainfo.set("info", info);
  return metainfo;
}

// Builds a bencoded list of strings. It serves as a file's path components and, in the tracker
// test, as one announce tier.
BencodeValue path_list(std::initializer_list<std::string> components) {
  BencodeValue::List list;
  for (const auto& c : components) list.emplace_back(c);
  return BencodeValue(list);
}

}  // namespace

TEST(IsBencoded, AcceptsWellFormedAndRefusesMalformedInput) {
  struct Case {
    std::string name;
    std::string data;
    bool valid;
  };
  // The table fixes strict rules. Integers have no leading zero, no negative zero and no sign but
  // a single leading minus, and must fit in a signed 64-bit value. String lengths have no leading
  // zero and may not run past the end. Dictionary keys must be strings. Nothing may follow the
  // top-level value, and empty input is refused.
  const std::vector<Case> cases = {
      {"dictionary_with_integer", "d3:keyi1ee", true},
      {"nested_list", "l4:spaml1:ai-3eee", true},
      {"empty_string", "0:", true},
      {"zero", "i0e", true},
      {"integer_with_leading_zero", "i03e", false},
      {"negative_zero", "i-0e", false},
      {"negative", "i-42e", true},
      {"integer_without_digits", "ie", false},
      {"lone_minus", "i-e", false},
      {"integer_with_letters", "i1x2e", false},
      {"integer_with_any_bytes", "d3:keyi<html>ee", false},
      {"integer_with_plus", "i+1e", false},
      {"integer_with_space", "i 1e", false},
      {"double_minus", "i--1e", false},
      {"string_length_past_end", "5:abc", false},
      {"string_length_with_leading_zero", "03:abc", false},
      {"trailing_byte", "i1ex", false},
      {"unterminated_list", "l1:a", false},
      {"unterminated_integer", "i12", false},
      {"unknown_leading_byte", "x", false},
      {"dictionary_with_integer_key", "di1ei2ee", false},
      {"empty_input", "", false},
      {"length_overflows", "99999999999999999999:a", false},
      {"largest_integer", "i9223372036854775807e", true},
      {"smallest_integer", "i-9223372036854775808e", true},
      {"integer_past_64_bits", "i9223372036854775808e", false},
      {"negative_integer_past_64_bits", "li-9223372036854775809ee", false},
  };
  // Each expectation carries the case name, so a failure says which input broke.
  for (const auto& c : cases) EXPECT_EQ(is_bencoded(c.data), c.valid) << c.name;
}

TEST(Bencode, DecodedValueEncodesToTheSameBytesEvenWithUnsortedKeys) {
  // Key "z" comes before "a" here, so the exact round trip only holds if the decoded value keeps
  // keys in the order they were read.
  const std::string data = "d1:zi1e1:ai2e4:infod4:name1:xee";
  const auto decoded = bdecode_compat(data);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(bencode(*decoded), data);
  // A truncated dictionary and plain text both give an empty result rather than throwing.
  EXPECT_FALSE(bdecode_compat("d1:a"));
  EXPECT_FALSE(bdecode_compat("not bencoded"));
}

TEST(Bencode, DecoderReadsEvery64BitIntegerAndRefusesLargerOnes) {
  // libtorrent itself reads both of these as 0.
  EXPECT_FALSE(bdecode_compat("d1:ali1ei99999999999999999999eee"));
  // The smallest int64 must decode exactly and re-encode unchanged, even though its magnitude has
  // no positive int64 counterpart.
  const auto smallest = bdecode_compat("li-9223372036854775808ee");
  ASSERT_TRUE(smallest);
  EXPECT_EQ(smallest->as_list().at(0).as_int(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(bencode(*smallest), "li-9223372036854775808ee");
}

TEST(TorrentDef, KeepsTheInfohashOfAnInfoDictionaryWithUnsortedKeys) {
  // The infohash is the hash of the original bytes; sorting the keys would change it.
  const std::string torrent =
      "d4:infod6:lengthi5e4:name1:x6:pieces20:" + std::string(20, 'p') + "12:piece lengthi16384eee";
  // Sorted, "piece length" (space, 0x20) would come before "pieces" ("s"), so this key order is
  // exactly what must survive to keep the hash. lt::torrent_info provides the reference v1 hash of
  // the raw bytes.
  auto tdef = TorrentDef::load_from_memory(torrent);
  const lt::torrent_info reference(torrent.data(), static_cast<int>(torrent.size()));
  EXPECT_EQ(tdef->get_infohash(), reference.info_hashes().v1.to_string());
}

TEST(TorrentDef, LoadingRefusesWhatIsNotATorrent) {
  try {
    TorrentDef::load_from_memory("this is not bencoded");
    FAIL() << "no error";
  } catch (const TorrentDefError& error) {
    // The exact message is asserted, so its wording is part of what callers see.
    EXPECT_STREQ(error.what(), "Data is not a bencoded string");
  }
  // Bencoded but without a usable info dictionary: the engine's parser refuses it.
  EXPECT_THROW(TorrentDef::load_from_memory("d3:fooi1ee"), TorrentDefError);
  // A missing file surfaces as std::system_error, not TorrentDefError, so callers of load must
  // handle both.
  EXPECT_THROW(TorrentDef::load(fs::path("/nonexistent/file.torrent")), std::system_error);
}

TEST(TorrentDef, NameDecodingPrefersUtf8FieldThenEncodingThenAsciiFilter) {
  struct Case {
    std::string label;
    std::optional<std::string> name_utf8;
    std::string name;
    std::optional<std::string> encoding;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"utf8_field_wins", std::string("Caf\xc3\xa9"), "Other", std::nullopt, "Caf\xc3\xa9"},
      {"plain_utf8_name", std::nullopt, "Caf\xc3\xa9", std::nullopt, "Caf\xc3\xa9"},
      {"declared_encoding", std::nullopt, "Caf\xe9", std::string("latin-1"), "Caf\xc3\xa9"},
      {"invalid_bytes_become_question_marks", std::nullopt, "Caf\xe9\xff", std::nullopt, "Caf??"},
      {"unknown_encoding_falls_through", std::nullopt, "plain", std::string("no-such-charset"), "plain"},
  };
  for (const auto& c : cases) {
    auto metainfo = single_file_metainfo(c.name);
    // "name.utf-8" goes inside info, while "encoding" sits at the top level of the metainfo,
    // beside info.
    if (c.name_utf8) metainfo.find("info")->set("name.utf-8", *c.name_utf8);
    if (c.encoding) metainfo.set("encoding", *c.encoding);
    TorrentDef tdef(metainfo, true);
    EXPECT_EQ(tdef.get_name_as_unicode(), c.expected) << c.label;
    // get_name returns the raw info name bytes whatever decoding applies.
    EXPECT_EQ(tdef.get_name(), c.name) << c.label;
  }
  // Without a declared encoding in the parameters, a name that is not UTF-8 reads as Latin-1.
  TorrentDef latin(single_file_metainfo("Caf\xe9"), true);
  // Unlike get_name_as_unicode, which turns a non-UTF-8 byte into '?', get_name_utf8 converts the
  // same kind of byte as Latin-1.
  EXPECT_EQ(latin.get_name_utf8(), "Caf\xc3\xa9");
}

TEST(TorrentDef, FileListOfMultiFileTorrentDecodesPathsAndFiltersExtensions) {
  BencodeValue info = BencodeValue::dict();
  BencodeValue::List files;
  // Builds one "files" entry. When path_utf8 is given, it is stored beside the raw path.
  const auto file = [](BencodeValue path, std::int64_t length, std::optional<BencodeValue> path_utf8 = {}) {
    BencodeValue entry = BencodeValue::dict();
    entry.set("length", length);
    entry.set("path", std::move(path));
    if (path_utf8) entry.set("path.utf-8", std::move(*path_utf8));
    return entry;
  };
  files.push_back(file(path_list({"video", "Movie.MKV"}), 100));
  files.push_back(file(path_list({"bad\xff.txt"}), 7, path_list({"good.txt"})));
  files.push_back(file(path_list({"raw\xfe.nfo"}), 3));
  files.push_back(file(path_list({"empty.bin"}), 0));
  info.set("files", BencodeValue(files));
  info.set("name", "pack");
  info.set("piece length", 16384);
  info.set("pieces", std::string(20, 'x'));
  BencodeValue metainfo = BencodeValue::dict();
  metainfo.set("info", info);
  TorrentDef tdef(metainfo, true);

  // Components join with '/'. path.utf-8 replaces the raw path, a raw invalid byte becomes '?',
  // and a zero-length file stays listed.
  const std::vector<TorrentFile> expected = {
      {"video/Movie.MKV", 100}, {"good.txt", 7}, {"raw?.nfo", 3}, {"empty.bin", 0}};
  EXPECT_EQ(tdef.get_files_with_length(), expected);
  // Extension matching ignores case, so "MKV" matches "mkv". raw?.nfo and empty.bin are filtered
  // out.
  EXPECT_EQ(tdef.get_files(Extensions{"mkv", "txt"}), (std::vector<std::string>{"video/Movie.MKV", "good.txt"}));
  EXPECT_TRUE(tdef.is_multifile_torrent());
  // The total length is 100 + 7 + 3 + 0 = 110.
  EXPECT_EQ(tdef.get_length(), 110);
  // With a set of paths, only the listed files count toward the length.
  EXPECT_EQ(tdef.get_length(std::set<std::string>{"video/Movie.MKV"}), 100);
  EXPECT_EQ(tdef.get_index_of_file_in_files("video/Movie.MKV"), 0u);
  EXPECT_EQ(tdef.get_index_of_file_in_files("good.txt"), 1u);
  // An unknown path throws rather than returning a sentinel index.
  EXPECT_THROW(tdef.get_index_of_file_in_files("missing.txt"), TorrentDefError);
  TorrentDef single(single_file_metainfo("one"), true);
  // A single-file torrent refuses the index lookup even for its own name, yet still lists that
  // file with the helper's default length of 5.
  EXPECT_THROW(single.get_index_of_file_in_files("one"), TorrentDefError);
  EXPECT_EQ(single.get_files_with_length(), (std::vector<TorrentFile>{{"one", 5}}));
}

TEST(TorrentDef, TrackersAreTakenOnceInTierOrder) {
  auto metainfo = single_file_metainfo("x");
  BencodeValue::List tiers;
  tiers.push_back(path_list({"http://a/announce", "http://b/announce"}));
  tiers.push_back(path_list({"http://b/announce", ""}));
  tiers.push_back(path_list({"udp://c:80"}));
  metainfo.set("announce-list", BencodeValue(tiers));
  metainfo.set("announce", "http://a/announce");
  TorrentDef tdef(metainfo, true);
  // Trackers come from the announce-list tiers in order, each one once. The repeat of b in tier
  // two is skipped, the empty string is dropped, and "announce" only repeats a.
  EXPECT_EQ(tdef.get_trackers_as_single_tuple(),
            (std::vector<std::string>{"http://a/announce", "http://b/announce", "udp://c:80"}));

  auto only_announce = single_file_metainfo("x");
  only_announce.set("announce", "http://only/announce");
  // With "announce" alone, it is the only tracker; with neither key, the list is empty.
  EXPECT_EQ(TorrentDef(only_announce, true).get_trackers_as_single_tuple(),
            (std::vector<std::string>{"http://only/announce"}));
  EXPECT_TRUE(TorrentDef(single_file_metainfo("x"), true).get_trackers_as_single_tuple().empty());
}

TEST(TorrentDef, PrivateFlagIsTrueOnlyForOne) {
  // The integer 1 and the string "1" are private; 0, 2 and "yes" are not, so the value must equal
  // one, not merely be non-zero.
  const std::vector<std::pair<BencodeValue, bool>> cases = {
      {BencodeValue(1), true}, {BencodeValue(0), false}, {BencodeValue(2), false}, {BencodeValue("1"), true},
      {BencodeValue("yes"), false}};
  for (const auto& [value, expected] : cases) {
    auto metainfo = single_file_metainfo("x");
    metainfo.find("info")->set("private", value);
    EXPECT_EQ(TorrentDef(metainfo, true).is_private(), expected);
  }
  // Without a private key, the torrent is public.
  EXPECT_FALSE(TorrentDef(single_file_metainfo("x"), true).is_private());
}

TEST(TorrentDef, SetTrackerRefusesInvalidUrlsAndDropsTrailingSlash) {
  TorrentDef tdef;
  // An invalid URL throws, and the tracker is not changed.
  EXPECT_THROW(tdef.set_tracker("not a url"), TorrentDefError);
  tdef.set_tracker("http://tracker.example/announce/");
  EXPECT_EQ(tdef.get_tracker(), "http://tracker.example/announce");
}

TEST(IsValidUrl, Table) {
  // Scheme case is ignored and surrounding whitespace tolerated. A host and a scheme are both
  // required, and a space inside the URL is refused.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"udp://tracker.example:6969", true},
      {"UDP://tracker.example:6969/announce", true},
      {"http://tracker.example/announce", true},
      {"  http://padded.example/announce  ", true},
      {"http:///announce", false},
      {"http://tracker.example/an nounce", false},
      {"tracker.example/announce", false},
      {"", false},
  };
  for (const auto& [url, valid] : cases) EXPECT_EQ(is_valid_url(url), valid) << url;
}

TEST(IsInfohash, Table) {
  // Exactly 40 hex digits pass, in either case; 39 characters, a 'g' or an empty string fail.
  EXPECT_TRUE(is_infohash("0123456789abcdefABCDEF0123456789abcdef01"));
  EXPECT_FALSE(is_infohash("0123456789abcdef0123456789abcdef0123456"));
  EXPECT_FALSE(is_infohash("0123456789abcdef0123456789abcdef0123456g"));
  EXPECT_FALSE(is_infohash(""));
}

TEST(ParseMagnetlink, Base32AndHexGiveTheSameInfohash) {
  const std::string hex = "a3c4e1f0b2d5968778695a4b3c2d1e0f12345678";
  // The literal is valid 40-digit hex, so the optional is dereferenced directly.
  const auto bytes = *from_hex(hex);
  // Base32 of the same 20 bytes, written in lower case (upper-cased before decoding).
  const std::string base32 = "upcod4fs2wlio6djljftyli6b4jdivty";
  // "dn" is decoded with '+' as a space, and "tr" is percent-decoded.
  const auto from_hex_link = parse_magnetlink("magnet:?xt=urn:btih:" + hex + "&dn=My+Name&tr=http%3A%2F%2Ft1%2Fannounce");
  const auto from_base32_link = parse_magnetlink("magnet:?xt=urn:btih:" + base32);
  ASSERT_TRUE(from_hex_link.infohash);
  ASSERT_TRUE(from_base32_link.infohash);
  EXPECT_EQ(*from_hex_link.infohash, bytes);
  EXPECT_EQ(*from_base32_link.infohash, bytes);
  EXPECT_EQ(from_hex_link.name, "My Name");
  EXPECT_EQ(from_hex_link.trackers, (std::vector<std::string>{"http://t1/announce"}));

  // Hex needs exactly 40 characters, and 40 'z' characters are neither hex nor a base32 hash.
  EXPECT_FALSE(parse_magnetlink("magnet:?xt=urn:btih:" + hex.substr(1)).infohash);  // 39 characters
  EXPECT_FALSE(parse_magnetlink("magnet:?xt=urn:btih:" + std::string(40, 'z')).infohash);
  // Only the magnet: scheme is parsed; the same query under http gives no infohash.
  EXPECT_FALSE(parse_magnetlink("http://example.org/?xt=urn:btih:" + hex).infohash);
  // A later "dn" wins; empty values are dropped.
  EXPECT_EQ(parse_magnetlink("magnet:?dn=first&dn=&dn=second").name, "second");
}

TEST(TorrentDefNoMetainfo, AnswersFromItsMagnetLink) {
  // Twenty bytes of 0x11 are the same value as the link's forty '1' hex digits.
  const std::string infohash(20, '\x11');
  TorrentDefNoMetainfo tdef(infohash, "name",
                            "magnet:?xt=urn:btih:1111111111111111111111111111111111111111&tr=udp://a:1&tr=http://b/announce");
  // Trackers come from the link's "tr" values, in order.
  EXPECT_EQ(tdef.get_trackers_as_single_tuple(), (std::vector<std::string>{"udp://a:1", "http://b/announce"}));
  // Without metainfo there are no files, so the length is 0.
  EXPECT_EQ(tdef.get_length(), 0);
  EXPECT_FALSE(tdef.has_metainfo());
  EXPECT_EQ(tdef.get_infohash(), infohash);
  EXPECT_EQ(tdef.get_name_as_unicode(), "name");
  // An infohash that is not 20 bytes long is refused at construction.
  EXPECT_THROW(TorrentDefNoMetainfo("short", "x"), std::invalid_argument);
}

TEST(CreateTorrentFile, NamesTheTorrentAfterTheCommonDirectory) {
  testing_support::TemporaryDirectory directory;
  const auto b = directory / "B";
  write_file(b / "first.bin", std::string(100000, 'a'));
  write_file(b / "C" / "second.bin", std::string(30000, 'b'));
  // B holds two files at different depths plus an empty directory, to check that directories
  // contribute no entries.
  fs::create_directories(b / "empty_dir");

  BencodeValue params = BencodeValue::dict();
  params.set("comment", "a comment");
  params.set("created by", "tester");
  params.set("announce", "http://127.0.0.1:1/announce");
  params.set("announce-list", BencodeValue::List{BencodeValue("http://127.0.0.1:2/announce")});
  const auto created =
      create_torrent_file({b / "first.bin", b / "C" / "second.bin", b / "empty_dir"}, params, directory / "out.torrent");

  // base_dir is the parent of the common directory B, and the torrent takes B as its name.
  EXPECT_EQ(created.base_dir, directory.path());
  ASSERT_TRUE(fs::exists(directory / "out.torrent"));
  auto tdef = TorrentDef::load(directory / "out.torrent");
  EXPECT_EQ(tdef->get_infohash(), created.infohash);
  EXPECT_EQ(tdef->get_name_as_unicode(), "B");
  auto files = tdef->get_files();
  // Paths are relative to B. They are sorted here because their order is not part of the contract.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"C/second.bin", "first.bin"}));
  // 100000 + 30000 = 130000; the empty directory adds nothing.
  EXPECT_EQ(tdef->get_length(), 130000);
  // The "announce" value comes first, followed by the announce-list entries.
  EXPECT_EQ(tdef->get_trackers_as_single_tuple(),
            (std::vector<std::string>{"http://127.0.0.1:1/announce", "http://127.0.0.1:2/announce"}));
  const auto* metainfo = tdef->get_metainfo();
  EXPECT_EQ(*metainfo->find_string("comment"), "a comment");
  EXPECT_EQ(*metainfo->find_string("created by"), "tester");
  // Version 1 only, no pad files: every entry is a real file.
  for (const auto& entry : metainfo->find_dict("info")->find_list("files")->front().as_dict())
    EXPECT_NE(entry.first, "attr");
  EXPECT_FALSE(metainfo->find_dict("info")->contains("meta version"));
}

TEST(CreateTorrentFile, SingleFileAndMissingPath) {
  testing_support::TemporaryDirectory directory;
  write_file(directory / "only.txt", "hello world");
  // With no output path, the result is read from the in-memory created.metainfo.
  const auto created = create_torrent_file({directory / "only.txt"}, BencodeValue::dict());
  auto tdef = TorrentDef::load_from_memory(created.metainfo);
  EXPECT_FALSE(tdef->is_multifile_torrent());
  // A single-file torrent is named after the file; 11 is the length of "hello world".
  EXPECT_EQ(tdef->get_name_as_unicode(), "only.txt");
  EXPECT_EQ(tdef->get_length(), 11);
  // For a single file, base_dir is the file's own directory.
  EXPECT_EQ(created.base_dir, directory.path());
  try {
    create_torrent_file({directory / "missing.txt"}, BencodeValue::dict());
    FAIL() << "no error";
  } catch (const std::system_error& error) {
    // Only the message prefix is checked, since the rest carries the path.
    EXPECT_NE(std::string(error.what()).find("Path does not exist: "), std::string::npos);
  }
}

TEST(TorrentDef, SaveBuildsFromAddedContent) {
  testing_support::TemporaryDirectory directory;
  write_file(directory / "data.bin", std::string(50000, 'z'));
  TorrentDef tdef;
  // save is what builds the metainfo that the getters below read from these settings.
  tdef.add_content(directory / "data.bin");
  tdef.set_tracker("http://127.0.0.1:6969/announce");
  tdef.set_piece_length(16384);
  tdef.save();
  ASSERT_TRUE(tdef.has_metainfo());
  EXPECT_EQ(tdef.get_piece_length(), 16384);
  // 50000 / 16384 is about 3.05, rounded up to 4 pieces.
  EXPECT_EQ(tdef.get_nr_pieces(), 4);
  EXPECT_EQ(tdef.get_tracker(), "http://127.0.0.1:6969/announce");
  // The infohash is 20 raw bytes, not hex.
  EXPECT_EQ(tdef.get_infohash().size(), 20u);
}

TEST(CreateTorrentFile, InfohashIsTheOneTheEngineComputes) {
  testing_support::TemporaryDirectory directory;
  write_file(directory / "show" / "episode.bin", std::string(3000000, 'e'));
  write_file(directory / "show" / "extra" / "notes.txt", "notes\n");
  BencodeValue params = BencodeValue::dict();
  params.set("announce", "http://127.0.0.1:1/announce");
  const auto created =
      create_torrent_file({directory / "show" / "episode.bin", directory / "show" / "extra" / "notes.txt"}, params);
  // The engine's own parse of the produced bytes is the reference hash.
  const lt::torrent_info engine(created.metainfo.data(), static_cast<int>(created.metainfo.size()));
  EXPECT_EQ(to_hex(created.infohash), to_hex(engine.info_hashes().v1.to_string()));
  const auto tdef = TorrentDef::load_from_memory(created.metainfo);
  EXPECT_EQ(to_hex(tdef->get_infohash()), to_hex(engine.info_hashes().v1.to_string()));
  // The cached torrent_info must agree with get_infohash. Comparing as hex makes failures
  // readable.
  EXPECT_EQ(to_hex(tdef->torrent_info()->info_hashes().v1.to_string()), to_hex(tdef->get_infohash()));
}
