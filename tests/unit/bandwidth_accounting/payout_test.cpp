// Direct payouts on live nodes over 127.0.0.1: the payer finds the uploader through the DHT
// by its member ID and pays what the engine reported, once; lookups that answer with another
// key, and missing lookups, pay nothing and keep the counts.
#include <gtest/gtest.h>

#include "bandwidth_nodes.hpp"
#include "core/components/payout/payout_manager.hpp"
#include "vorn/discovery/dht_community.hpp"

namespace {

using namespace std::chrono_literals;
using bandwidth_test::LedgerNode;
using corvane::PayoutManager;
using testing_support::run_to_completion;
using testing_support::run_until;

// Runs one payout of `manager` to its end.
vorn::PeerPtr pay(boost::asio::io_context& loop, PayoutManager& manager, const std::string& peer_id) {
  vorn::PeerPtr paid;
  // The lambda captures nothing and takes its inputs as parameters, so the coroutine frame holds
  // its own copy of the ID. Only the manager and the result slot are references. run_to_completion
  // drives the loop until the coroutine ends, with a limit of 60 seconds.
  run_to_completion(loop, [](PayoutManager& manager, std::string id, vorn::PeerPtr& out) -> common::awaitable<void> {
    auto payout = manager.do_payout(id);
    out = co_await std::move(payout);
  }(manager, peer_id, paid), 60s);
  return paid;
}

// A LedgerNode built with query_interval 0, plus its own DHT discovery community. The payer's
// manager uses that community to look up a peer by member ID.
struct DhtLedgerNode : LedgerNode {
  DhtLedgerNode(boost::asio::io_context& loop, const std::filesystem::path& directory)
      : LedgerNode(loop, directory, {.query_interval = 0}),
        dht(std::make_shared<vorn::DHTDiscoveryCommunity>(settings(loop, 60))) {}
  std::shared_ptr<vorn::DHTDiscoveryCommunity> dht;
};

class PayoutTest : public ::testing::Test {
 protected:
  PayoutTest() {
    // Each node's DHT is introduced to the other in both directions. EXPECT rather than ASSERT
    // reports a failed introduction but still builds the fixture.
    EXPECT_TRUE(bandwidth_test::introduce(loop, *payer.dht, payer, payee));
    EXPECT_TRUE(bandwidth_test::introduce(loop, *payee.dht, payee, payer));
  }
  // The manager is shut down first, while both communities it relies on are still loaded. Each
  // node's ledger and DHT communities are unloaded after it.
  ~PayoutTest() override {
    run_to_completion(loop, manager.shutdown());
    for (auto* node : {&payer, &payee}) {
      run_to_completion(loop, node->community->unload());
      run_to_completion(loop, node->dht->unload());
    }
    // A predicate that never holds just runs the loop for 50 ms, so work queued by the unloads
    // ends before the members are destroyed.
    run_until(loop, [] { return false; }, 50ms);
  }

  std::uint64_t paid_to_payee() {
    // Reads the payee's own ledger for the latest payer-to-payee record. Its amount is the total
    // paid so far, and 0 stands for no record at all.
    const auto latest = payee.ledger.get_latest_transaction(payer.peer->public_key_bin(), payee.peer->public_key_bin());
    return latest ? latest->amount : 0;
  }

