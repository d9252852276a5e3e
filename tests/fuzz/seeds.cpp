// Writes the seed corpora of the fuzz targets from our own encoders: real messages, records,
// chunks and files as Corvane makes them, each with the selector byte its target expects.
// Usage: fuzz_seeds <corpus folder> (normally tests/fuzz/corpus).
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>

#include "core/components/bandwidth_accounting/community/bandwidth_accounting_community.hpp"
#include "core/components/libtorrent/bencode_value.hpp"
#include "core/components/libtorrent/download_config.hpp"
#include "core/components/metadata_store/db/lz4_chunk.hpp"
#include "core/components/metadata_store/db/serialization.hpp"
#include "core/components/metadata_store/db/signing.hpp"
#include "core/components/metadata_store/remote_query_community.hpp"
#include "core/components/popularity/popularity_gossip.hpp"
#include "core/components/socks_servers/socks5_codec.hpp"
#include "core/components/tunnel/corvane_tunnel_community.hpp"
#include "core/config/corvane_config.hpp"
#include "vorn/community/payloads.hpp"
#include "vorn/discovery/dht_community.hpp"
#include "vorn/eva/eva.hpp"
#include "vorn/serialization/serializer.hpp"

namespace {

namespace fs = std::filesystem;

// Collects seed files per target. A target name must match the folder its fuzz target reads, and
// each selector must be the first byte that target's switch maps to the intended decoder.
class Corpus {
 public:
  explicit Corpus(fs::path folder) : folder_(std::move(folder)) {}
  // Prepends the selector as the first byte. For example, add("socks5_codec", 3, body) writes 0x03
  // and then body, which socks5_codec_fuzz sends to decode_command_request since 3 % 6 is 3.
  void add(const std::string& target, std::uint8_t selector, std::string_view body) {
    std::string bytes(1, static_cast<char>(selector));
    bytes += body;
    add_raw(target, bytes);
  }
  void add_raw(const std::string& target, const std::string& bytes) {
    const auto folder = folder_ / target;
    fs::create_directories(folder);
    // Files are named seed-1, seed-2 and so on per target, counting from the map's default of
    // zero. The count restarts on each run, so a rerun into the same folder overwrites seeds of
    // the same number rather than adding new ones.
    std::ofstream(folder / ("seed-" + std::to_string(++counts_[target])), std::ios::binary) << bytes;
  }

