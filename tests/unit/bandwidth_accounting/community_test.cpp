// The bandwidth accounting community on live nodes over 127.0.0.1: payouts countersigned into
// both ledgers, answers to stale transactions, gossip rules and the query's limits.
#include <gtest/gtest.h>

#include "bandwidth_nodes.hpp"
#include "vorn/tasks/future.hpp"

namespace {

using namespace std::chrono_literals;
using namespace corvane::bandwidth;
using bandwidth_test::LedgerNode;
using bandwidth_test::signed_transaction;
using testing_support::run_to_completion;
using testing_support::run_until;

// Records the datagrams of one message number that an endpoint receives.
struct Capture : vorn::EndpointListener {
  // `prefix` is the community's message prefix; only datagrams carrying it, followed by the
  // MSG_TRANSACTION message number, are decoded.
  explicit Capture(std::string prefix) : prefix(std::move(prefix)) {}
  void on_packet(const vorn::Address&, std::string_view data) override {
    // The size check keeps `data[prefix.size()]` in range; datagrams of other communities, or with
    // nothing after the prefix, are ignored.
    if (data.substr(0, prefix.size()) != prefix || data.size() <= prefix.size()) return;
    if (static_cast<std::uint8_t>(data[prefix.size()]) != MSG_TRANSACTION) return;
    // Decoding starts one byte past the prefix, skipping the message number.
    transactions.push_back(vorn::unpack_payload<BandwidthTransactionPayload>(data.substr(prefix.size() + 1)));
  }
  std::string prefix;
  std::vector<BandwidthTransactionPayload> transactions;
};

// The nodes' ledger files all go in the same temporary directory. Members are destroyed in reverse
// order, so the nodes go before `dir` and `loop`.
class BandwidthCommunityTest : public ::testing::Test {
 protected:
  // Every community that is still loaded is unloaded on the loop first. The final 50 ms run lets
  // pending packets and handlers finish before the nodes are destroyed.
  ~BandwidthCommunityTest() override {
    for (auto& node : nodes)
      if (!node->community->is_unloaded()) run_to_completion(loop, node->community->unload());
    run_until(loop, [] { return false; }, 50ms);
  }

  LedgerNode& add(BandwidthAccountingCommunity::Options options = {.query_interval = 0}) {
    // Nodes are held by unique_ptr, so the reference returned stays valid as `nodes` grows.
    nodes.push_back(std::make_unique<LedgerNode>(loop, dir.path(), options));
    return *nodes.back();
  }

  // Pays `to` from `from` and waits for the countersigned answer.
  BandwidthTransactionData payout(LedgerNode& from, LedgerNode& to, std::uint64_t amount) {
    BandwidthTransactionData result;
    // The coroutine gets its inputs as parameters rather than captures, so they are stored in the
    // coroutine frame and not in the temporary lambda. The result is written through `out`, and a
    // failed or cancelled payout surfaces as an exception from run_to_completion.
    run_to_completion(loop, [](LedgerNode& from, vorn::PeerPtr to, std::uint64_t amount,
                               BandwidthTransactionData& out) -> common::awaitable<void> {
      auto pending = from.community->do_payout(to, amount);
      out = co_await std::move(pending);
    }(from, vorn_test::remote_view(to), amount, result));
    return result;
  }

