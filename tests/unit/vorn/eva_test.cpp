// Bulk transfers between two kit nodes on 127.0.0.1, directly or through a relay that
// records or drops datagrams.
#include <gtest/gtest.h>

#include <random>

#include "test_nodes.hpp"
#include "vorn/eva/eva.hpp"
#include "common/errors.hpp"
#include "vorn/tasks/future.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::run_to_completion;
using testing_support::run_until;
using vorn_test::Node;

const std::string HOST_ID(20, '\x11');
// Bytes ahead of the payload of a signed datagram: 23 header bytes ending with the message number
// at offset 22, a 2-byte length, the 74-byte public key and an 8-byte time.
constexpr std::size_t SIGNED_HEADER = 23 + 2 + 74 + 8;

// Sits between two nodes: what arrives on one side leaves from the other. Drops one datagram
// in `drop_every` at random (0: none; random rather than every n-th, which could hit the same
// message of a repeating exchange forever) and records the rest.
struct Relay {
  // There is one listener per relay socket. facing_a tells forward which socket a datagram came in
  // on, so that it leaves from the other one.
  struct Side : vorn::EndpointListener {
    Relay* relay = nullptr;
    bool facing_a = true;
    void on_packet(const vorn::Address& source, std::string_view data) override {
      relay->forward(facing_a, source, data);
    }
  };
  // Both relay sockets bind to port 0 on loopback and are opened before listeners are added. The
  // coroutine takes the relay as a parameter, not as a capture, so the reference lives in the
  // coroutine frame for as long as it runs.
  Relay(boost::asio::io_context& loop, vorn::Address a, vorn::Address b, int drop_every)
      : a_side(loop.get_executor(), 0, "127.0.0.1"), b_side(loop.get_executor(), 0, "127.0.0.1"), a(a), b(b),
        drop_every(drop_every) {
    run_to_completion(loop, [](Relay& r) -> common::awaitable<void> {
      co_await r.a_side.open();
      co_await r.b_side.open();
    }(*this));
    from_a.relay = this;
    from_b.relay = this;
    from_b.facing_a = false;
    a_side.add_listener(&from_a);
    b_side.add_listener(&from_b);
  }
  // Members are destroyed in reverse order, so from_a and from_b would go before the endpoints
  // that still point at them. The listeners are therefore removed here first.
  ~Relay() {
    a_side.remove_listener(&from_a);
    b_side.remove_listener(&from_b);
  }
  void forward(bool from_a_side, const vorn::Address&, std::string_view data) {
    ++count;
    // The generator has a fixed seed, so the same traffic loses the same datagrams on every run.
    // With drop_every 10, about one datagram in ten is lost. Dropped datagrams are counted but not
    // recorded.
    if (drop_every && random() % drop_every == 0) {
      ++dropped;
      return;
    }
    (from_a_side ? a_to_b : b_to_a).emplace_back(data);
    if (from_a_side) {
      b_side.send(b, data);
    } else {
      a_side.send(a, data);
    }
  }
  vorn::UDPEndpoint a_side, b_side;
  Side from_a, from_b;
  vorn::Address a, b;
  int drop_every;
  long count = 0;
  long dropped = 0;
  std::mt19937 random{20261215};
  std::vector<std::string> a_to_b, b_to_a;
};

