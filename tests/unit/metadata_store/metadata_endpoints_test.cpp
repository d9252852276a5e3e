// The metadata, channel and search endpoints called through their routes, on a real store:
// answers, entry dictionaries and the exact error texts for bad input.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <sodium.h>

#include <fstream>

#include "core/components/metadata_store/db/torrent_description.hpp"
#include "core/components/metadata_store/restapi/channels_endpoint.hpp"
#include "core/components/metadata_store/restapi/metadata_endpoint.hpp"
#include "core/components/metadata_store/restapi/search_endpoint.hpp"
#include "store_fixture.hpp"
#include "support/rest_call.hpp"

namespace {

using namespace metadata_testing;
using corvane::RESTEndpoint;
using corvane::RESTRequest;
using corvane::RESTResponse;
using json = nlohmann::json;

// Builds bencoded metainfo for a single-file v1 torrent without any file data: with 16 KiB pieces
// a 700 MiB file needs 700 * 64 = 44800 pieces, and each gets the same constant hash.
std::string torrent_file(const std::string& name, std::int64_t size) {
  lt::file_storage files;
  files.add_file(name, size);
  lt::create_torrent torrent(files, 16 * 1024, lt::create_torrent::v1_only);
  for (auto piece : torrent.piece_range()) torrent.set_hash(piece, lt::sha1_hash(std::string(20, '\x02').data()));
  std::vector<char> bytes;
  lt::bencode(std::back_inserter(bytes), torrent.generate());
  return std::string(bytes.begin(), bytes.end());
}

// libsodium's ENCODED_LEN counts the terminating NUL, which resize drops: 3 bytes give 4
// characters plus NUL, length 5, cut to 4.
std::string base64(const std::string& bytes) {
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);
  return text;
}

class EndpointTest : public StoreFixture {
 protected:
  // The hooks stand in for the network: fetch_metainfo counts every call and answers from the
  // metainfo map, with nullopt for an unknown infohash, and check_health records each infohash and
  // timeout. The hooks are filled in before the three endpoints are built from them, all on the
  // same loop and store.
  void SetUp() override {
    StoreFixture::SetUp();
    hooks.fetch_metainfo = [this](std::string infohash, std::string) -> common::awaitable<std::optional<std::string>> {
      ++metainfo_fetches;
      auto found = metainfo.find(infohash);
      if (found == metainfo.end()) co_return std::nullopt;
      co_return found->second;
    };
    hooks.check_health = [this](const std::string& infohash, int timeout) { health_checks.emplace_back(infohash, timeout); };
    channels = std::make_shared<corvane::ChannelsEndpoint>(loop.get_executor(), *store, hooks);
    metadata = std::make_shared<corvane::MetadataEndpoint>(loop.get_executor(), *store, hooks);
    search = std::make_shared<corvane::SearchEndpoint>(loop.get_executor(), *store, hooks);
  }

  using Call = testing_support::RouteCall;
  // Dispatches one request to the endpoint's route on the fixture's loop and returns the finished
  // response.
  RESTResponse call(RESTEndpoint& endpoint, Call c) { return testing_support::call_route(loop, endpoint, std::move(c)); }

  // json::parse throws on a non-JSON body, so plain-text and empty answers are read from
  // response.body directly.
  static json body(const RESTResponse& response) { return json::parse(response.body); }
  static std::string error(const RESTResponse& response) { return body(response)["error"].get<std::string>(); }

  // Posts under channel id 0 of mychannel and returns the first entry of the answer's results, the
  // new channel.
  json create_channel(const std::string& name) {
    return body(call(*channels, {"POST", "/{channel_pk}/{channel_id}/channels", {{"channel_pk", "mychannel"}, {"channel_id", "0"}},
                                 {}, json{{"name", name}}.dump()}))["results"][0];
  }

