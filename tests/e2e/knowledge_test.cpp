// Knowledge as users meet it on real cores: tags and content items from titles, the knowledge
// endpoint, tags and snippets in search results and channel listings, gossip between two cores
// on their own loopback addresses, a hand-made peer whose forged and replayed operations change
// nothing, and a remote search by tag answered from the other core's knowledge. Also the GUI
// test mode's tags.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <boost/asio/io_context.hpp>

#include "core/components/knowledge/community/knowledge_community.hpp"
#include "core/components/knowledge/community/knowledge_payloads.hpp"
#include "harness/core.hpp"
#include "harness/files.hpp"
#include "support/test_support.hpp"
#include "vorn/community/community.hpp"
#include "vorn/crypto/keys.hpp"

using namespace e2e;
using namespace std::chrono_literals;
using json = nlohmann::json;
namespace knowledge = corvane::knowledge;

namespace {

// Names the title rules read; the first test expects UBUNTU to give the content item "ubuntu
// 22.04" and the tag "iso".
const std::string UBUNTU = "ubuntu-22.04.1-desktop-amd64.iso";
const std::string DEBIAN = "debian-12.1.0-amd64-netinst.iso";

// A core on its own loopback address with its overlay port; the download engine plays no part.
struct KnowledgeCore {
  // The core starts here and callers wait for its API port themselves. libtorrent is off, and
  // bootstrap_override points a second core at the first's overlay endpoint so the two meet
  // without outside bootstrap.
  KnowledgeCore(const std::string& name, const std::string& address, std::optional<std::string> bootstrap)
      : dir(name), address(address), overlay_port(free_port()) {
    std::string config = "[libtorrent]\nenabled = False\n[vorn]\naddress = " + address +
                         "\nport = " + std::to_string(overlay_port) + "\n";
    if (bootstrap) config += "bootstrap_override = " + *bootstrap + "\n";
    process = std::make_unique<CoreProcess>(CoreOptions{.root_state_dir = dir.path(), .config_text = config});
  }
  RestClient client() const { return process->client(); }
  json get(const std::string& target) const {
    auto response = client().get(target);
    // A failed status is recorded but the body is still parsed, so a non-JSON error body throws
    // here.
    EXPECT_EQ(response.status, 200) << target << ": " << response.body;
    return response.json();
  }
  std::string endpoint() const { return address + ":" + std::to_string(overlay_port); }
  vorn::Address overlay_address() const { return *vorn::Address::from_host(address, static_cast<std::uint16_t>(overlay_port)); }
  // The core's overlay peer as another node addresses it.
  vorn::PeerPtr overlay_peer() const {
    // Pairs the public key the knowledge community reports for itself with the core's overlay
    // address, so a hand-made node can send to it directly; throws when that community is not
    // loaded.
    const auto overlays = get("/vorn/overlays");
    for (const auto& overlay : overlays["overlays"]) {
      if (overlay["overlay_name"] != "KnowledgeCommunity") continue;
      const auto key = vorn::from_hex(overlay["my_peer"].get<std::string>());
      return std::make_shared<vorn::Peer>(vorn::PublicKey::from_bin(*key), overlay_address());
    }
    throw std::runtime_error("the core runs no knowledge community");
  }
  // A channel of the user holding the torrent `name`; its id.
  std::int64_t channel_with(const std::string& name, char salt) const {
    // Each call makes a new channel and puts one torrent into it, built from `name`, a size of 3LL
    // << 30 = 3221225472 bytes and `salt`, sent base64-encoded; the id comes from the first result
    // of the create answer.
    auto channel = client().post("/channels/mychannel/0/channels", {{"name", "Distributions"}});
    EXPECT_EQ(channel.status, 200) << channel.body;
    const auto id = channel.json()["results"][0]["id"].get<std::int64_t>();
    auto added = client().put("/channels/mychannel/" + std::to_string(id) + "/torrents",
                              {{"torrent", base64(torrent_file(name, 3LL << 30, salt))}});
    EXPECT_EQ(added.status, 200) << added.body;
    return id;
  }
  json channel_listing(std::int64_t id) const { return get("/channels/mychannel/" + std::to_string(id))["results"]; }
  // The objects of the first torrent's statements in the channel, by predicate.
  std::set<std::string> objects(std::int64_t channel, std::int64_t predicate) const {
    std::set<std::string> found;
    const auto results = channel_listing(channel);
    // Only the first torrent is read; an empty channel or a torrent with no statements gives an
    // empty set.
    if (results.empty()) return found;
    for (const auto& statement : results[0].value("statements", json::array()))
      if (statement["predicate"] == predicate) found.insert(statement["object"].get<std::string>());
    return found;
  }
  // Every stored operation: (creator key, object, operation, clock, signature).
  std::vector<std::tuple<std::string, std::string, std::int64_t, std::int64_t, std::string>> operations() const {
    // Reads the core's knowledge database directly, read-only, while the core runs. Keys and
    // signatures stay raw bytes in std::string, so they compare with key_to_bin and go straight to
    // verify; op.id order is insertion order, which the forgery check depends on.
    SQLite::Database database((process->state_dir() / "sqlite" / "knowledge.db").string(), SQLite::OPEN_READONLY);
    SQLite::Statement query(database,
                            "SELECT p.public_key, o.name, op.operation, op.clock, op.signature FROM StatementOp op "
                            "JOIN Peer p ON p.id = op.peer JOIN Statement st ON st.id = op.statement "
                            "JOIN Resource o ON o.id = st.object ORDER BY op.id");
    std::vector<std::tuple<std::string, std::string, std::int64_t, std::int64_t, std::string>> rows;
    while (query.executeStep()) {
      const auto key = query.getColumn(0);
      const auto signature = query.getColumn(4);
      rows.emplace_back(std::string(static_cast<const char*>(key.getBlob()), key.getBytes()), query.getColumn(1).getString(),
                        query.getColumn(2).getInt64(), query.getColumn(3).getInt64(),
                        std::string(static_cast<const char*>(signature.getBlob()), signature.getBytes()));
    }
    return rows;
  }
  vorn::PrivateKey secondary_key() const {
    // The key file in the core's state directory; the gossip check treats its public half as the
    // creator key of A's operations.
    return vorn::PrivateKey::from_bin(read_file(process->state_dir() / "secondary_key.pem"));
  }