  boost::asio::io_context loop;
  testing_support::TemporaryDirectory dir;
  std::vector<std::unique_ptr<LedgerNode>> nodes;
};

TEST_F(BandwidthCommunityTest, APayoutIsCountersignedAndStoredOnceInEachLedger) {
  auto& payer = add();
  auto& payee = add();
  // The amount is the pair's running total, not the increment: 5000 at sequence 1, then 5000 +
  // 3000 = 8000 at sequence 2.
  const auto first = payout(payer, payee, 5000);
  EXPECT_TRUE(first.is_valid());
  EXPECT_TRUE(first.has_signature_b());
  EXPECT_EQ(first.sequence_number, 1u);
  EXPECT_EQ(first.amount, 5000u);
  const auto second = payout(payer, payee, 3000);
  EXPECT_EQ(second.sequence_number, 2u);
  EXPECT_EQ(second.amount, 8000u);

  for (auto* node : {&payer, &payee}) {
    // Each ledger keeps only the latest record of the pair, so both hold exactly one transaction,
    // equal to the second answer.
    EXPECT_EQ(node->ledger.count_transactions(), 1);
    const auto stored = node->ledger.get_latest_transaction(payer.peer->public_key_bin(), payee.peer->public_key_bin());
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, second);
  }
  // The payer, as side A, counts the whole 8000 as taken and ends at a balance of -8000, while the
  // payee counts it as given.
  const auto statistics = payer.community->get_statistics();
  EXPECT_EQ(statistics["id"], vorn::to_hex(payer.peer->public_key_bin()));
  EXPECT_EQ(statistics["total_taken"], 8000);
  EXPECT_EQ(statistics["total_given"], 0);
  EXPECT_EQ(statistics["num_peers_helped"], 1);
  EXPECT_EQ(payee.community->get_statistics()["num_peers_helped_by"], 1);
  EXPECT_EQ(payee.community->get_statistics()["total_given"], 8000);
  EXPECT_EQ(payer.ledger.get_history().back().balance, -8000);
}

TEST_F(BandwidthCommunityTest, AStaleTransactionIsAnsweredWithTheStoredOneWhichThePayerAdopts) {
  auto& payer = add();
  auto& payee = add();
  // The payee holds a later record of the pair than the payer (who lost its own).
  const auto known = signed_transaction(payer.key(), payee.key(), 7, 9000);
  payee.ledger.insert(known);

  // The payer starts a new pair at sequence 1 with 4000, which is older than the payee's sequence
  // 7, so the payee replies with its stored record instead of countersigning.
  const auto answer = payout(payer, payee, 4000);
  EXPECT_EQ(answer, known);
  // The payee stored nothing new; the payer took over the countersigned record, so its next
  // payout continues from it.
  EXPECT_EQ(*payee.ledger.get_latest_transaction(payer.peer->public_key_bin(), payee.peer->public_key_bin()), known);
  EXPECT_EQ(*payer.ledger.get_latest_transaction(payer.peer->public_key_bin(), payee.peer->public_key_bin()), known);
  const auto next = payout(payer, payee, 1000);
  // The next payout continues from the adopted record: sequence 7 + 1 = 8 and amount 9000 + 1000 =
  // 10000.
  EXPECT_EQ(next.sequence_number, 8u);
  EXPECT_EQ(next.amount, 10000u);
}

TEST_F(BandwidthCommunityTest, AnUnansweredPayoutFailsWhenItsWaitEnds) {
  // The short sign_timeout makes the wait for a countersignature end quickly. The unloaded node
  // never answers, so the payout ends with FutureCancelled.
  auto& payer = add({.query_interval = 0, .sign_timeout = 0.3});
  auto& silent = add();
  run_to_completion(loop, silent.community->unload());
  EXPECT_THROW(payout(payer, silent, 100), vorn::FutureCancelled);
  // What was sent stays in the payer's ledger, signed by the payer alone.
  const auto stored = payer.ledger.get_latest_transaction(payer.peer->public_key_bin(), silent.peer->public_key_bin());
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->has_signature_b());
}

