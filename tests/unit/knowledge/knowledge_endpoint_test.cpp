// The knowledge endpoint and the knowledge parts of the search and channel endpoints, called
// through their routes on real metadata and knowledge databases.
#include <gtest/gtest.h>

#include "core/components/knowledge/community/knowledge_community.hpp"
#include "core/components/knowledge/community/knowledge_payloads.hpp"
#include "core/components/knowledge/knowledge_component.hpp"
#include "core/components/knowledge/restapi/knowledge_endpoint.hpp"
#include "core/components/metadata_store/restapi/channels_endpoint.hpp"
#include "core/components/metadata_store/restapi/search_endpoint.hpp"
#include "knowledge_fixture.hpp"
#include "support/rest_call.hpp"
#include "unit/vorn/test_nodes.hpp"

namespace {

using namespace corvane::knowledge;
namespace metadata = corvane::metadata;
using json = nlohmann::json;
using corvane::RESTResponse;
using testing_support::RouteCall;

// `loop`, `knowledge`, `store`, `processor()` and `torrent()` come from `KnowledgeFixture`.
class KnowledgeEndpointTest : public knowledge_testing::KnowledgeFixture {
 protected:
  // The base set-up runs first so the databases exist before anything here uses them.
  void SetUp() override {
    KnowledgeFixture::SetUp();
    // The community owns the key that signs local operations, and the endpoint holds it only as a
    // raw pointer.
    community = std::make_shared<KnowledgeCommunity>(node.settings(loop), *knowledge, vorn::PrivateKey::generate());
    endpoint = std::make_shared<KnowledgeEndpoint>(loop.get_executor(), *knowledge, community.get());
    rules = processor();
    rules->start();
    // The hooks connect the knowledge database and the rules processor to the search and channel
    // endpoints, so both must be built after this call.
    corvane::add_knowledge_hooks(hooks, *knowledge, rules.get());
    search = std::make_shared<corvane::SearchEndpoint>(loop.get_executor(), *store, hooks);
    channels = std::make_shared<corvane::ChannelsEndpoint>(loop.get_executor(), *store, hooks);
  }
  // The rules processor and the community are both stopped by running their shutdown to completion
  // on the shared loop.
  void TearDown() override {
    testing_support::run_to_completion(loop, rules->shutdown());
    testing_support::run_to_completion(loop, community->unload());
  }

  RESTResponse patch(const std::string& infohash, const json& body) {
    // The route is called with `{infohash}` filled from the path parameters and the JSON text as
    // the body.
    return testing_support::call_route(loop, *endpoint, {"PATCH", "/{infohash}", {{"infohash", infohash}}, {}, body.dump()});
  }
  // This builds `{"statements": [{"predicate": p, "object": o}, ...]}`, the body that PATCH
  // accepts.
  static json statements(std::initializer_list<std::pair<std::int64_t, std::string>> pairs) {
    json list = json::array();
    for (const auto& [predicate, object] : pairs) list.push_back({{"predicate", predicate}, {"object", object}});
    return {{"statements", list}};
  }
  json suggestions(const std::string& infohash) {
    // The body is parsed whatever the status, so an error answer comes back as `{"error": ...}`.
    return json::parse(testing_support::call_route(loop, *endpoint, {"GET", "/{infohash}/tag_suggestions",
                                                                     {{"infohash", infohash}}, {}, ""})
                           .body);
  }
  json search_for(std::vector<std::pair<std::string, std::string>> query) {
    auto response = testing_support::call_route(loop, *search, {"GET", "", {}, std::move(query), ""});
    // This is a non-fatal check, so the parse below still runs and shows the body on failure.
    EXPECT_EQ(response.status, 200) << response.body;
    return json::parse(response.body);
  }
  metadata::ChannelNode torrent_with_seeders(const std::string& title, std::int64_t seeders, std::int64_t origin_id = 0) {
    auto node = torrent(title, origin_id);
    // Recording seeders gives the search and snippet code a value to order results by. `origin_id`
    // places the torrent in a channel.
    store->process_torrent_health({node.infohash, seeders, 0, corvane::unix_now(), true});
    return node;
  }
  std::vector<std::string> tags(const std::string& infohash) { return knowledge->get_objects(TORRENT, infohash, TAG); }