  TestDirectory dir;
  std::string address;
  int overlay_port;
  std::unique_ptr<CoreProcess> process;
};

json statements_body(std::initializer_list<std::pair<int, std::string>> pairs) {
  json list = json::array();
  // Each pair becomes one statement: {{101, "iso"}} gives {"statements": [{"predicate": 101,
  // "object": "iso"}]}.
  for (const auto& [predicate, object] : pairs) list.push_back({{"predicate", predicate}, {"object", object}});
  return {{"statements", list}};
}

}  // namespace

TEST(KnowledgeE2E, TitlesGiveKnowledgeAndTheEndpointEditsIt) {
  KnowledgeCore core("knowledge-one", "127.0.0.2", std::nullopt);
  core.process->wait_for_api_port();
  const auto channel = core.channel_with(UBUNTU, 'u');
  // The rules ran before the listing answered.
  EXPECT_EQ(core.objects(channel, knowledge::CONTENT_ITEM), std::set<std::string>{"ubuntu 22.04"});
  EXPECT_EQ(core.objects(channel, knowledge::TAG), std::set<std::string>{"iso"});
  const auto infohash = core.channel_listing(channel)[0]["infohash"].get<std::string>();

  // The title search's first hit carries the content item's name, with the torrent inside its
  // snippet.
  auto found = core.get("/search?txt_filter=ubuntu");
  ASSERT_FALSE(found["results"].empty());
  EXPECT_EQ(found["results"][0]["type"], 600);
  EXPECT_EQ(found["results"][0]["name"], "ubuntu 22.04");
  EXPECT_EQ(found["results"][0]["torrents_in_snippet"][0]["name"], UBUNTU);

  // The user's tag shows in search results and in the channel listing.
  auto patched = core.client().patch("/knowledge/" + infohash,
                                     statements_body({{101, "iso"}, {103, "ubuntu 22.04"}, {101, "desktop"}}));
  // The body restates what the rules gave besides adding desktop; the second test shows that
  // leaving an entry out of this list withdraws it.
  EXPECT_EQ(patched.status, 200);
  EXPECT_EQ(patched.json(), json({{"success", true}}));
  EXPECT_EQ(core.objects(channel, knowledge::TAG), (std::set<std::string>{"desktop", "iso"}));
  // The tag is given in upper case and still matches the stored "desktop".
  const auto by_tag = core.get("/search?tags=DESKTOP&metadata_type=torrent");
  ASSERT_EQ(by_tag["results"].size(), 1u);
  const auto& torrent = by_tag["results"][0]["torrents_in_snippet"][0];
  EXPECT_EQ(torrent["infohash"], infohash);
  EXPECT_NE(torrent["statements"].dump().find("desktop"), std::string::npos) << torrent.dump();

  // Each case must give 400 with exactly this error: a one-letter tag, a 20-character infohash,
  // and 40 characters that are not hex.
  const struct {
    std::string path;
    json body;
    std::string error;
  } bad[] = {
      {infohash, statements_body({{101, "a"}}), "Invalid tag length"},
      {infohash.substr(0, 20), statements_body({{101, "linux"}}), "Invalid infohash"},
      {std::string(40, 'x'), statements_body({{101, "linux"}}), "Invalid infohash"},
  };
  for (const auto& c : bad) {
    auto answer = core.client().patch("/knowledge/" + c.path, c.body);
    EXPECT_EQ(answer.status, 400) << c.path;
    EXPECT_EQ(answer.json(), json({{"error", c.error}})) << c.path;
  }
  // Nothing has been withdrawn yet, so there are no suggestions; a malformed infohash gives 400.
  EXPECT_EQ(core.get("/knowledge/" + infohash + "/tag_suggestions"), json({{"suggestions", json::array()}}));
  EXPECT_EQ(core.client().get("/knowledge/abc/tag_suggestions").status, 400);
  // A clean stop is expected to exit with 0.
  EXPECT_EQ(core.process->terminate(), 0) << core.process->output();
}