  // PUTs a JSON request to the torrents route of the given channel of mychannel.
  RESTResponse add_torrents(std::int64_t channel_id, const json& request) {
    return call(*channels, {"PUT", "/{channel_pk}/{channel_id}/torrents",
                            {{"channel_pk", "mychannel"}, {"channel_id", std::to_string(channel_id)}}, {}, request.dump()});
  }

  boost::asio::io_context loop;
  corvane::MetadataEndpointHooks hooks;
  // Metainfo bytes keyed by infohash; an infohash absent here makes fetch_metainfo answer nullopt.
  std::map<std::string, std::string> metainfo;
  int metainfo_fetches = 0;
  std::vector<std::pair<std::string, int>> health_checks;
  std::shared_ptr<corvane::ChannelsEndpoint> channels;
  std::shared_ptr<corvane::MetadataEndpoint> metadata;
  std::shared_ptr<corvane::SearchEndpoint> search;
};

// A new channel is type 400, Personal and NEW; a collection posted with an empty body is named New
// collection, and a torrent added with description Movies reports that as its category. Listing by
// name echoes sort_by as title, answers sort_desc 1 unasked and shows the channel dirty. Both
// metadata_type values select channels and torrents together, and ascending by name puts Big
// before New.
TEST_F(EndpointTest, ChannelsAreCreatedFilledAndListed) {
  const auto channel = create_channel("My channel");
  EXPECT_EQ(channel["type"], 400);
  EXPECT_EQ(channel["name"], "My channel");
  EXPECT_EQ(channel["state"], "Personal");
  EXPECT_EQ(channel["status"], NEW);
  const auto channel_id = channel["id"].get<std::int64_t>();

  auto collection = call(*channels, {"POST", "/{channel_pk}/{channel_id}/collections",
                                     {{"channel_pk", "mychannel"}, {"channel_id", std::to_string(channel_id)}}, {}, ""});
  EXPECT_EQ(body(collection)["results"][0]["name"], "New collection");

  const auto file = torrent_file("Big.Buck.Bunny.1080p.x264.mkv", 700LL << 20);
  EXPECT_EQ(body(add_torrents(channel_id, {{"torrent", base64(file)}, {"description", "Movies"}})), json({{"added", 1}}));

  // An empty path with no route parameters lists channels; include_total adds the total count.
  auto listed = call(*channels, {"GET", "", {}, {{"sort_by", "name"}, {"include_total", "1"}}, ""});
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(body(listed)["sort_by"], "title");
  EXPECT_EQ(body(listed)["sort_desc"], 1);
  EXPECT_EQ(body(listed)["total"], 1);
  EXPECT_EQ(body(listed)["results"][0]["dirty"], true);

  auto contents = call(*channels, {"GET", "/{channel_pk}/{channel_id}",
                                   {{"channel_pk", "mychannel"}, {"channel_id", std::to_string(channel_id)}},
                                   {{"metadata_type", "channel"}, {"metadata_type", "torrent"}, {"sort_by", "name"}, {"sort_desc", "0"}},
                                   ""});
  const auto results = body(contents)["results"];
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["name"], "Big.Buck.Bunny.1080p.x264.mkv");
  EXPECT_EQ(results[0]["category"], "Movies");
  EXPECT_EQ(results[1]["name"], "New collection");

  // GET on the commit route at channel 0 answers whether uncommitted changes exist, here true.
  auto dirty = call(*channels, {"GET", "/{channel_pk}/{channel_id}/commit", {{"channel_pk", "mychannel"}, {"channel_id", "0"}}, {}, ""});
  EXPECT_EQ(body(dirty), json({{"dirty", true}}));
}