  vorn_test::Node node{loop};
  std::shared_ptr<KnowledgeCommunity> community;
  std::shared_ptr<KnowledgeEndpoint> endpoint;
  std::unique_ptr<KnowledgeRulesProcessor> rules;
  corvane::MetadataEndpointHooks hooks;
  std::shared_ptr<corvane::SearchEndpoint> search;
  std::shared_ptr<corvane::ChannelsEndpoint> channels;
};

// Forty lower-case hex characters form a valid infohash, in the form the endpoint stores.
const std::string INFOHASH = "0123456789abcdef0123456789abcdef01234567";

TEST_F(KnowledgeEndpointTest, PatchStoresSignedLocalOperationsAndAnswersErrorsAsTheyAre) {
  struct Case {
    std::string infohash;
    std::string body;
    std::string error;
  };
  // Each case sends a body in which one thing breaks a rule, and the endpoint must answer 400 with
  // exactly this error text.
  const std::vector<Case> bad = {
      {INFOHASH, statements({{TAG, "a"}}).dump(), "Invalid tag length"},
      {INFOHASH, statements({{TAG, "ok"}, {TAG, std::string(51, 'x')}}).dump(), "Invalid tag length"},
      {"0123456789abcdef", statements({{TAG, "linux"}}).dump(), "Invalid infohash"},
      {std::string(40, 'g'), statements({{TAG, "linux"}}).dump(), "Invalid infohash"},
      {INFOHASH, statements({{TAG, "two words"}}).dump(), "Invalid tag"},
      {INFOHASH, statements({{999, "linux"}}).dump(), "Invalid predicate"},
      {INFOHASH, "not json", "Bad JSON"},
      {INFOHASH, R"({"statements": [{"predicate": 101}]})", "Bad JSON"},
  };
  for (const auto& c : bad) {
    auto response = testing_support::call_route(loop, *endpoint, {"PATCH", "/{infohash}", {{"infohash", c.infohash}}, {}, c.body});
    EXPECT_EQ(response.status, 400) << c.body;
    EXPECT_EQ(json::parse(response.body), json({{"error", c.error}})) << c.body;
  }
  // None of the refused requests may have stored any part of its statements.
  EXPECT_TRUE(knowledge->get_statements(TORRENT, INFOHASH).empty());

  // The path's infohash is taken in lower case.
  std::string upper = INFOHASH;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  auto response = patch(upper, statements({{TAG, "linux"}, {CONTENT_ITEM, "ubuntu 22.04"}}));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(json::parse(response.body), json({{"success", true}}));
  // The statements are found under the lower-case infohash, so they were stored in that form.
  EXPECT_EQ(tags(INFOHASH), std::vector<std::string>{"linux"});
  EXPECT_EQ(knowledge->get_objects(TORRENT, INFOHASH, CONTENT_ITEM), std::vector<std::string>{"ubuntu 22.04"});
  const auto sent = knowledge->get_operations_for_gossip(10);
  // Both the tag and the content item became local operations that can be gossiped, each at clock
  // 1 and signed with the community's key.
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& [operation, signature] : sent) {
    EXPECT_EQ(operation.clock, 1);
    EXPECT_EQ(operation.creator_public_key, community->key().pub().key_to_bin());
    EXPECT_TRUE(community->key().pub().verify(signature, pack_operation(operation)));
  }
}

