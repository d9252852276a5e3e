// Ledger nodes for tests: each has its own UDP endpoint on 127.0.0.1, registry, key, ledger
// file and bandwidth accounting community; and helpers that make signed transactions.
#pragma once

#include <memory>

#include <boost/asio/io_context.hpp>

#include "core/components/bandwidth_accounting/community/bandwidth_accounting_community.hpp"
#include "core/components/bandwidth_accounting/db/database.hpp"
#include "support/test_support.hpp"
#include "unit/vorn/test_nodes.hpp"

namespace bandwidth_test {

using corvane::bandwidth::BandwidthAccountingCommunity;
using corvane::bandwidth::BandwidthDatabase;
using corvane::bandwidth::BandwidthTransactionData;

// A transaction of `a` towards `b`, signed by A and, when asked, countersigned by B.
inline BandwidthTransactionData signed_transaction(const vorn::PrivateKey& a, const vorn::PrivateKey& b,
                                                   std::uint32_t sequence_number, std::uint64_t amount,
                                                   bool countersigned = true) {
  BandwidthTransactionData transaction;
  transaction.sequence_number = sequence_number;
  transaction.public_key_a = a.pub().key_to_bin();
  transaction.public_key_b = b.pub().key_to_bin();
  transaction.amount = amount;
  transaction.timestamp = corvane::bandwidth::now_milliseconds();
  transaction.sign(a, true);
  if (countersigned) transaction.sign(b, false);
  return transaction;
}

// A transaction with any keys and no valid signatures: the ledger stores what it is given,
// which is all some tests need.
inline BandwidthTransactionData unsigned_transaction(std::string a, std::string b, std::uint32_t sequence_number,
                                                     std::uint64_t amount) {
  BandwidthTransactionData transaction;
  transaction.sequence_number = sequence_number;
  transaction.public_key_a = std::move(a);
  transaction.public_key_b = std::move(b);
  transaction.amount = amount;
  transaction.timestamp = 1;
  return transaction;
}

struct LedgerNode : vorn_test::Node {
  LedgerNode(boost::asio::io_context& loop, const std::filesystem::path& directory,
             BandwidthAccountingCommunity::Options options = {})
      : Node(loop),
        ledger(directory / (vorn::to_hex(peer->mid()) + ".db"), peer->public_key_bin()),
        community(std::make_shared<BandwidthAccountingCommunity>(settings(loop), ledger, options)) {}

  const vorn::PrivateKey& key() const { return *peer->private_key(); }

  BandwidthDatabase ledger;
  std::shared_ptr<BandwidthAccountingCommunity> community;
};

// `from` learns `to` as a verified peer of `community`'s overlay.
inline bool introduce(boost::asio::io_context& loop, vorn::Community& community, vorn_test::Node& from,
                      const vorn_test::Node& to) {
  return testing_support::run_until(loop, [&] {
    auto known = from.network->get_verified_by_public_key_bin(to.peer->public_key_bin());
    if (known && from.network->get_services_for_peer(known).count(community.community_id())) return true;
    const auto pending = community.pending_introductions();
    if (std::find(pending.begin(), pending.end(), to.address()) == pending.end()) community.walk_to(to.address());
    return false;
  }, std::chrono::seconds(10));
}

}  // namespace bandwidth_test
