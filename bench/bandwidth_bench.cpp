// The bandwidth ledger: countersigned payouts between two ledger nodes over 127.0.0.1 (each
// with its own key, UDP socket, SQLite ledger file and bandwidth community, as in a core),
// one at a time and 50 in flight; and the trust graph composed and laid out from a ledger of
// 2,500 pairs.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>

#include <boost/asio/io_context.hpp>

#include "common/async.hpp"
#include "core/components/bandwidth_accounting/community/bandwidth_accounting_community.hpp"
#include "core/components/bandwidth_accounting/db/database.hpp"
#include "core/components/bandwidth_accounting/trust_calculation/trust_graph.hpp"
#include "bench_nodes.hpp"

namespace {

using namespace std::chrono_literals;
using namespace corvane::bandwidth;
namespace fs = std::filesystem;

fs::path scratch_dir(const std::string& name) {
  auto dir = fs::temp_directory_path() / ("corvane-bandwidth-bench-" + name + "-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  return dir;
}

// What one core brings to a payout: key, UDP socket, ledger file, bandwidth community.
struct LedgerNode : bench::Node {
  LedgerNode(boost::asio::io_context& loop, const fs::path& dir)
      : Node(loop),
        ledger(std::make_unique<BandwidthDatabase>(dir / (vorn::to_hex(peer->mid()) + ".db"), peer->public_key_bin())),
        community(std::make_shared<BandwidthAccountingCommunity>(settings(loop), *ledger,
                                                                 BandwidthAccountingCommunity::Options{.query_interval = 0})) {}

  std::unique_ptr<BandwidthDatabase> ledger;
  std::shared_ptr<BandwidthAccountingCommunity> community;
};

// Payouts from one node to the other, `in_flight` at a time, each waited for until it comes
// back countersigned and both ledgers hold it.
void countersigned_payouts(benchmark::State& state) {
  const auto in_flight = static_cast<int>(state.range(0));
  boost::asio::io_context loop;
  const auto dir = scratch_dir("payouts");
  {
    LedgerNode payer(loop, dir);
    LedgerNode payee(loop, dir);
    const auto payee_view = std::make_shared<vorn::Peer>(payee.peer->public_key(), payee.endpoint.get_address());
    std::int64_t done = 0;
    for (auto _ : state) {
      int answered = 0;
      for (int i = 0; i < in_flight; ++i) {
        common::spawn_detached(loop.get_executor(), [](LedgerNode& payer, vorn::PeerPtr to, int& answered)
                                                        -> common::awaitable<void> {
          auto payout = payer.community->do_payout(to, 1000);
          co_await std::move(payout);
          ++answered;
        }(payer, payee_view, answered), "payout");
      }
      bench::run_until(loop, [&] { return answered == in_flight; }, 60s);
      done += in_flight;
    }
    state.SetItemsProcessed(done);
    state.counters["transactions_per_s"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
    bench::unload(loop, *payer.community);
    bench::unload(loop, *payee.community);
  }
  fs::remove_all(dir);
}
BENCHMARK(countersigned_payouts)->Arg(1)->Arg(50)->UseRealTime()->Unit(benchmark::kMicrosecond);

std::string fake_key(int index) {
  std::string bin = "LibNaCLPK:" + std::string(64, '\0');
  for (int i = 0; i < 4; ++i) bin[10 + i] = static_cast<char>((index >> (8 * i)) & 0xff);
  return bin;
}

BandwidthTransactionData pair(const std::string& a, const std::string& b, std::uint64_t amount) {
  BandwidthTransactionData transaction;
  transaction.sequence_number = 1;
  transaction.public_key_a = a;
  transaction.public_key_b = b;
  transaction.amount = amount;
  transaction.timestamp = now_milliseconds();
  return transaction;
}

// A ledger of 2,500 pairs around the root: 100 counterparties, each with 24 pairs among a
// pool of 300 further peers (401 nodes, within the graph's limit of 500). Composed from the
// ledger and laid out, as GET /trustview?refresh=1 does.
void trust_graph_from_2500_pairs(benchmark::State& state) {
  const auto dir = scratch_dir("graph");
  {
    const auto root = fake_key(0);
    BandwidthDatabase ledger(dir / "bandwidth.db", root);
    std::mt19937 random(7);
    {
      corvane::db::Transaction batch(ledger.database(), corvane::db::TransactionMode::Write);
      for (int i = 1; i <= 100; ++i) {
        ledger.insert(i % 2 ? pair(root, fake_key(i), random() % 100000) : pair(fake_key(i), root, random() % 100000));
        for (int j = 0; j < 24; ++j) {
          const auto other = fake_key(101 + static_cast<int>((i * 24 + j) % 300));
          ledger.insert(pair(fake_key(i), other, random() % 100000));
        }
      }
      batch.commit();
    }
    if (ledger.count_transactions() != 2500) throw std::runtime_error("the ledger should hold 2,500 pairs");
    std::size_t nodes = 0;
    std::size_t edges = 0;
    for (auto _ : state) {
      TrustGraph graph(root, ledger);
      graph.compose_graph_data();
      const auto data = graph.compute_node_graph();
      nodes = data["node"].size();
      edges = data["edge"].size();
      benchmark::DoNotOptimize(data);
    }
    state.counters["nodes"] = static_cast<double>(nodes);
    state.counters["edges"] = static_cast<double>(edges);
  }
  fs::remove_all(dir);
}
BENCHMARK(trust_graph_from_2500_pairs)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