// The members a and b are declared before relay, so they already exist when the relay is built
// from their addresses.
struct Pair {
  Pair(boost::asio::io_context& loop, vorn::EVASettings settings, int drop_every = 0)
      : a(loop), b(loop), relay(loop, a.address(), b.address(), drop_every) {
    host_a = std::make_unique<vorn::Community>(HOST_ID, "HostA", a.settings(loop));
    host_b = std::make_unique<vorn::Community>(HOST_ID, "HostB", b.settings(loop));
    // Only B gets a receive callback and a retrieval callback. The retrieval throws for "missing",
    // which the pull test expects to see at A as a remote rejection.
    eva_a = std::make_unique<vorn::EVAProtocol>(*host_a, nullptr, nullptr, nullptr, nullptr, settings);
    eva_b = std::make_unique<vorn::EVAProtocol>(
        *host_b,
        [this](vorn::TransferResult result) -> common::awaitable<void> {
          received.push_back(result.data);
          co_return;
        },
        nullptr, nullptr,
        [](vorn::PeerPtr, std::string info) -> common::awaitable<std::string> {
          if (info == "missing") throw std::runtime_error("no such object");
          co_return "served:" + info;
        },
        settings);
    // Each side sees the other at the relay.
    b_as_seen_by_a = std::make_shared<vorn::Peer>(b.peer->public_key(), relay.a_side.get_address());
    a_as_seen_by_b = std::make_shared<vorn::Peer>(a.peer->public_key(), relay.b_side.get_address());
    b.network->add_verified_peer(a_as_seen_by_b);
    a.network->add_verified_peer(b_as_seen_by_a);
    relay.a = a.address();
    relay.b = b.address();
  }
  // The EVA protocols are shut down before their communities are unloaded.
  void shutdown(boost::asio::io_context& loop) {
    run_to_completion(loop, eva_a->shutdown());
    run_to_completion(loop, eva_b->shutdown());
    run_to_completion(loop, host_a->unload());
    run_to_completion(loop, host_b->unload());
  }
  Node a, b;
  Relay relay;
  std::unique_ptr<vorn::Community> host_a, host_b;
  std::unique_ptr<vorn::EVAProtocol> eva_a, eva_b;
  vorn::PeerPtr b_as_seen_by_a, a_as_seen_by_b;
  std::vector<std::string> received;
};

std::string pattern(std::size_t size) {
  std::string data(size, '\0');
  // Byte i is (i*131 + i/7) mod 256, so i = 1 gives 131 and i = 7 gives 918 mod 256 = 150. Data
  // shifted by one 1000-byte block therefore does not match: each byte moves by about 131000 + 142
  // = 70 mod 256.
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return data;
}

// The (message number, field) sequence of the datagrams one way: data block sizes for data
// messages, the acknowledged block for acknowledgements.
std::vector<std::pair<int, std::uint32_t>> trace(const std::vector<std::string>& packets) {
  std::vector<std::pair<int, std::uint32_t>> out;
  for (const auto& packet : packets) {
    // For message 188 the block size is what remains after the signed header, 8 more bytes and the
    // 64-byte signature. For 187 the first u32 after the signed header is the acknowledged block.
    const int id = static_cast<unsigned char>(packet[22]);
    if (id == 188) out.emplace_back(id, static_cast<std::uint32_t>(packet.size() - SIGNED_HEADER - 8 - 64));
    if (id == 187) {
      vorn::Reader reader(std::string_view(packet).substr(SIGNED_HEADER));
      out.emplace_back(id, reader.u32());
    }
  }
  return out;
}

TEST(EVA, SmallTransfersGoOutAsTheExpectedBlocks) {
  struct Case {
    std::size_t size;
    std::vector<std::uint32_t> blocks;  // sizes of the data messages, in order
    std::uint32_t final_ack;
  } cases[] = {{2500, {1000, 1000, 500, 0}, 4}, {2000, {1000, 1000, 0}, 3}, {1, {1, 0}, 2}};
  for (const auto& c : cases) {
    boost::asio::io_context loop;
    Pair pair(loop, vorn::EVASettings{});
    const auto data = pattern(c.size);
    auto future = pair.eva_a->send_binary(pair.b_as_seen_by_a, "info", data);
    // A fresh loop and pair for each case keeps each relay's recording to one transfer.
    ASSERT_TRUE(run_until(loop, [&] { return future.done() && pair.received.size() == 1; }, 10s)) << c.size;
    EXPECT_EQ(future.result().data, data);
    EXPECT_EQ(pair.received[0], data);
    std::vector<std::uint32_t> blocks;
    for (auto [id, value] : trace(pair.relay.a_to_b)) {
      if (id == 188) blocks.push_back(value);
    }
    EXPECT_EQ(blocks, c.blocks) << c.size;
    const auto acks = trace(pair.relay.b_to_a);
    // There are exactly two acknowledgements, the opening one and the final one, so no block was
    // requested again mid-transfer.
    ASSERT_EQ(acks.size(), 2u);
    EXPECT_EQ(acks[0], std::make_pair(187, 0u));  // "send me from block 0"
    EXPECT_EQ(acks[1], std::make_pair(187, c.final_ack));
    // Finished transfers are gone from both sides' tables.
    EXPECT_TRUE(pair.eva_a->outgoing().empty());
    EXPECT_TRUE(pair.eva_b->incoming().empty());
    pair.shutdown(loop);
  }
}