// PATCH sends the full set the user wants. Statements not listed are removed, and listed ones
// already present are left alone.
TEST_F(KnowledgeEndpointTest, PatchSetsTheCompleteWantedSet) {
  const StatementOperation linux_tag{TORRENT, INFOHASH, TAG, "linux", ADD, 0, community->key().pub().key_to_bin()};
  patch(INFOHASH, statements({{TAG, "linux"}, {TAG, "iso"}}));
  // The same set again changes nothing.
  patch(INFOHASH, statements({{TAG, "iso"}, {TAG, "linux"}}));
  // A clock still at 1 shows that repeating the set wrote no new operation.
  EXPECT_EQ(knowledge->get_clock(linux_tag), 1);
  // An automatic statement is shown like the others: kept when wanted, while "iso" goes.
  knowledge->add_auto_generated(TORRENT, INFOHASH, TAG, "auto");
  // "iso" is missing from this set, so it gets a local removal, while "auto" is listed and shown,
  // so it stays.
  patch(INFOHASH, statements({{TAG, "linux"}, {TAG, "auto"}}));
  const auto shown = tags(INFOHASH);
  EXPECT_EQ((std::set<std::string>(shown.begin(), shown.end())), (std::set<std::string>{"linux", "auto"}));
  // An empty list removes every shown statement for the local user.
  patch(INFOHASH, {{"statements", json::array()}});
  EXPECT_TRUE(knowledge->get_statements(TORRENT, INFOHASH).empty());
  // "linux" went from add at clock 1 to removal at clock 2.
  EXPECT_EQ(knowledge->get_clock(linux_tag), 2);
  // Adding back counts on from the stored clock.
  patch(INFOHASH, statements({{TAG, "linux"}}));
  // Adding back writes clock 3, the stored 2 plus one.
  EXPECT_EQ(knowledge->get_clock(linux_tag), 3);
  EXPECT_EQ(tags(INFOHASH), std::vector<std::string>{"linux"});
}

TEST_F(KnowledgeEndpointTest, SuggestionsAreTagsThatPeersDisagreeOn) {
  const auto alice = vorn::PrivateKey::generate();
  const auto bob = vorn::PrivateKey::generate();
  auto op = [&](const vorn::PrivateKey& key, const std::string& tag, std::int64_t kind) {
    StatementOperation record{TORRENT, INFOHASH, TAG, tag, kind, 1, key.pub().key_to_bin()};
    knowledge->add_operation(record, key.signature(pack_operation(record)));
  };
  op(alice, "disputed", ADD);
  op(bob, "disputed", REMOVE);
  op(alice, "agreed", ADD);
  // "disputed" sums to 0 (+1 - 1) and is a suggestion, while "agreed" at +1 is shown and is not.
  EXPECT_EQ(suggestions(INFOHASH), json({{"suggestions", {"disputed"}}}));
  // An invalid infohash is reported in the body instead of returning an empty list.
  EXPECT_EQ(suggestions("abc"), json({{"error", "Invalid infohash"}}));
}

TEST_F(KnowledgeEndpointTest, WithoutACommunityPatchSucceedsAndStoresNothing) {
  // Without a community there is no key to sign with, so PATCH answers success yet nothing is
  // stored.
  KnowledgeEndpoint bare(loop.get_executor(), *knowledge, nullptr);
  auto response = testing_support::call_route(loop, bare, {"PATCH", "/{infohash}", {{"infohash", INFOHASH}}, {},
                                                           statements({{TAG, "linux"}}).dump()});
  EXPECT_EQ(json::parse(response.body), json({{"success", true}}));
  EXPECT_TRUE(tags(INFOHASH).empty());
}