 private:
  fs::path folder_;
  std::map<std::string, int> counts_;
};

template <typename Payload>
std::string packed(const Payload& payload) {
  return vorn::pack_payload(payload);
}

// Writes a bare integer with the same Writer the payloads use, for seeds that need raw integers
// outside any payload.
std::string u32(std::uint32_t value) {
  vorn::Writer writer;
  writer.u32(value);
  return writer.take();
}

void overlay(Corpus& corpus) {
  vorn::IntroductionRequestPayload request;
  request.destination_address = *vorn::Address::from_host("127.0.0.1", 8090);
  request.source_lan_address = *vorn::Address::from_host("127.0.0.1", 9000);
  request.source_wan_address = *vorn::Address::from_host("127.0.0.1", 9000);
  request.identifier = 7;
  vorn::IntroductionResponsePayload response;
  response.destination_address = request.source_wan_address;
  response.identifier = 7;
  vorn::FindRequestPayload find;
  find.identifier = 3;
  find.target = std::string(20, 'k');
  vorn::StoreRequestPayload store;
  store.identifier = 4;
  store.token = std::string(20, 't');
  store.target = std::string(20, 'k');
  store.values = {"value one", "value two"};
  vorn::eva::ReadRequestPayload read{77, "object"};
  vorn::eva::AcknowledgementPayload ack{0, 16, 77};
  // Each index is the payload's position in overlay_payloads_fuzz's type list: 0 introduction
  // request, 1 introduction response, 4 DHT ping request, 6 store request, 8 find request, 15 EVA
  // acknowledgement, 18 EVA read request.
  const std::vector<std::pair<std::uint8_t, std::string>> payloads = {
      {0, packed(request)}, {1, packed(response)}, {8, packed(find)}, {6, packed(store)},
      {18, packed(read)},   {15, packed(ack)},     {4, packed(vorn::DHTPingRequestPayload{9})},
  };
  for (const auto& [index, body] : payloads) corpus.add("overlay_payloads", index, body);
  // The live node: signed kit messages to the DHT community, and a plain create cell.
  corpus.add("overlay_node", 2, std::string(1, static_cast<char>(vorn::IntroductionRequestPayload::msg_id)) + packed(request));
  corpus.add("overlay_node", 2, std::string(1, static_cast<char>(vorn::FindRequestPayload::msg_id)) + packed(find));
  corpus.add("overlay_node", 2, std::string(1, static_cast<char>(vorn::StoreRequestPayload::msg_id)) + packed(store));
  // The value 3 also sets bit 0, so the same signed introduction request goes to the tunnel
  // community.
  corpus.add("overlay_node", 3, std::string(1, static_cast<char>(vorn::IntroductionRequestPayload::msg_id)) + packed(request));
  vorn::CreatePayload create;
  create.identifier = 5;
  create.node_public_key = vorn::PrivateKey::generate().pub().key_to_bin();
  create.key = std::string(32, '\x09');
  create.signature = std::string(64, '\x05');  // not a valid signature: the node refuses it
  // The value 1 sends an unsigned message from port 9000 to the tunnel community with message
  // number 0. Its payload is u32(42), a byte 1, the CELL_CREATE byte and the packed create.
  corpus.add("overlay_node", 1, std::string(1, '\0') + u32(42) + '\x01' + static_cast<char>(vorn::CELL_CREATE) + packed(create));

  // tunnel_layers passes every selector other than 0xf0 to 0xf3 to its payload list, where 1 is
  // CreatePayload and 0 is DestroyPayload.
  corpus.add("tunnel_layers", 1, packed(create));
  corpus.add("tunnel_layers", 0, packed(vorn::DestroyPayload{42, vorn::DESTROY_REASON_REFUSED}));
  corpus.add("tunnel_layers", 0xf0, vorn::encode_peer_flags({vorn::PEER_FLAG_EXIT_BT, vorn::PEER_FLAG_EXIT_VORN}));
  // Laid out the way open_layer slices a layer: 8 leading bytes, the content, then 16 trailing
  // bytes. The whole input also serves as the plaintext of the target's own round trip.
  corpus.add("tunnel_layers", 0xf1, std::string(8, '\x01') + "cell content" + std::string(16, '\x02'));
  // The handshake path: handshake_respond gets 32 bytes, and finish gets them as its first slice
  // with the later slices empty.
  corpus.add("tunnel_layers", 0xf2, std::string(32, '\x09'));
  // 80 bytes for open_sealed under the target's own identity key.
  corpus.add("tunnel_layers", 0xf3, std::string(80, '\x03'));
}

void corvane_payloads(Corpus& corpus) {
  corvane::HttpRequestPayload http;
  http.identifier = 1;
  http.target = vorn::DataTarget::from(*vorn::Address::from_host("127.0.0.1", 80));
  http.request = "GET /announce HTTP/1.1\r\nHost: tracker\r\n\r\n";
  corvane::HttpResponsePayload answer;
  answer.identifier = 1;
  answer.part = 0;
  answer.total = 1;
  answer.response = "HTTP/1.1 200 OK\r\n\r\nd8:intervali1800ee";
  corpus.add("corvane_payloads", 0, packed(http));
  corpus.add("corvane_payloads", 1, packed(answer));
  corpus.add("corvane_payloads", 12, packed(corvane::RemoteSelectPayload{3, R"({"txt_filter":"ubuntu","first":1,"last":50})"}));
  // Selector 0xff seeds are plain JSON text, not a packed payload. This one gives first as a
  // string and a metadata type of 300, unlike the well-formed query packed above.
  corpus.add("corvane_payloads", 0xff, R"({"txt_filter":"ubuntu","first":"1","last":200,"metadata_type":[300]})");
  // A first row at the end of the integers: the row cap must not overflow.
  corpus.add("corvane_payloads", 0xff, R"({"first":9223372036854775807,"last":null})");
}

void metadata(Corpus& corpus) {
  using namespace corvane::metadata;
  const auto key = SodiumMetadataKey::generate();
  Payload torrent;
  torrent.metadata_type = REGULAR_TORRENT;
  torrent.public_key = key->record_public_key();
  torrent.id_ = 1;
  torrent.timestamp = 2;
  torrent.infohash = std::string(20, '\x11');
  torrent.size = 1 << 20;
  torrent.title = "Ubuntu 24.04 desktop";
  torrent.tags = "linux";
  torrent.tracker_info = "http://tracker.example/announce";
  sign_payload(torrent, *key);
  // The collection starts as a copy of the signed torrent and is signed again once its type, id
  // and entry count change, rather than keeping the copied signature.
  Payload collection = torrent;
  collection.metadata_type = COLLECTION_NODE;
  collection.id_ = 2;
  collection.num_entries = 1;
  sign_payload(collection, *key);
  // Two serialized records back to back, so the reader must find where the first one ends.
  const auto records = serialized(torrent) + serialized(collection);
  corpus.add("metadata_records", 0, records);
  // Selector 1 takes compressed chunks. The first is closed from two records, the first of them
  // with a health text attached; the second is an empty archive for the boundary case.
  MetadataCompressor compressor(1 << 16, true);
  compressor.put(serialized(torrent), health_item_text({5, 2, 1700000000}));
  compressor.put(serialized(collection));
  corpus.add("metadata_records", 1, compressor.close());
  corpus.add("metadata_records", 1, lz4_empty_archive());
  // Selector 2: a health block with one filled entry and one empty entry.
  corpus.add("metadata_records", 2, pack_health_block({"5,2,1700000000;", ";"}));
  corpus.add("metadata_records", 3, "udp://tracker.example:6969/announce");
  corpus.add("metadata_records", 3, "http://tracker.example:8080/announce?passkey=1");
}

void socks5(Corpus& corpus) {
  using namespace corvane::socks5;
  // Selectors follow the socks5_codec target's bytes[0] % 6 switch: 0 address, 1 method request, 2
  // method reply, 3 command request, 4 command reply, 5 UDP packet. The UDP packet carries a
  // bencoded DHT ping as its data.
  corpus.add("socks5_codec", 0, encode_address({"tracker.example", 6969}));
  corpus.add("socks5_codec", 1, encode_method_request({SOCKS_VERSION, {0, 2}}));
  corpus.add("socks5_codec", 2, encode_method_reply({SOCKS_VERSION, 0}));
  corpus.add("socks5_codec", 3, encode_command_request({SOCKS_VERSION, REQ_CMD_UDP_ASSOCIATE, 0, {"0.0.0.0", 0}}));
  corpus.add("socks5_codec", 4, encode_command_reply({SOCKS_VERSION, 0, 0, {"127.0.0.1", 1081}}));
  corpus.add("socks5_codec", 5, encode_udp_packet({0, 0, {"10.0.0.1", 6881}, "d1:ad2:id20:aaaaaaaaaaaaaaaaaaaae1:q4:ping1:t2:aa1:y1:qe"}));
}

void bencode(Corpus& corpus) {
  // Every length prefix must equal its byte count: 31 for the 31-character announce URL, and 80
  // for the 80 'p' bytes of pieces.
  const std::string torrent =
      "d8:announce31:http://tracker.example/announce4:infod6:lengthi1048576e4:name8:file.bin"
      "12:piece lengthi262144e6:pieces80:" + std::string(80, 'p') + "ee";
  corpus.add("bencode", 0, "d8:completei5e10:incompletei-2e5:peersld2:ip9:127.0.0.14:porti6881eeee");
  corpus.add("bencode", 1, torrent);
  corpus.add("bencode", 2, "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=file&tr=udp%3A%2F%2Ft.example%3A6969");
  // Answers of trackers: the second byte asks for two infohashes (A..., B...).
  std::string connect = u32(0) + u32(0x01020304) + std::string(8, '\x07');
  // In tracker_answers, the first byte % 3 picks UDP connect (0), UDP scrape (1) or HTTP scrape
  // (2). The byte 2 after it asks for two infohashes, 20 'A's and 20 'B's. 0x01020304 is the
  // transaction number the target passes to udp_answer_failure.
  corpus.add("tracker_answers", 0, std::string(1, '\x02') + connect);
  std::string scrape = u32(2) + u32(0x01020304);
  // One triple of numbers per infohash asked for, two here, matching the target's rule of one
  // health record per infohash.
  for (int i = 0; i < 2; ++i) scrape += u32(10 + i) + u32(100) + u32(3);
  corpus.add("tracker_answers", 1, std::string(1, '\x02') + scrape);
  // Same transaction number, but action word 3 followed by a text in place of the triples.
  corpus.add("tracker_answers", 1, std::string(1, '\x02') + u32(3) + u32(0x01020304) + "tracker says no");
  // Only the 'A' infohash is in the files dictionary while two are asked for, so the reader must
  // still return two records or a failure.
  corpus.add("tracker_answers", 2,
             std::string(1, '\x02') + "d5:filesd20:" + std::string(20, 'A') + "d8:completei5e10:incompletei3eeee");
  // Byte 1 asks for one infohash, and the body holds only a failure reason.
  corpus.add("tracker_answers", 2, std::string(1, '\x01') + "d14:failure reason9:not todaye");
}

void rest(Corpus& corpus) {
  // rest_requests reads the whole input as the request, so these seeds go through add_raw with no
  // selector byte. The query holds a percent-encoded space.
  corpus.add_raw("rest_requests", "GET /api/downloads?get_peers=1&infohash=ab%20cd HTTP/1.1\r\nHost: 127.0.0.1:20100\r\n"
                                  "X-Api-Key: 0123456789abcdef\r\n\r\n");
  const std::string body = R"({"settings": {"download_defaults": {"number_hops": 2}}, "list": [1, 2.5, null]})";
  // Content-Length is computed from the body so the head and the body agree.
  corpus.add_raw("rest_requests", "POST /api/settings HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                                  "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  // A chunked body whose chunks of 4 and 3 bytes join to {"a":1}. The query repeats x, so that
  // parameter has two values, and one value contains a '+'.
  corpus.add_raw("rest_requests", "PUT /api/metadata/torrents/ab?x=1+2&x=3 HTTP/1.1\r\nHost: [::1]\r\n"
                                  "Transfer-Encoding: chunked\r\n\r\n4\r\n{\"a\"\r\n3\r\n:1}\r\n0\r\n\r\n");
}

void config(Corpus& corpus) {
  corvane::CorvaneConfig settings;
  // Selector 0: the INI text the config itself writes after a JSON update, then a hand-written
  // file with a comment line.
  settings.update_from_json({{"libtorrent", {{"port", 6881}, {"max_upload_rate", 1000}}},
                             {"api", {{"http_port", 20100}}}});
  corpus.add("config_files", 0, settings.to_ini());
  corpus.add("config_files", 0, "[general]\nversion = 8.0\n[api]\nkey = 0123\n; comment\n");
  corvane::DownloadConfig download;
  // Selector 1: a download config's text, with the same one-key dictionary as both metainfo and
  // resume data.
  corvane::BencodeValue metainfo = corvane::BencodeValue::Dict{};
  metainfo.set("name", corvane::BencodeValue(std::string("file.bin")));
  download.set_metainfo(metainfo);
  download.set_engineresumedata(metainfo);
  corpus.add("config_files", 1, download.to_text());
}

}  // namespace

int main(int argc, char** argv) {
  // Needs exactly the corpus folder. Any other argument count prints the usage and returns 2
  // without writing anything.
  if (argc != 2) {
    std::cerr << "usage: fuzz_seeds <corpus folder>\n";
    return 2;
  }
  Corpus corpus(argv[1]);
  overlay(corpus);
  corvane_payloads(corpus);
  metadata(corpus);
  socks5(corpus);
  bencode(corpus);
  rest(corpus);
  config(corpus);
  return 0;
}