// The first magnet add finds no metainfo and gets a 400 with a plain-text body; once the map holds
// the file the second add fetches it, and the third add succeeds with the counter still at 2.
TEST_F(EndpointTest, AddingTorrentsByLinkAndDirectoryAndTheirErrors) {
  const auto channel_id = create_channel("Links")["id"].get<std::int64_t>();
  const auto file = torrent_file("debian-12.iso", 600LL << 20);
  const auto description = load_torrent_description(file);
  const auto magnet = "magnet:?xt=urn:btih:" + to_hex(description.infohash) + "&dn=debian";

  // Unknown and nothing arrives: the plain-text answer.
  auto timed_out = add_torrents(channel_id, {{"uri", magnet}});
  EXPECT_EQ(timed_out.status, 400);
  EXPECT_EQ(timed_out.body, "Metainfo request for " + magnet + " timed out.");
  EXPECT_EQ(metainfo_fetches, 1);

  metainfo[description.infohash] = file;
  EXPECT_EQ(body(add_torrents(channel_id, {{"uri", magnet}})), json({{"added", 1}}));
  EXPECT_EQ(metainfo_fetches, 2);
  // Already in the own channels: no fetch at all.
  EXPECT_EQ(body(add_torrents(channel_id, {{"uri", magnet}})), json({{"added", 1}}));
  EXPECT_EQ(metainfo_fetches, 2);

  const testing_support::TemporaryDirectory folder;
  std::ofstream(folder / "one.torrent", std::ios::binary) << torrent_file("one.pdf", 1 << 20);
  std::ofstream(folder / "broken.torrent") << "not bencoded";
  // The folder holds one valid and one unreadable file; the answer's added count is 2 and errors
  // lists the unreadable file by full path.
  auto from_directory = body(add_torrents(channel_id, {{"torrents_dir", folder.path().string()}}));
  EXPECT_EQ(from_directory["added"], 2);
  EXPECT_EQ(from_directory["errors"], json::array({(folder / "broken.torrent").string()}));

  struct Case {
    const char* name;
    json request;
    std::string error;
  } refused[] = {
      {"invalid_magnet", {{"uri", "magnet:?dn=nothing"}}, "Invalid magnet link: magnet:?dn=nothing"},
      {"unknown_scheme", {{"uri", "ftp://example.org/a.torrent"}}, "unknown uri type"},
      {"relative_directory", {{"torrents_dir", "relative/path"}}, "the torrents_dir should point to a directory"},
      {"recursive_without_directory", {{"recursive", true}},
       "the torrents_dir parameter should be provided when the recursive parameter is set"},
      {"nothing_to_add", json::object(), "torrent parameter missing"},
  };
  // Each refused request gets status 400 and exactly its listed error text.
  for (const auto& c : refused) {
    auto answer = add_torrents(channel_id, c.request);
    EXPECT_EQ(answer.status, 400) << c.name;
    EXPECT_EQ(error(answer), c.error) << c.name;
  }
  // A channel id that does not exist gives 404 rather than 400.
  auto unknown = call(*channels, {"PUT", "/{channel_pk}/{channel_id}/torrents", {{"channel_pk", "mychannel"}, {"channel_id", "12345"}},
                                  {}, json{{"torrent", base64(file)}}.dump()});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(error(unknown), "Unknown channel");
}