TEST(EVA, TenMebibytesArriveIntactThroughARelayThatDropsOneDatagramInTen) {
  boost::asio::io_context loop;
  vorn::EVASettings settings;
  settings.retransmit_interval_in_sec = 0.01;  // loopback: no need to wait seconds for a lost block
  Pair pair(loop, settings, 10);
  const auto data = pattern(10 * 1024 * 1024);
  auto future = pair.eva_a->send_binary(pair.b_as_seen_by_a, "big", data);
  const bool arrived = run_until(loop, [&] { return future.done() && !pair.received.empty(); }, 100s);
  // On a stall, the test reports how far each incoming transfer got (data_list.size() blocks) and
  // the sender's state before failing.
  if (!arrived) {
    for (const auto& [key, transfer] : pair.eva_b->incoming()) {
      ADD_FAILURE() << "stalled at block " << transfer->data_list.size() << " after " << pair.relay.count
                    << " datagrams, " << pair.relay.dropped << " dropped";
    }
    ADD_FAILURE() << "sender done " << future.done() << " "
                  << (future.has_error() ? common::describe_exception(future.exception()) : std::string("ok"))
                  << ", received " << pair.received.size() << ", relayed " << pair.relay.count;
  }
  ASSERT_TRUE(arrived);
  ASSERT_FALSE(future.has_error()) << common::describe_exception(future.exception());
  ASSERT_EQ(pair.received[0].size(), data.size());
  // EXPECT_TRUE on == is used instead of EXPECT_EQ, which would print both 10 MiB strings on
  // failure.
  EXPECT_TRUE(pair.received[0] == data);
  // 10 MiB in 1000-byte blocks is 10486 data datagrams before acknowledgements and resends. More
  // than count/20 dropped, half the expected rate of one in ten, shows the losses happened.
  EXPECT_GT(pair.relay.count, 10000);
  EXPECT_GT(pair.relay.dropped, pair.relay.count / 20);  // the relay really was lossy
  pair.shutdown(loop);
}

TEST(EVA, PullServesTheRequestedObjectAndReportsRejections) {
  boost::asio::io_context loop;
  vorn::EVASettings settings;
  settings.retransmit_interval_in_sec = 0.05;
  Pair pair(loop, settings);
  // get_binary pulls from B, whose retrieval callback returns "served:" plus the info string.
  auto pulled = pair.eva_a->get_binary(pair.b_as_seen_by_a, "object-1");
  ASSERT_TRUE(run_until(loop, [&] { return pulled.done(); }, 10s));
  EXPECT_EQ(pulled.result().data, "served:object-1");

  auto rejected = pair.eva_a->get_binary(pair.b_as_seen_by_a, "missing");
  ASSERT_TRUE(run_until(loop, [&] { return rejected.done(); }, 10s));
  try {
    rejected.result();
    FAIL() << "a failed retrieval must fail the pull";
  } catch (const vorn::RequestRejected& error) {
    EXPECT_TRUE(error.remote);
    // The text of the exception thrown in B's callback comes back inside the rejection.
    EXPECT_NE(std::string(error.what()).find("no such object"), std::string::npos);
  }
  pair.shutdown(loop);
}