TEST_F(BandwidthCommunityTest, GossipStoresOnlyNewerCountersignedTransactionsOfOthers) {
  auto& observer = add();
  auto& sender = add();
  const auto a = vorn::PrivateKey::generate();
  const auto b = vorn::PrivateKey::generate();
  const auto pair = [&] { return observer.ledger.get_latest_transaction(a.pub().key_to_bin(), b.pub().key_to_bin()); };

  // The cases share one pair and run in order, so each expected amount follows from the earlier
  // ones. Sequence 3 stores 3000 and sequence 4 replaces it with 4000; every later case must leave
  // 4000.
  struct Case {
    const char* name;
    BandwidthTransactionData transaction;
    std::optional<std::uint64_t> amount_after;
  };
  auto forged = signed_transaction(a, b, 9, 99999);
  // Changing the amount after signing makes the signed content differ from the stored fields.
  forged.amount = 1;  // no longer what was signed
  const std::vector<Case> cases = {
      {"first_countersigned", signed_transaction(a, b, 3, 3000), 3000},
      {"newer_replaces", signed_transaction(a, b, 4, 4000), 4000},
      {"older_sequence_ignored", signed_transaction(a, b, 2, 9000), 4000},
      {"same_sequence_ignored", signed_transaction(a, b, 4, 9000), 4000},
      {"signed_by_a_only_ignored", signed_transaction(a, b, 5, 5000, false), 4000},
      {"bad_signature_ignored", forged, 4000},
  };
  for (const auto& c : cases) {
    sender.community->send_transaction(c.transaction, observer.address(), 0);
    // A marker transaction between two fresh keys shows when the case was handled.
    const auto x = vorn::PrivateKey::generate();
    const auto y = vorn::PrivateKey::generate();
    sender.community->send_transaction(signed_transaction(x, y, 1, 1), observer.address(), 0);
    ASSERT_TRUE(run_until(loop, [&] {
      return observer.ledger.get_latest_transaction(x.pub().key_to_bin(), y.pub().key_to_bin()).has_value();
    }, 5s)) << c.name;
    // The pair is always present here, because the first case stores it and no case removes it.
    ASSERT_TRUE(pair()) << c.name;
    EXPECT_EQ(pair()->amount, *c.amount_after) << c.name;
  }
}

// The responder holds 12 transactions in which it is side B, plus one between two strangers. A
// reply must go only to a peer it has verified, carry at most 10 of its own transactions, and not
// be repeated within the 30 query_interval.
TEST_F(BandwidthCommunityTest, QueriesAreAnsweredForKnownPeersOnlyOncePerIntervalWithTenTransactions) {
  auto& responder = add({.query_interval = 30});
  auto& asker = add({.query_interval = 30});
  auto& stranger = add({.query_interval = 30});
  for (int i = 0; i < 12; ++i) {
    const auto other = vorn::PrivateKey::generate();
    // A new payer each time gives 12 distinct pairs, with amounts 100 to 111.
    responder.ledger.insert(signed_transaction(other, responder.key(), 1, 100 + i));
  }
  // A third party's transaction is not the responder's own and is never sent.
  responder.ledger.insert(signed_transaction(vorn::PrivateKey::generate(), vorn::PrivateKey::generate(), 1, 5));

  Capture asker_capture(responder.community->prefix());
  Capture stranger_capture(responder.community->prefix());
  asker.endpoint.add_listener(&asker_capture);
  stranger.endpoint.add_listener(&stranger_capture);
  // Only the asker is introduced, so the stranger stays unknown to the responder and its query
  // must go unanswered.
  ASSERT_TRUE(bandwidth_test::introduce(loop, *responder.community, responder, asker));

  // The query is packed by the responder's own community, so it carries the prefix the responder
  // accepts.
  const auto query = responder.community->ezr_pack(BandwidthTransactionQueryPayload{}, false);
  stranger.community->send_packet(responder.address(), query);
  asker.community->send_packet(responder.address(), query);
  ASSERT_TRUE(run_until(loop, [&] { return asker_capture.transactions.size() >= 10; }, 5s));
  asker.community->send_packet(responder.address(), query);
  // A second answer within the interval would have time to arrive during this wait, so the exact
  // count of 10 below shows the repeated query was ignored.
  run_until(loop, [] { return false; }, 300ms);

  EXPECT_EQ(asker_capture.transactions.size(), 10u);
  EXPECT_TRUE(stranger_capture.transactions.empty());
  for (const auto& payload : asker_capture.transactions) {
    EXPECT_EQ(payload.request_id, 0u);
    EXPECT_EQ(payload.transaction.public_key_b, responder.peer->public_key_bin());
  }
  // The asker stored what it was sent: gossip of others' countersigned transactions.
  EXPECT_TRUE(run_until(loop, [&] { return asker.ledger.count_transactions() == 10; }, 5s));
  // The captures are local to the test, while the endpoints live until the fixture is destroyed,
  // so the listeners are removed here.
  asker.endpoint.remove_listener(&asker_capture);
  stranger.endpoint.remove_listener(&stranger_capture);
}

}  // namespace
