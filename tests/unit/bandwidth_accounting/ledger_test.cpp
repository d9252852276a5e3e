// Bandwidth transactions and the ledger file: signing rules, the latest transaction per pair,
// balances, the balance history, and a replacement that fails halfway.
#include <gtest/gtest.h>

#include "bandwidth_nodes.hpp"
#include "core/components/bandwidth_accounting/db/database.hpp"
#include "core/utilities/db/corvane_database.hpp"
#include "support/test_support.hpp"

namespace {

using namespace corvane::bandwidth;
using bandwidth_test::signed_transaction;
using bandwidth_test::unsigned_transaction;

// Each test gets new keys and a ledger file in its own temporary directory. The ledger is created
// with `me`'s public key, which decides what counts as its own transactions, balance and history.
class LedgerTest : public ::testing::Test {
 protected:
  vorn::PrivateKey me = vorn::PrivateKey::generate();
  vorn::PrivateKey peer = vorn::PrivateKey::generate();
  testing_support::TemporaryDirectory dir;
  BandwidthDatabase ledger{dir / "bandwidth.db", me.pub().key_to_bin()};
};

TEST(BandwidthTransaction, EncodesTo300BytesAndFollowsItsSigningRules) {
  const auto a = vorn::PrivateKey::generate();
  const auto b = vorn::PrivateKey::generate();
  // The base transaction is signed by A only. Each case changes a copy of it, so the cases cannot
  // affect one another.
  auto transaction = signed_transaction(a, b, 1, 5000, false);
  EXPECT_EQ(transaction.pack().size(), 300u);
  EXPECT_EQ(BandwidthTransactionData::ENCODED_SIZE, 300u);
  EXPECT_EQ(EMPTY_SIGNATURE, std::string(64, '0'));
  // The wire form decodes back to the same transaction.
  EXPECT_EQ(vorn::unpack_payload<BandwidthTransactionData>(transaction.pack().substr(0, 296)), transaction);

  struct Case {
    const char* name;
    std::function<void(BandwidthTransactionData&)> change;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"signed_by_a_only", [](auto&) {}, true},
      {"countersigned", [&](auto& t) { t.sign(b, false); }, true},
      {"no_signature_a", [](auto& t) { t.signature_a = EMPTY_SIGNATURE; }, false},
      {"amount_changed_after_countersigning", [&](auto& t) { t.sign(b, false); t.amount += 1; }, false},
      {"countersigned_by_someone_else", [&](auto& t) { t.sign(vorn::PrivateKey::generate(), false); }, false},
      {"sequence_number_zero", [&](auto& t) { t.sequence_number = 0; t.sign(a, true); }, false},
      {"amount_beyond_the_ledger", [&](auto& t) { t.amount = MAX_AMOUNT + 1; t.sign(a, true); }, false},
      {"key_that_does_not_parse", [&](auto& t) { t.public_key_b = std::string(74, 'x'); t.sign(a, true); }, false},
  };
  for (const auto& c : cases) {
    auto changed = transaction;
    c.change(changed);
    EXPECT_EQ(changed.is_valid(), c.valid) << c.name;
  }
}

TEST(BandwidthTransaction, AmountArithmeticHoldsAtTheLedgersLimit) {
  // Sums and products saturate at MAX_AMOUNT instead of wrapping. For example, MAX_AMOUNT / 2
  // times 5 exceeds the limit and comes back as MAX_AMOUNT.
  EXPECT_EQ(add_clamped(5000, 3000), 8000u);
  EXPECT_EQ(add_clamped(MAX_AMOUNT - 1, 5), MAX_AMOUNT);
  EXPECT_EQ(multiply_clamped(1000, 5), 5000u);
  EXPECT_EQ(multiply_clamped(MAX_AMOUNT / 2, 5), MAX_AMOUNT);
  EXPECT_EQ(multiply_clamped(0, 5), 0u);
}

TEST_F(LedgerTest, KeepsOnlyTheLatestTransactionOfAPair) {
  ledger.insert(signed_transaction(me, peer, 1, 5000));
  // The second insert replaces the first for the ordered pair (me, peer). The reversed pair (peer,
  // me) is a separate key and has no record.
  ledger.insert(signed_transaction(me, peer, 2, 8000));
  const auto latest = ledger.get_latest_transaction(me.pub().key_to_bin(), peer.pub().key_to_bin());
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->sequence_number, 2u);
  EXPECT_EQ(latest->amount, 8000u);
  EXPECT_TRUE(latest->is_valid());
  EXPECT_EQ(ledger.count_transactions(), 1);
  EXPECT_FALSE(ledger.get_latest_transaction(peer.pub().key_to_bin(), me.pub().key_to_bin()));
}

