// The knowledge community between kit nodes on 127.0.0.1: operations travel by pull gossip and
// arrive only when asked for, signed by their creator and valid; answers come out of a budget.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/components/knowledge/community/knowledge_community.hpp"
#include "core/components/knowledge/community/knowledge_payloads.hpp"
#include "core/components/knowledge/db/knowledge_db.hpp"
#include "support/test_support.hpp"
#include "unit/vorn/test_nodes.hpp"

namespace {

using namespace corvane::knowledge;
using namespace std::chrono_literals;
using testing_support::run_to_completion;
using testing_support::run_until;

const std::string INFOHASH(40, 'd');

// A node running the knowledge community with its own in-memory database.
struct KnowledgeNode {
  explicit KnowledgeNode(boost::asio::io_context& loop)
      : node(loop),
        database(corvane::db::CorvaneDatabase::MEMORY),
        community(std::make_shared<KnowledgeCommunity>(node.settings(loop), database, vorn::PrivateKey::generate(),
                                                       KnowledgeCommunity::Options{0.1})) {}
  // An operation of this node's user, stored as the endpoint stores it.
  void add_local(const std::string& tag, std::int64_t operation = ADD) {
    StatementOperation record{TORRENT, INFOHASH, TAG, tag, operation, 0, community->key().pub().key_to_bin()};
    record.clock = database.get_clock(record) + 1;
    database.add_operation(record, community->sign(record), true);
  }
  std::vector<std::string> tags() { return database.get_objects(TORRENT, INFOHASH, TAG); }

  vorn_test::Node node;
  KnowledgeDatabase database;
  std::shared_ptr<KnowledgeCommunity> community;
};

// A peer that speaks the protocol by hand: it answers requests with whatever the test gives it.
struct HandPeer {
  explicit HandPeer(boost::asio::io_context& loop)
      : node(loop),
        community(std::make_shared<vorn::Community>(*vorn::from_hex(KnowledgeCommunity::COMMUNITY_ID_HEX), "HandPeer",
                                                    node.settings(loop))) {
    community->add_signed_handler<RequestStatementOperationMessage>(
        [this](const vorn::PeerPtr& peer, const RequestStatementOperationMessage& message) {
          ++requests;
          for (const auto& answer : answers) community->ez_send(peer, answer);
          answers.clear();
        });
    community->add_signed_handler<StatementOperationMessage>(
        [this](const vorn::PeerPtr&, const StatementOperationMessage&) { ++received; });
  }
  // A message carrying `record` signed by `signer`.
  static StatementOperationMessage signed_by(const vorn::PrivateKey& signer, const StatementOperation& record) {
    const auto packed = pack_operation(record);
    return {packed, signer.signature(packed)};
  }