TEST(KnowledgeE2E, ATagTravelsBetweenCoresAndForgedOrReplayedOperationsChangeNothing) {
  // Distinct loopback addresses make the two cores separate hosts to the overlay; B is
  // bootstrapped from A.
  KnowledgeCore a("knowledge-a", "127.0.0.2", std::nullopt);
  KnowledgeCore b("knowledge-b", "127.0.0.3", a.endpoint());
  a.process->wait_for_api_port();
  b.process->wait_for_api_port();
  const auto channel_a = a.channel_with(UBUNTU, 'u');
  const auto channel_b = b.channel_with(UBUNTU, 'u');  // the same torrent, so B lists it too
  a.channel_with(DEBIAN, 'd');                           // A's other torrent, never tagged by hand
  const auto infohash = a.channel_listing(channel_a)[0]["infohash"].get<std::string>();

  // A's user adds a tag, and adds then withdraws another.
  a.client().patch("/knowledge/" + infohash, statements_body({{101, "iso"}, {103, "ubuntu 22.04"}, {101, "gossiped"},
                                                              {101, "withdrawn"}}));
  // Restating the list without "withdrawn" withdraws it, so B should end with "gossiped" as a tag
  // and "withdrawn" only as a suggestion.
  a.client().patch("/knowledge/" + infohash, statements_body({{101, "iso"}, {103, "ubuntu 22.04"}, {101, "gossiped"}}));
  // Both must hold at once; gossip may take up to 90 s.
  const bool arrived = wait_until(
      [&] {
        return b.objects(channel_b, knowledge::TAG).count("gossiped") &&
               b.get("/knowledge/" + infohash + "/tag_suggestions")["suggestions"] == json::array({"withdrawn"});
      },
      90s);
  ASSERT_TRUE(arrived) << b.channel_listing(channel_b).dump() << "\n" << b.process->output();
  const auto b_search = b.get("/search?txt_filter=ubuntu");
  EXPECT_NE(b_search.dump().find("gossiped"), std::string::npos);

  // B keeps A's operations exactly as A's secondary key signed them.
  const auto a_key = a.secondary_key();
  const auto a_public = a_key.pub().key_to_bin();
  int from_a = 0;
  // Each of A's rows is rebuilt from B's stored fields into the record A signed; verify fails if B
  // changed any field or the signature.
  for (const auto& [creator, object, operation, clock, signature] : b.operations()) {
    if (creator != a_public) continue;
    ++from_a;
    const knowledge::StatementOperation record{knowledge::TORRENT, infohash, knowledge::TAG, object, operation, clock,
                                               creator};
    EXPECT_TRUE(a_key.pub().verify(signature, knowledge::pack_operation(record))) << object;
  }
  EXPECT_EQ(from_a, 2);

  // A hand-made peer first collects A's genuine operations, then answers B's requests with
  // replays and forgeries of them, and with one honest operation of its own.
  boost::asio::io_context loop;
  // A third loopback address and any free port, so B sees the hand-made peer as its own host; the
  // endpoint is opened before anything uses it.
  vorn::UDPEndpoint endpoint(loop.get_executor(), 0, "127.0.0.4");
  testing_support::run_to_completion(loop, [](vorn::UDPEndpoint& e) -> common::awaitable<void> {
    const bool opened = co_await e.open();
    if (!opened) throw std::runtime_error("could not open the test endpoint");
  }(endpoint));
  auto me = std::make_shared<vorn::Peer>(vorn::PrivateKey::generate(), endpoint.get_address());
  // The knowledge community's id makes the cores treat Mallory's messages as knowledge traffic.
  auto mallory = std::make_shared<vorn::Community>(*vorn::from_hex(knowledge::KnowledgeCommunity::COMMUNITY_ID_HEX),
                                                   "Mallory",
                                                   vorn::CommunitySettings{me, &endpoint, std::make_shared<vorn::Network>(),
                                                                           30, loop.get_executor()});
  std::vector<knowledge::StatementOperationMessage> genuine;
  mallory->add_signed_handler<knowledge::StatementOperationMessage>(
      [&](const vorn::PeerPtr&, const knowledge::StatementOperationMessage& message) { genuine.push_back(message); });
  std::vector<knowledge::StatementOperationMessage> answers;
  int asked_by_b = 0;
  // Only B's requests get answers, and each one receives the whole answers list; A's requests are
  // ignored.
  mallory->add_signed_handler<knowledge::RequestStatementOperationMessage>(
      [&](const vorn::PeerPtr& peer, const knowledge::RequestStatementOperationMessage&) {
        if (peer->address != b.overlay_address()) return;
        ++asked_by_b;
        for (const auto& answer : answers) mallory->ez_send(peer, answer);
      });
  const auto a_peer = a.overlay_peer();
  // Up to five requests, 2 s each, until A has sent two genuine operations.
  for (int i = 0; i < 5 && genuine.size() < 2; ++i) {
    mallory->ez_send(a_peer, knowledge::RequestStatementOperationMessage{10});
    testing_support::run_until(loop, [&] { return genuine.size() >= 2; }, 2s);
  }
  ASSERT_GE(genuine.size(), 2u);

  // Taken before Mallory meets B, so any change B makes from the answers shows against it.
  const auto before = b.operations();
  // Three answers per genuine operation: the replay, a forgery with the operation flipped and
  // clock + 1 under A's signature, and the same forgery signed by Mallory. A genuine ADD at clock
  // 1 becomes a REMOVE at clock 2.
  for (const auto& message : genuine) {
    answers.push_back(message);  // replayed as it is: its clock is no news to B
    auto record = knowledge::unpack_operation(message.operation);
    auto forged = record;
    forged.operation = record.operation == knowledge::ADD ? knowledge::REMOVE : knowledge::ADD;
    forged.clock = record.clock + 1;  // a newer clock under A's old signature
    answers.push_back({knowledge::pack_operation(forged), message.signature});
    // Still naming A as its creator, but signed by Mallory.
    answers.push_back({knowledge::pack_operation(forged), me->private_key()->signature(knowledge::pack_operation(forged))});
  }
  // The one answer B should accept, since Mallory's own key is its creator and its signature
  // verifies; its arrival shows B did read the answers.
  const knowledge::StatementOperation honest{knowledge::TORRENT, infohash, knowledge::TAG, "mallory", knowledge::ADD,
                                             1, me->public_key_bin()};
  const auto honest_bytes = knowledge::pack_operation(honest);
  answers.push_back({honest_bytes, me->private_key()->signature(honest_bytes)});

  // Introducing Mallory to B makes B request operations from it.
  mallory->walk_to(b.overlay_address());
  const bool asked = testing_support::run_until(loop, [&] { return asked_by_b >= 1; }, 60s);
  ASSERT_TRUE(asked) << b.process->output();
  const bool honest_arrived = wait_until([&] { return b.objects(channel_b, knowledge::TAG).count("mallory") > 0; }, 20s);
  EXPECT_TRUE(honest_arrived);
  auto after = b.operations();
  // Exactly one new row. op.id order puts it last, so after popping it the earlier rows must be
  // unchanged: no forgery was stored or replaced a genuine row.
  ASSERT_EQ(after.size(), before.size() + 1);
  after.pop_back();  // Mallory's honest operation
  EXPECT_EQ(after, before);
  // The forgeries changed neither B's tags nor its suggestions.
  EXPECT_EQ(b.objects(channel_b, knowledge::TAG), (std::set<std::string>{"gossiped", "iso", "mallory"}));
  EXPECT_EQ(b.get("/knowledge/" + infohash + "/tag_suggestions")["suggestions"], json::array({"withdrawn"}));
  // Unloads the community while the loop and endpoint still exist.
  testing_support::run_to_completion(loop, mallory->unload());

  // B searches its peers by A's tag: A answers from its knowledge with the tagged torrent alone.
  auto events = b.process->events();
  ASSERT_TRUE(events.wait_for_topic("events_start", 20s));
  std::string uuid;
  const bool sent = wait_until(
      [&] {
        // Retried until B has peers to ask; the request_uuid tells this query's answers from
        // others.
        const auto response = b.client().request("PUT", "/remote_query?tags=gossiped&metadata_type=torrent");
        if (response.status != 200 || response.json()["peers"].empty()) return false;
        uuid = response.json()["request_uuid"];
        return true;
      },
      60s);
  ASSERT_TRUE(sent) << b.process->output();
  std::optional<json> answer;
  // Skips answers to other queries; ends empty when 20 s pass without a match.
  while ((answer = events.wait_for_topic("remote_query_results", 20s)))
    if ((*answer)["args"][0]["uuid"] == uuid) break;
  ASSERT_TRUE(answer) << b.process->output();
  std::set<std::string> names;
  for (const auto& result : (*answer)["args"][0]["results"]) names.insert(result["name"].get<std::string>());
  // A also holds DEBIAN, untagged, so a match on anything but the tag would add it here.
  EXPECT_EQ(names, std::set<std::string>{UBUNTU}) << answer->dump();

  EXPECT_EQ(b.process->terminate(), 0) << b.process->output();
  EXPECT_EQ(a.process->terminate(), 0) << a.process->output();
}