TEST_F(KnowledgeEndpointTest, SearchFiltersByTagsAddsStatementsAndBuildsSnippets) {
  const auto ubuntu = torrent_with_seeders("ubuntu-22.04.1-desktop-amd64.iso", 50);
  const auto ubuntu_server = torrent_with_seeders("ubuntu-22.04.3-live-server-amd64.iso", 80);
  const auto debian = torrent_with_seeders("debian-12.1.0-amd64-netinst.iso", 10);
  const auto plain = torrent_with_seeders("ubuntu wallpapers", 5);
  EXPECT_GT(rules->queue_size(), 0u);
  // Adding the torrents queued them for the rules processor. Processing the queue generates the
  // statements that the snippets group on, among them the content item "ubuntu 22.04" for both
  // ubuntu torrents.
  rules->process_queue();
  patch(metadata::to_hex(ubuntu.infohash), statements({{TAG, "Desktop"}, {CONTENT_ITEM, "ubuntu 22.04"}, {TAG, "iso"}}));

  // Snippets come first: one per content item, biggest by seeders first.
  auto found = search_for({{"txt_filter", "\"ubuntu\""}});
  const auto& results = found["results"];
  // Debian does not match the text filter. The two ubuntu torrents fold into one snippet, leaving
  // that snippet plus "ubuntu wallpapers".
  ASSERT_EQ(results.size(), 2u) << results.dump(1);
  EXPECT_EQ(results[0]["type"], metadata::SNIPPET);
  EXPECT_EQ(results[0]["name"], "ubuntu 22.04");
  EXPECT_EQ(results[0]["infohash"], "ubuntu 22.04");
  EXPECT_EQ(results[0]["category"], "");
  EXPECT_EQ(results[0]["torrents"], 2);
  ASSERT_EQ(results[0]["torrents_in_snippet"].size(), 2u);
  // The server build has 80 seeders against 50 for the desktop build, so it leads the snippet.
  EXPECT_EQ(results[0]["torrents_in_snippet"][0]["infohash"], metadata::to_hex(ubuntu_server.infohash));
  EXPECT_EQ(results[1]["name"], "ubuntu wallpapers");
  EXPECT_EQ(results[1]["statements"], json::array());
  const auto& statements_of_ubuntu = results[0]["torrents_in_snippet"][1]["statements"];
  EXPECT_TRUE(std::any_of(statements_of_ubuntu.begin(), statements_of_ubuntu.end(), [](const json& s) {
    return s["predicate"] == TAG && s["object"] == "Desktop" && s["subject_type"] == TORRENT;
  })) << statements_of_ubuntu.dump();

  // Later pages are plain results.
  EXPECT_EQ(search_for({{"txt_filter", "\"ubuntu\""}, {"first", "2"}})["results"][0]["type"], metadata::REGULAR_TORRENT);

  // Tags restrict the results, case-insensitively; tags nobody carries are ignored.
  auto tagged = search_for({{"tags", "desktop"}, {"tags", "ISO"}});
  ASSERT_EQ(tagged["results"].size(), 1u) << tagged.dump(1);
  // Only the desktop torrent carries the user's "Desktop" tag, so it is the single torrent in the
  // one snippet returned.
  EXPECT_EQ(tagged["results"][0]["torrents_in_snippet"][0]["name"], "ubuntu-22.04.1-desktop-amd64.iso");
  // From the second row on (no snippets): two of the three iso torrents, then three of all four.
  EXPECT_EQ(search_for({{"tags", "iso"}, {"metadata_type", "300"}, {"first", "2"}})["results"].size(), 2u);
  EXPECT_EQ(search_for({{"tags", "unknown"}, {"metadata_type", "300"}, {"first", "2"}})["results"].size(), 3u);
  (void)debian;
  (void)plain;

  // Adult statements are left out when adult content is hidden.
  patch(metadata::to_hex(ubuntu.infohash),
        statements({{TAG, "Desktop"}, {CONTENT_ITEM, "ubuntu 22.04"}, {TAG, "iso"}, {TAG, "xxx"}}));
  auto objects_of_first = [&](std::vector<std::pair<std::string, std::string>> query) {
    std::set<std::string> objects;
    const auto found = search_for(std::move(query));
    for (const auto& statement : found["results"][0]["torrents_in_snippet"][0]["statements"])
      objects.insert(statement["object"].get<std::string>());
    return objects;
  };
  // Without `hide_xxx`, the "xxx" tag is returned with the other statements.
  EXPECT_TRUE(objects_of_first({{"tags", "desktop"}}).count("xxx"));
  EXPECT_EQ(objects_of_first({{"tags", "desktop"}, {"hide_xxx", "1"}}),
            (std::set<std::string>{"Desktop", "ubuntu 22.04", "iso"}));
}