// Foreign entries come from another key's signed payloads. Their signed fields such as title
// cannot be patched and stay unchanged, but subscribed can be set through the bulk PATCH on the
// empty path, which answers an array. The user's own entries can be renamed, with checks for a
// status set alongside a signed change, a missing id, bad JSON, unknown attributes and legacy
// entries.
TEST_F(EndpointTest, PatchAndDeleteFollowTheRulesOfSignedEntries) {
  auto foreign_torrent = store->process_payload(foreign_record(*other_key, REGULAR_TORRENT, "Foreign", 7, 10)).at(0).md_obj;
  auto foreign_channel = store->process_payload(foreign_record(*other_key, CHANNEL_TORRENT, "Their channel", 8, 10)).at(0).md_obj;
  const auto other_hex = to_hex(other_key->record_public_key());

  auto refused = call(*metadata, {"PATCH", "/{public_key}/{id}", {{"public_key", other_hex}, {"id", "7"}}, {},
                                  json{{"title", "mine now"}}.dump()});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(error(refused), "Changing signed parameters in non-personal entries is not supported.");
  EXPECT_EQ(store->find_entry(foreign_torrent.public_key, 7)->title, "Foreign");

  // The bulk form takes a JSON array of public_key and id pairs plus the attributes to change.
  auto subscribed = call(*metadata, {"PATCH", "", {}, {}, json::array({{{"public_key", other_hex}, {"id", 8}, {"subscribed", true}}}).dump()});
  ASSERT_EQ(subscribed.status, 200);
  EXPECT_EQ(body(subscribed)[0]["subscribed"], true);
  EXPECT_TRUE(store->find_entry(foreign_channel.public_key, 8)->subscribed);

  auto own = own_torrent("Own torrent");
  const auto my_hex = to_hex(my_key->record_public_key());
  const auto own_path = std::map<std::string, std::string>{{"public_key", my_hex}, {"id", std::to_string(own.id_)}};
  auto renamed = call(*metadata, {"PATCH", "/{public_key}/{id}", own_path, {}, json{{"title", "Renamed"}}.dump()});
  EXPECT_EQ(body(renamed)["name"], "Renamed");

  struct Case {
    const char* name;
    std::map<std::string, std::string> path;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"status_with_signed_change", own_path, json{{"title", "x"}, {"status", 1}}.dump(), 400,
       "Cannot set status manually when changing signed attributes."},
      {"missing_entry", {{"public_key", my_hex}, {"id", "424242"}}, json{{"title", "x"}}.dump(), 404,
       "Object with the specified pk+id could not be found."},
      {"bad_json", own_path, "{not json", 400, "Bad JSON input data"},
      {"unknown_attribute", own_path, json{{"signature", "00"}}.dump(), 400, "Unknown or unchangeable attribute: signature"},
  };
  for (const auto& c : cases) {
    auto answer = call(*metadata, {"PATCH", "/{public_key}/{id}", c.path, {}, c.body});
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(error(answer), c.error) << c.name;
  }
  // Marking the user's own entry as a legacy entry makes even a title change refused.
  auto legacy = store->find_entry(own.public_key, own.id_).value();
  legacy.status = LEGACY_ENTRY;
  store->save_entry(legacy);
  EXPECT_EQ(error(call(*metadata, {"PATCH", "/{public_key}/{id}", own_path, {}, json{{"title", "y"}}.dump()})),
            "Changing parameters of legacy entries is not supported.");
  // The bulk PATCH names bad input Bad JSON, a shorter text than the single-entry route's Bad JSON
  // input data.
  EXPECT_EQ(error(call(*metadata, {"PATCH", "", {}, {}, "nope"})), "Bad JSON");

  // The bulk DELETE fails on id 99 with 400, yet entry 7, listed before it, is already removed,
  // and a GET for it then gives 404.
  auto deleted = call(*metadata, {"DELETE", "", {}, {},
                                  json::array({{{"public_key", other_hex}, {"id", 7}}, {{"public_key", other_hex}, {"id", 99}}}).dump()});
  EXPECT_EQ(deleted.status, 400);
  EXPECT_EQ(error(deleted), "Entry 99 not found");
  EXPECT_FALSE(store->find_entry(other_key->record_public_key(), 7).has_value());

  auto missing = call(*metadata, {"GET", "/{public_key}/{id}", {{"public_key", other_hex}, {"id", "7"}}, {}, ""});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(error(missing), "entry not found in database");
  auto present = call(*metadata, {"GET", "/{public_key}/{id}", {{"public_key", other_hex}, {"id", "8"}}, {}, ""});
  EXPECT_EQ(body(present)["name"], "Their channel");
}