TEST(KnowledgeE2E, TheGuiTestModeHasTagsAndSuggestions) {
  TestDirectory dir("knowledge-gui");
  // The test expects this mode to list torrents without any being added; libtorrent stays off.
  CoreProcess core({.root_state_dir = dir.path(),
                    .arguments = {"--core", "--gui-test-mode"},
                    .config_text = "[libtorrent]\nenabled = False\n"});
  core.wait_for_api_port();
  const auto found = core.client().get("/search?metadata_type=torrent").json()["results"];
  ASSERT_FALSE(found.empty());
  const auto& torrent = found[0];
  std::set<int> predicates;
  int tags = 0;
  for (const auto& statement : torrent["statements"]) {
    predicates.insert(statement["predicate"].get<int>());
    if (statement["predicate"] == knowledge::TAG) ++tags;
  }
  EXPECT_GE(tags, 2) << torrent.dump();
  // Beyond at least two tags, the first torrent must carry title, date, description and language
  // statements.
  for (const int predicate : {knowledge::TITLE, knowledge::DATE, knowledge::DESCRIPTION, knowledge::LANGUAGE})
    EXPECT_TRUE(predicates.count(predicate)) << predicate << ": " << torrent.dump();
  const auto suggestions = core.client().get("/knowledge/" + torrent["infohash"].get<std::string>() + "/tag_suggestions");
  EXPECT_GE(suggestions.json()["suggestions"].size(), 1u) << suggestions.body;
  EXPECT_EQ(core.terminate(), 0) << core.output();
}