TEST_F(KnowledgeEndpointTest, ChannelContentsWorkOffTheRulesQueueFirst) {
  const auto channel = store->create_channel("mine");
  // The torrent goes into the channel just created, and its rules have not been processed yet.
  const auto added = torrent_with_seeders("ubuntu-22.04.1-desktop-amd64.iso", 1, channel.id_);
  auto response = testing_support::call_route(loop, *channels, {"GET", "/{channel_pk}/{channel_id}",
                                                                {{"channel_pk", "mychannel"}, {"channel_id", std::to_string(channel.id_)}},
                                                                {}, ""});
  ASSERT_EQ(response.status, 200);
  const auto results = json::parse(response.body)["results"];
  ASSERT_EQ(results.size(), 1u);
  // Statements are present without calling `process_queue`, so the listing processed the queue
  // itself. The values are the generated "iso" tag and the "ubuntu 22.04" content item.
  EXPECT_EQ(results[0]["statements"],
            json::parse(R"([{"subject_type": 102, "subject": ")" + metadata::to_hex(added.infohash) +
                        R"(", "predicate": 101, "object": "iso"}, {"subject_type": 102, "subject": ")" +
                        metadata::to_hex(added.infohash) + R"(", "predicate": 103, "object": "ubuntu 22.04"}])"));
}

// Results are grouped by content item (predicate 103), and groups rank by their best seeder count.
// At most three groups become snippets, each listing at most four torrents. Results in no snippet
// keep their order after the snippets.
TEST(Snippets, GroupsAreOrderedBySeedersCutToThreeAndFour) {
  auto result = [](const std::string& name, int seeders, std::vector<std::string> items) {
    json statements = json::array();
    for (const auto& item : items) statements.push_back({{"predicate", 103}, {"object", item}});
    return json{{"type", 300}, {"name", name}, {"num_seeders", seeders}, {"statements", statements}};
  };
  json results = json::array({result("plain", 100, {}), result("a1", 1, {"a"}), result("a2", 9, {"a"}),
                              result("b1", 5, {"b"}), result("both", 7, {"b", "c"}), result("d1", 2, {"d"}),
                              result("a3", 3, {"a"}), result("a4", 4, {"a"}), result("a5", 0, {"a"})});
  // Group a peaks at 9 seeders, b and c at 7 through "both", and d at 2, so d misses the cut and
  // d1 stays a plain result.
  const auto snippets = corvane::build_snippets(results);
  std::vector<std::string> names;
  for (const auto& item : snippets) names.push_back(item["name"]);
  // a (9), then b and c (7 each, b first as found first); d is beyond three and stays a result.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "plain", "d1"}));
  // All five a results are counted even though the list holds only four. a5 with 0 seeders is the
  // one left out.
  EXPECT_EQ(snippets[0]["torrents"], 5);
  ASSERT_EQ(snippets[0]["torrents_in_snippet"].size(), 4u);
  // The a torrents are listed by seeders: a2 (9), a4 (4), a3 (3), a1 (1).
  EXPECT_EQ(snippets[0]["torrents_in_snippet"][0]["name"], "a2");
  EXPECT_EQ(snippets[0]["torrents_in_snippet"][1]["name"], "a4");
  EXPECT_EQ(snippets[0]["torrents_in_snippet"][3]["name"], "a1");
  // "both" belongs to b and c, so it heads both snippets.
  EXPECT_EQ(snippets[1]["torrents_in_snippet"][0]["name"], "both");
  // Results without content items come back unchanged.
  EXPECT_EQ(corvane::build_snippets(json::array({result("x", 1, {})})), json::array({result("x", 1, {})}));
}

}  // namespace