// A timeout that is not an integer gives 400 with the parse error in the text; a valid one starts
// a check through the hook with that timeout, and an endpoint built without hooks answers checking
// false.
TEST_F(EndpointTest, HealthChecksGoToTheCheckerWhenThereIsOne) {
  // 40 hex characters, the text length of a 20-byte infohash.
  const std::string infohash(40, 'a');
  auto bad = call(*metadata, {"GET", "/torrents/{infohash}/health", {{"infohash", infohash}}, {{"timeout", "soon"}}, ""});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(error(bad), "Error processing timeout parameter: invalid integer: 'soon'");
  auto started = call(*metadata, {"GET", "/torrents/{infohash}/health", {{"infohash", infohash}}, {{"timeout", "5"}}, ""});
  EXPECT_EQ(body(started), json({{"checking", true}}));
  ASSERT_EQ(health_checks.size(), 1u);
  EXPECT_EQ(health_checks[0].second, 5);
  auto without = std::make_shared<corvane::MetadataEndpoint>(loop.get_executor(), *store);
  EXPECT_EQ(body(call(*without, {"GET", "/torrents/{infohash}/health", {{"infohash", infohash}}, {}, ""})),
            json({{"checking", false}}));
}

// The quoted word matches the channel and one torrent, channels first, with total, max_rowid from
// the store and sort_desc as a boolean true. A quoted prefix such as run still finds running man.
TEST_F(EndpointTest, SearchAnswersAndErrors) {
  create_channel("ubuntu channel");
  own_torrent("ubuntu desktop");
  own_torrent("running man");
  auto found = call(*search, {"GET", "", {}, {{"txt_filter", "\"ubuntu\""}, {"include_total", "1"}}, ""});
  ASSERT_EQ(found.status, 200);
  const auto answer = body(found);
  ASSERT_EQ(answer["results"].size(), 2u);
  EXPECT_EQ(answer["results"][0]["type"], 400);  // channels first
  EXPECT_EQ(answer["total"], 2);
  EXPECT_EQ(answer["max_rowid"], store->get_max_rowid());
  EXPECT_EQ(answer["sort_desc"], true);
  EXPECT_EQ(body(call(*search, {"GET", "", {}, {{"txt_filter", "\"run\""}}, ""}))["results"][0]["name"], "running man");

  // A non-integer first and an unknown metadata_type share one error text, while an unterminated
  // quote in the filter gives 400 with an empty body.
  auto bad = call(*search, {"GET", "", {}, {{"first", "one"}}, ""});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(error(bad), "Error processing request parameters");
  auto broken = call(*search, {"GET", "", {}, {{"txt_filter", "\"unterminated"}}, ""});
  EXPECT_EQ(broken.status, 400);
  EXPECT_TRUE(broken.body.empty());
  auto bad_kind = call(*search, {"GET", "", {}, {{"metadata_type", "song"}}, ""});
  EXPECT_EQ(error(bad_kind), "Error processing request parameters");

  // Surrounding spaces and case do not matter: '  UBU ' completes to ubuntu.
  EXPECT_EQ(body(call(*search, {"GET", "/completions", {}, {{"q", "  UBU "}}, ""})),
            json({{"completions", json::array({"ubuntu"})}}));
  auto no_query = call(*search, {"GET", "/completions", {}, {}, ""});
  EXPECT_EQ(no_query.status, 400);
  EXPECT_EQ(error(no_query), "query parameter missing");
}

