// Micro-benchmarks of the overlay kit: a signed message packed by one node and checked by
// another (messages per second), and bulk transfers between two nodes over 127.0.0.1 (MB/s).
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>

#include <boost/asio/io_context.hpp>

#include "common/async.hpp"
#include "vorn/community/community.hpp"
#include "vorn/community/payloads.hpp"
#include "vorn/endpoint/endpoint.hpp"
#include "vorn/eva/eva.hpp"
#include "bench_nodes.hpp"

namespace {

using namespace std::chrono_literals;
using bench::Node;
using bench::run_until;
using bench::unload;

const std::string COMMUNITY_ID(20, '\x42');

// One node signs and packs a data block of the given payload size; another checks the
// signature and unpacks it, as a received datagram goes through a community. No sockets.
void BM_SignedMessagePackAndVerify(benchmark::State& state) {
  boost::asio::io_context loop;
  Node a(loop), b(loop);
  vorn::Community sender(COMMUNITY_ID, "Sender", a.settings(loop));
  vorn::Community receiver(COMMUNITY_ID, "Receiver", b.settings(loop));
  vorn::eva::DataPayload payload;
  payload.nonce = 7;
  payload.data.assign(static_cast<std::size_t>(state.range(0)), 'x');
  std::size_t bytes = 0;
  for (auto _ : state) {
    ++payload.block_number;
    const auto packet = sender.ezr_pack(188, payload);
    auto message = receiver.decode_signed(a.address(), packet);
    if (!message) {
      state.SkipWithError("a packed message failed its check");
      break;
    }
    auto decoded = vorn::unpack_payload<vorn::eva::DataPayload>(message->payload);
    benchmark::DoNotOptimize(decoded);
    bytes += packet.size();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  unload(loop, sender);
  unload(loop, receiver);
}
BENCHMARK(BM_SignedMessagePackAndVerify)->Arg(0)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The receiving half alone: the check of one packed 1000-byte block, as every received
// datagram of a community pays it.
void BM_SignedMessageVerify(benchmark::State& state) {
  boost::asio::io_context loop;
  Node a(loop), b(loop);
  vorn::Community sender(COMMUNITY_ID, "Sender", a.settings(loop));
  vorn::Community receiver(COMMUNITY_ID, "Receiver", b.settings(loop));
  vorn::eva::DataPayload payload;
  payload.data.assign(1000, 'x');
  const auto packet = sender.ezr_pack(188, payload);
  for (auto _ : state) {
    auto message = receiver.decode_signed(a.address(), packet);
    if (!message) {
      state.SkipWithError("a packed message failed its check");
      break;
    }
    benchmark::DoNotOptimize(message);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packet.size()));
  unload(loop, sender);
  unload(loop, receiver);
}
BENCHMARK(BM_SignedMessageVerify)->Unit(benchmark::kMicrosecond);

// A whole object pushed from one node to the other over 127.0.0.1 with the default block and
// window sizes; every block is a signed datagram.
void BM_EVATransferOverLoopback(benchmark::State& state) {
  boost::asio::io_context loop;
  Node a(loop), b(loop);
  vorn::Community host_a(COMMUNITY_ID, "HostA", a.settings(loop));
  vorn::Community host_b(COMMUNITY_ID, "HostB", b.settings(loop));
  std::size_t received = 0;
  std::size_t received_bytes = 0;
  vorn::EVAProtocol eva_a(host_a);
  vorn::EVAProtocol eva_b(host_b, [&](vorn::TransferResult result) -> common::awaitable<void> {
    ++received;
    received_bytes += result.data.size();
    co_return;
  });
  const auto b_for_a = std::make_shared<vorn::Peer>(b.peer->public_key(), b.address());
  b.network->add_verified_peer(std::make_shared<vorn::Peer>(a.peer->public_key(), a.address()));
  a.network->add_verified_peer(b_for_a);

  std::string data(static_cast<std::size_t>(state.range(0)), '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  std::size_t sent = 0;
  for (auto _ : state) {
    auto future = eva_a.send_binary(b_for_a, "bench", data);
    const auto expected = received + 1;
    run_until(loop, [&] { return future.done() && received == expected; }, 120s);
    if (future.has_error()) {
      state.SkipWithError("a transfer failed");
      break;
    }
    sent += data.size();
  }
  if (received_bytes != sent) state.SkipWithError("the receiver got fewer bytes than were sent");
  state.SetBytesProcessed(static_cast<std::int64_t>(sent));
  state.counters["blocks_per_second"] = benchmark::Counter(
      static_cast<double>(sent) / static_cast<double>(eva_a.settings().block_size), benchmark::Counter::kIsRate);

  bool finished = false;
  common::spawn_detached(
      loop.get_executor(),
      [](vorn::EVAProtocol& x, vorn::EVAProtocol& y, bool& finished) -> common::awaitable<void> {
        co_await x.shutdown();
        co_await y.shutdown();
        finished = true;
      }(eva_a, eva_b, finished),
      "stop the benchmark transfers");
  run_until(loop, [&] { return finished; }, 10s);
  unload(loop, host_a);
  unload(loop, host_b);
}
BENCHMARK(BM_EVATransferOverLoopback)
    ->Arg(1 << 20)
    ->Arg(10 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