  // Members are destroyed in reverse order of declaration: the manager goes first, then both
  // nodes, then the directory, and the loop goes last.
  boost::asio::io_context loop;
  testing_support::TemporaryDirectory dir;
  DhtLedgerNode payer{loop, dir.path()};
  DhtLedgerNode payee{loop, dir.path()};
  // The manager finds peers only through the payer's DHT connect_peer, which takes the member ID
  // by value.
  PayoutManager manager{loop.get_executor(), *payer.community, [this](std::string id) {
                          return payer.dht->connect_peer(std::move(id));
                        }};
};

TEST_F(PayoutTest, TheLatestCountPerTorrentIsPaidOnceToThePeerWithThatMemberId) {
  const auto& id = payee.peer->mid();
  // For torrent 'a', 300 replaces 100, and 'b' adds 200. One payout is therefore 300 + 200 = 500.
  manager.update_peer(id, std::string(20, 'a'), 100);
  manager.update_peer(id, std::string(20, 'a'), 300);  // a running total: replaces
  manager.update_peer(id, std::string(20, 'b'), 200);
  const auto paid = pay(loop, manager, id);
  ASSERT_TRUE(paid);
  EXPECT_EQ(paid->mid(), id);
  EXPECT_EQ(paid_to_payee(), 500u);
  // A successful payout empties the counts, so a second payout finds nothing and the stored total
  // stays 500.
  EXPECT_TRUE(manager.tribute().empty());
  // Nothing left to pay.
  EXPECT_EQ(pay(loop, manager, id), nullptr);
  EXPECT_EQ(paid_to_payee(), 500u);
}

TEST_F(PayoutTest, DisconnectsStartOnePayoutAtATime) {
  const auto& id = payee.peer->mid();
  manager.update_peer(id, std::string(20, 'a'), 4000);
  manager.on_peer_disconnected(id);
  manager.on_peer_disconnected(id);  // the same peer leaving a second torrent
  manager.on_peer_disconnected(std::string(20, 'z'));  // never reported: nothing
  // Three disconnects have been reported. The 'z' ID has no counts, and the repeated ID has only
  // one entry to pay.
  ASSERT_TRUE(run_until(loop, [&] { return manager.tribute().empty(); }, 20s));
  // An extra 300 ms lets a second, duplicate payout show up before the ledger is read.
  run_until(loop, [] { return false; }, 300ms);
  const auto latest = payee.ledger.get_latest_transaction(payer.peer->public_key_bin(), payee.peer->public_key_bin());
  ASSERT_TRUE(latest);
  // Sequence number 1 shows that exactly one transaction exists. Its second signature is present
  // as well.
  EXPECT_EQ(latest->sequence_number, 1u);
  EXPECT_EQ(latest->amount, 4000u);
  EXPECT_TRUE(latest->has_signature_b());
}

TEST_F(PayoutTest, ALookupAnsweringWithAnotherKeyPaysNobodyAndKeepsTheCounts) {
  // Whoever answers, the payee's key does not hash to the ID being paid.
  PayoutManager misled(loop.get_executor(), *payer.community,
                       [this](std::string) -> common::awaitable<std::vector<vorn::PeerPtr>> {
                         co_return std::vector<vorn::PeerPtr>{vorn_test::remote_view(payee)};
                       });
  // The SHA-1 of an unrelated string is used as the member ID. The only peer the lookup returns
  // has a key that does not hash to it.
  const auto unknown = vorn::sha1("someone else");
  misled.update_peer(unknown, std::string(20, 'a'), 700);
  EXPECT_EQ(pay(loop, misled, unknown), nullptr);
  // 200 ms gives any stray transfer time to land before both ledgers are checked.
  run_until(loop, [] { return false; }, 200ms);
  EXPECT_EQ(paid_to_payee(), 0u);
  EXPECT_FALSE(payer.ledger.get_latest_transaction(payer.peer->public_key_bin(), payee.peer->public_key_bin()));
  // The count stays under the same ID and torrent, at its full 700.
  EXPECT_EQ(misled.tribute().at(unknown).at(std::string(20, 'a')), 700);
  run_to_completion(loop, misled.shutdown());
}

TEST_F(PayoutTest, WithoutTheDhtThePayoutFailsAndTheCountsStay) {
  // An empty lookup function leaves the manager no way to find the peer. The payout returns
  // nullptr and the single torrent count stays.
  PayoutManager without_dht(loop.get_executor(), *payer.community, {});
  const auto& id = payee.peer->mid();
  without_dht.update_peer(id, std::string(20, 'a'), 900);
  EXPECT_EQ(pay(loop, without_dht, id), nullptr);
  EXPECT_EQ(without_dht.tribute().at(id).size(), 1u);
  EXPECT_EQ(paid_to_payee(), 0u);
  run_to_completion(loop, without_dht.shutdown());
}

}  // namespace