// A description starts as an empty object and a second PUT replaces the first. A channel without a
// thumbnail gives 400 with an empty body, a text/html upload is refused, and a PNG upload gets 201
// and comes back byte for byte with its content type and a nosniff header.
TEST_F(EndpointTest, DescriptionsThumbnailsAndCopies) {
  const auto channel_id = std::to_string(create_channel("Decorated")["id"].get<std::int64_t>());
  const std::map<std::string, std::string> path{{"channel_pk", "mychannel"}, {"channel_id", channel_id}};
  EXPECT_EQ(body(call(*channels, {"GET", "/{channel_pk}/{channel_id}/description", path, {}, ""})), json::object());
  auto stored = call(*channels, {"PUT", "/{channel_pk}/{channel_id}/description", path, {}, R"({"description_text": "# Hi"})"});
  EXPECT_EQ(body(stored), json({{"description_text", "# Hi"}}));
  call(*channels, {"PUT", "/{channel_pk}/{channel_id}/description", path, {}, R"({"description_text": "# Again"})"});
  EXPECT_EQ(body(call(*channels, {"GET", "/{channel_pk}/{channel_id}/description", path, {}, ""})),
            json({{"description_text", "# Again"}}));

  auto none = call(*channels, {"GET", "/{channel_pk}/{channel_id}/thumbnail", path, {}, ""});
  EXPECT_EQ(none.status, 400);
  EXPECT_TRUE(none.body.empty());
  auto not_image = call(*channels, {"PUT", "/{channel_pk}/{channel_id}/thumbnail", path, {}, "<script>", {{"content-type", "text/html"}}});
  EXPECT_EQ(not_image.status, 400);
  // Ten bytes given with an explicit length, since the literal contains NUL bytes that would end a
  // plain C-string.
  const std::string png("\x89PNG\r\n\x1a\n\0\0", 10);
  EXPECT_EQ(call(*channels, {"PUT", "/{channel_pk}/{channel_id}/thumbnail", path, {}, png, {{"content-type", "image/png"}}}).status,
            201);
  auto image = call(*channels, {"GET", "/{channel_pk}/{channel_id}/thumbnail", path, {}, ""});
  EXPECT_EQ(image.status, 200);
  EXPECT_EQ(image.content_type, "image/png");
  EXPECT_EQ(image.body, png);
  EXPECT_NE(std::find(image.headers.begin(), image.headers.end(), std::make_pair(std::string("X-Content-Type-Options"), std::string("nosniff"))),
            image.headers.end());

  // Copies: a foreign collection with a torrent becomes a new channel of the user.
  store->process_payload(foreign_record(*other_key, COLLECTION_NODE, "Their folder", 30, 10));
  store->process_payload(foreign_record(*other_key, REGULAR_TORRENT, "Their torrent", 31, 10, 30));
  const auto source = json::array({{{"public_key", to_hex(other_key->record_public_key())}, {"id", 30}}});
  // The copy is posted to channel 0 and answers with the new channel's entry, type 400, carrying
  // the source collection's name.
  auto copied = call(*channels, {"POST", "/{channel_pk}/{channel_id}/copy", {{"channel_pk", "mychannel"}, {"channel_id", "0"}}, {},
                                 source.dump()});
  ASSERT_EQ(copied.status, 200);
  EXPECT_EQ(body(copied)[0]["type"], 400);
  EXPECT_EQ(body(copied)[0]["name"], "Their folder");
  // The new channel is looked up under the user's key with the id from the answer, and its
  // contents must be exactly the copied torrent.
  const auto new_channel = store->find_entry(my_key->record_public_key(), body(copied)[0]["id"].get<std::int64_t>()).value();
  ASSERT_EQ(store->contents(new_channel).size(), 1u);
  EXPECT_EQ(store->contents(new_channel)[0].title, "Their torrent");

  // A missing target channel gives 404, an unknown source entry 400, and a body that is not JSON
  // gives Bad JSON.
  auto missing_target = call(*channels, {"POST", "/{channel_pk}/{channel_id}/copy", {{"channel_pk", "mychannel"}, {"channel_id", "777"}},
                                         {}, source.dump()});
  EXPECT_EQ(missing_target.status, 404);
  EXPECT_EQ(error(missing_target), "Target channel not found");
  auto missing_source = call(*channels, {"POST", "/{channel_pk}/{channel_id}/copy", path, {},
                                         json::array({{{"public_key", "00"}, {"id", 1}}}).dump()});
  EXPECT_EQ(missing_source.status, 400);
  EXPECT_EQ(error(missing_source), "Source entry not found");
  EXPECT_EQ(error(call(*channels, {"POST", "/{channel_pk}/{channel_id}/copy", path, {}, "]"})), "Bad JSON");
}

}  // namespace