TEST(EVA, ImmediateErrorsAndTheTransferLimit) {
  boost::asio::io_context loop;
  vorn::EVASettings settings;
  settings.max_simultaneous_transfers = 1;
  settings.binary_size_limit = 100000;
  Pair pair(loop, settings);
  // Empty data, a send to A's own peer, and 100001 bytes against a limit of 100000 each throw at
  // the call itself.
  EXPECT_THROW(pair.eva_a->send_binary(pair.b_as_seen_by_a, "", ""), vorn::ValueException);
  EXPECT_THROW(pair.eva_a->send_binary(pair.a.peer, "", "x"), vorn::ValueException);
  EXPECT_THROW(pair.eva_a->send_binary(pair.b_as_seen_by_a, "", std::string(100001, 'x')), vorn::SizeException);

  // A third node opens an incoming transfer at B with a bare write request and never sends
  // data: B is then at its limit and refuses A with code 5.
  Node third(loop);
  vorn::Community third_host(HOST_ID, "Third", third.settings(loop));
  // The third node, unlike the stranger in the last test, is made a verified peer of B, so its
  // write request opens an incoming transfer.
  pair.b.network->add_verified_peer(vorn_test::remote_view(third));
  third_host.send_packet(pair.b.address(), third_host.ezr_pack(186, vorn::eva::WriteRequestPayload{5000, 99, "hold"}));
  ASSERT_TRUE(run_until(loop, [&] { return pair.eva_b->incoming().size() == 1; }, 5s));
  // With max_simultaneous_transfers at 1 and that slot held, B refuses A, and the error is flagged
  // as remote.
  auto refused = pair.eva_a->send_binary(pair.b_as_seen_by_a, "info", "payload");
  ASSERT_TRUE(run_until(loop, [&] { return refused.done(); }, 10s));
  try {
    refused.result();
    FAIL() << "the transfer over the limit must fail";
  } catch (const vorn::TransferLimitException& error) {
    EXPECT_TRUE(error.remote);
    EXPECT_STREQ(error.what(), "Maximum simultaneous transfers limit exceeded");
  }
  run_to_completion(loop, third_host.unload());
  pair.shutdown(loop);
}

TEST(EVA, TransfersBeyondTheLimitQueueLocallyAndSilentOnesTimeOut) {
  boost::asio::io_context loop;
  vorn::EVASettings settings;
  settings.max_simultaneous_transfers = 2;
  settings.timeout_interval_in_sec = 0.3;
  settings.retransmit_interval_in_sec = 0.1;
  Pair pair(loop, settings);
  // Nobody listens at these addresses.
  std::vector<vorn::Future<vorn::TransferResult>> futures;
  // With at most two transfers, the third send is queued locally instead of started.
  for (int i = 0; i < 3; ++i) {
    auto silent = std::make_shared<vorn::Peer>(vorn::PrivateKey::generate().pub(),
                                               vorn::Address{0x7f000001, static_cast<std::uint16_t>(9 + i)});
    futures.push_back(pair.eva_a->send_binary(silent, "info", "data"));
  }
  EXPECT_EQ(pair.eva_a->outgoing().size(), 2u);
  EXPECT_EQ(pair.eva_a->queued(), 1u);
  // The queued transfer starts only when one of the first two times out after 0.3 s, so once it is
  // done all three are done.
  ASSERT_TRUE(run_until(loop, [&] { return futures[2].done(); }, 10s));
  for (auto& future : futures) EXPECT_THROW(future.result(), vorn::TimeoutException);
  EXPECT_TRUE(pair.eva_a->outgoing().empty());

  // Shutdown ends running transfers and refuses new ones.
  auto running = pair.eva_a->send_binary(pair.b_as_seen_by_a, "late", pattern(50000));
  run_to_completion(loop, pair.eva_a->shutdown());
  EXPECT_TRUE(running.done());
  // After shutdown, any new send throws at once.
  EXPECT_THROW(pair.eva_a->send_binary(pair.b_as_seen_by_a, "x", "y"), vorn::TransferException);
  pair.shutdown(loop);
}

TEST(EVA, UnexpectedWriteRequestsAreIgnored) {
  boost::asio::io_context loop;
  Pair pair(loop, vorn::EVASettings{});
  Node stranger(loop);
  vorn::Community stranger_host(HOST_ID, "Stranger", stranger.settings(loop));
  // The stranger is never added as a verified peer of B.
  stranger_host.send_packet(pair.b.address(), stranger_host.ezr_pack(186, vorn::eva::WriteRequestPayload{100, 1, "push"}));
  // A predicate that never holds just runs the loop for 200 ms.
  run_until(loop, [] { return false; }, 200ms);
  EXPECT_TRUE(pair.eva_b->incoming().empty());
  run_to_completion(loop, stranger_host.unload());
  pair.shutdown(loop);
}

}  // namespace