  vorn_test::Node node;
  std::shared_ptr<vorn::Community> community;
  vorn::PrivateKey creator = vorn::PrivateKey::generate();
  std::vector<StatementOperationMessage> answers;
  int requests = 0;
  int received = 0;
};

vorn::PeerPtr view_of(const vorn_test::Node& node) { return vorn_test::remote_view(node); }

TEST(KnowledgeCommunity, ATagReachesAnotherNodeWithItsCreatorsSignature) {
  boost::asio::io_context loop;
  KnowledgeNode a(loop), b(loop);
  a.add_local("shared");
  a.add_local("withdrawn");
  a.add_local("withdrawn", REMOVE);  // clock 2
  b.community->walk_to(a.node.address());
  const StatementOperation withdrawn{TORRENT, INFOHASH, TAG, "withdrawn", REMOVE, 0, a.community->key().pub().key_to_bin()};
  const bool arrived = run_until(loop, [&] {
    return b.tags() == std::vector<std::string>{"shared"} && b.database.get_clock(withdrawn) == 2;
  }, 20s);
  ASSERT_TRUE(arrived);
  // One peer removed it: a suggestion on B.
  EXPECT_EQ(b.database.get_suggestions(TORRENT, INFOHASH, TAG), std::vector<std::string>{"withdrawn"});
  // B holds A's operations as A signed them, and gossips them on in that form.
  for (const auto& [operation, signature] : b.database.get_operations_for_gossip(10)) {
    EXPECT_EQ(operation.creator_public_key, a.community->key().pub().key_to_bin());
    EXPECT_TRUE(a.community->key().pub().verify(signature, pack_operation(operation)));
  }
  run_to_completion(loop, a.community->unload());
  run_to_completion(loop, b.community->unload());
}

TEST(KnowledgeCommunity, OnlyAskedForSignedAndValidOperationsAreStored) {
  boost::asio::io_context loop;
  KnowledgeNode b(loop);
  HandPeer mallory(loop);
  const auto& creator = mallory.creator;
  auto record = [&](const std::string& tag, std::int64_t clock = 1) {
    return StatementOperation{TORRENT, INFOHASH, TAG, tag, ADD, clock, creator.pub().key_to_bin()};
  };

  // Unasked: nothing is stored.
  mallory.community->ez_send(view_of(b.node), HandPeer::signed_by(creator, record("unasked")));
  run_until(loop, [] { return false; }, 300ms);
  EXPECT_TRUE(b.tags().empty());

  // Asked for ten: of twelve valid operations ten are taken.
  for (int i = 0; i < 12; ++i) mallory.answers.push_back(HandPeer::signed_by(creator, record("tag" + std::to_string(i))));
  mallory.community->walk_to(b.node.address());
  ASSERT_TRUE(run_until(loop, [&] { return mallory.requests >= 1 && b.tags().size() >= 10; }, 10s));
  run_until(loop, [] { return false; }, 300ms);
  EXPECT_EQ(b.tags().size(), 10u);

  // Forged, tampered, replayed or invalid operations change nothing; one good one is taken.
  const auto stranger = vorn::PrivateKey::generate();
  auto tampered = HandPeer::signed_by(creator, record("honest"));
  {
    auto changed = record("dishonest");
    tampered.operation = pack_operation(changed);
  }
  auto wrong_kind = record("kind");
  wrong_kind.operation = 7;
  auto short_subject = record("subject");
  short_subject.subject = "abc";
  mallory.answers = {
      HandPeer::signed_by(stranger, record("forged")),     // signed by another key than its creator's
      tampered,                                           // changed after signing
      HandPeer::signed_by(creator, record("tag0")),       // a replay: same clock as stored
      HandPeer::signed_by(creator, record(std::string(51, 'x'))),
      HandPeer::signed_by(creator, record("leap", 5000)),  // far ahead of the stored clock
      HandPeer::signed_by(creator, record("zero", 0)),
      HandPeer::signed_by(creator, wrong_kind),
      HandPeer::signed_by(creator, short_subject),
      {"not a record", std::string(64, 's')},
      HandPeer::signed_by(creator, record("accepted")),
  };
  const int asked = mallory.requests;
  ASSERT_TRUE(run_until(loop, [&] { return mallory.requests > asked && b.tags().size() == 11; }, 10s));
  run_until(loop, [] { return false; }, 300ms);
  auto tags = b.tags();
  EXPECT_EQ(tags.size(), 11u);
  EXPECT_NE(std::find(tags.begin(), tags.end(), "accepted"), tags.end());
  EXPECT_EQ(b.database.get_clock(record("tag0")), 1);
  run_to_completion(loop, b.community->unload());
  run_to_completion(loop, mallory.community->unload());
}

TEST(KnowledgeCommunity, RequestedCountsAreClampedAndAnswersComeOutOfABudget) {
  boost::asio::io_context loop;
  KnowledgeNode b(loop);
  for (int i = 0; i < 30; ++i) b.add_local("tag" + std::to_string(i));
  HandPeer asker(loop);
  // The asker is not B's peer, so B never asks it in turn.
  asker.community->ez_send(view_of(b.node), RequestStatementOperationMessage{0});
  ASSERT_TRUE(run_until(loop, [&] { return asker.received == 1; }, 5s));
  asker.community->ez_send(view_of(b.node), RequestStatementOperationMessage{50});
  ASSERT_TRUE(run_until(loop, [&] { return asker.received >= 8; }, 5s));
  run_until(loop, [] { return false; }, 300ms);
  EXPECT_LE(asker.received, 11);
  run_to_completion(loop, b.community->unload());
  run_to_completion(loop, asker.community->unload());
}

TEST(KnowledgeCommunity, TheBudgetLimitsEachPeerAndEveryoneTogetherPerWindow) {
  using Clock = ResponseBudget::Clock;
  ResponseBudget budget(5s, 20, 50);
  const auto start = Clock::now();
  EXPECT_TRUE(budget.take("p1", 10, start));
  EXPECT_TRUE(budget.take("p1", 10, start + 1s));
  EXPECT_FALSE(budget.take("p1", 1, start + 2s));  // this peer's share is spent
  EXPECT_TRUE(budget.take("p2", 20, start + 2s));
  EXPECT_FALSE(budget.take("p3", 20, start + 3s));  // 40 of 50 used in total
  EXPECT_TRUE(budget.take("p3", 10, start + 3s));
  EXPECT_TRUE(budget.take("p1", 10, start + 5s));  // a new window
}

TEST(KnowledgeCommunity, TheOperationRecordPacksAsSignedFields) {
  const std::string key = std::string(vorn::PUBLIC_KEY_PREFIX) + std::string(64, 'k');
  const StatementOperation record{TORRENT, "ab", TAG, "é!", REMOVE, 3, key};
  const auto packed = pack_operation(record);
  const std::string expected = std::string("\0\0\0\0\0\0\0\x66", 8) + std::string("\0\x02" "ab", 4) +
                               std::string("\0\0\0\0\0\0\0\x65", 8) + std::string("\0\x03" "\xc3\xa9!", 5) +
                               std::string("\0\0\0\0\0\0\0\x02", 8) + std::string("\0\0\0\0\0\0\0\x03", 8) + key;
  EXPECT_EQ(packed, expected);
  EXPECT_EQ(unpack_operation(packed), record);
  EXPECT_THROW(unpack_operation(packed + "x"), vorn::PackError);
  EXPECT_THROW(unpack_operation(packed.substr(0, packed.size() - 1)), vorn::PackError);
  EXPECT_EQ(record.to_string(), "(ab 101 é!), o:2, c:3))");
}

TEST(KnowledgeCommunity, AnExhaustedPeerIsRefused) {
  OperationsRequests requests;
  EXPECT_THROW(requests.validate_peer("peer"), PeerValidationError);
  requests.register_peer("peer", 2);
  EXPECT_NO_THROW(requests.validate_peer("peer"));
  EXPECT_NO_THROW(requests.validate_peer("peer"));
  EXPECT_THROW(requests.validate_peer("peer"), PeerValidationError);
  requests.register_peer("other", 1);
  requests.clear_requests();
  EXPECT_THROW(requests.validate_peer("other"), PeerValidationError);
}

}  // namespace