TEST_F(LedgerTest, BalancesAndCountsFollowTheStoredTransactions) {
  const auto other = vorn::PrivateKey::generate();
  ledger.insert(signed_transaction(me, peer, 1, 8000));
  ledger.insert(signed_transaction(peer, me, 1, 3000));
  ledger.insert(signed_transaction(other, me, 4, 1000));
  const auto& my_key = me.pub().key_to_bin();
  // As side A, `me` took 8000. As side B it gave 3000 to `peer` and 1000 to `other`, so 4000 given
  // and a balance of 4000 - 8000 = -4000. `peer` gave 8000 and took 3000, so its balance is 5000.
  EXPECT_EQ(ledger.get_total_taken(my_key), 8000);
  EXPECT_EQ(ledger.get_total_given(my_key), 4000);
  EXPECT_EQ(ledger.get_my_balance(), -4000);
  EXPECT_EQ(ledger.get_balance(peer.pub().key_to_bin()), 5000);
  // `me` is side A with one peer and side B with two; `peer` appears in two of the three stored
  // transactions.
  EXPECT_EQ(ledger.get_num_peers_helped(my_key), 1);
  EXPECT_EQ(ledger.get_num_peers_helped_by(my_key), 2);
  EXPECT_EQ(ledger.get_my_latest_transactions().size(), 3u);
  EXPECT_EQ(ledger.get_latest_transactions(peer.pub().key_to_bin()).size(), 2u);
  // A key with no transactions has a balance of 0 rather than an error.
  EXPECT_EQ(ledger.get_balance(vorn::PrivateKey::generate().pub().key_to_bin()), 0);
}

TEST_F(LedgerTest, TotalsOfHugeGossipedAmountsHoldAtTheTop) {
  // Anyone can sign transactions between keys of their own: sums must not overflow.
  const auto& key = peer.pub().key_to_bin();
  // Three different A keys each send MAX_AMOUNT to the same key. Their true sum, 3 × MAX_AMOUNT,
  // is clamped to MAX_AMOUNT in both the total and the balance.
  for (int i = 0; i < 3; ++i) ledger.insert(unsigned_transaction(std::string(74, 'a' + i), key, 1, MAX_AMOUNT));
  EXPECT_EQ(ledger.get_total_given(key), static_cast<std::int64_t>(MAX_AMOUNT));
  EXPECT_EQ(ledger.get_balance(key), static_cast<std::int64_t>(MAX_AMOUNT));
}

TEST_F(LedgerTest, TheHistoryKeepsTheLatestHundredOwnBalances) {
  // A history entry is added only when the ledger owner is a party to the transaction.
  ledger.insert(signed_transaction(peer, vorn::PrivateKey::generate(), 1, 10));  // not ours: no entry
  EXPECT_TRUE(ledger.get_history().empty());
  // `me` is side B at each step, so each insert records a balance equal to i, from 1 up to 101.
  for (std::uint32_t i = 1; i <= 101; ++i) ledger.insert(unsigned_transaction(peer.pub().key_to_bin(), me.pub().key_to_bin(), i, i));
  const auto history = ledger.get_history();
  ASSERT_EQ(history.size(), 100u);
  // The first entry (balance 1) went; the latest says 101.
  EXPECT_EQ(history.front().balance, 2);
  EXPECT_EQ(history.back().balance, 101);
  for (std::size_t i = 1; i < history.size(); ++i) EXPECT_LE(history[i - 1].timestamp, history[i].timestamp);
}

TEST_F(LedgerTest, AFailedReplacementKeepsThePreviousTransaction) {
  ledger.insert(signed_transaction(me, peer, 1, 5000));
  // A fixture trigger makes the insert after the delete fail.
  ledger.database().connection().execute(
      "CREATE TRIGGER refuse_amount BEFORE INSERT ON BandwidthTransaction WHEN NEW.amount = 666 "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The test expects the whole replacement to roll back: the earlier record with 5000 survives,
  // and no second history entry is added.
  EXPECT_THROW(ledger.insert(signed_transaction(me, peer, 2, 666)), corvane::db::DatabaseError);
  const auto latest = ledger.get_latest_transaction(me.pub().key_to_bin(), peer.pub().key_to_bin());
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->amount, 5000u);
  EXPECT_EQ(ledger.get_history().size(), 1u);
}

TEST_F(LedgerTest, DataCollectionModeKeepsEveryTransactionOnce) {
  // With store_all_transactions, every distinct transaction is kept, not only the latest of each
  // pair. Inserting the same transaction twice still stores it once, and get_latest_transaction
  // still picks the higher sequence.
  BandwidthDatabase collector(dir / "collect.db", me.pub().key_to_bin(), {.store_all_transactions = true});
  const auto first = signed_transaction(me, peer, 1, 5000);
  collector.insert(first);
  collector.insert(first);
  collector.insert(signed_transaction(me, peer, 2, 8000));
  EXPECT_EQ(collector.count_transactions(), 2);
  EXPECT_TRUE(collector.has_transaction(first));
  EXPECT_EQ(collector.get_latest_transaction(me.pub().key_to_bin(), peer.pub().key_to_bin())->amount, 8000u);
}

TEST_F(LedgerTest, ANewFileRecordsItsVersionAndReopensWithItsData) {
  ledger.insert(signed_transaction(me, peer, 1, 5000));
  // The ledger is closed first, so the version is read straight from the file. A second
  // BandwidthDatabase on the same path must then see the earlier insert.
  ledger.shutdown();
  EXPECT_EQ(corvane::db::get_db_version(dir / "bandwidth.db", 0), 9);
  BandwidthDatabase reopened(dir / "bandwidth.db", me.pub().key_to_bin());
  EXPECT_EQ(reopened.get_total_taken(me.pub().key_to_bin()), 5000);
}

}  // namespace
