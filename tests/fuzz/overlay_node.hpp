// A kit node without sockets for fuzz targets: its endpoint hands datagrams straight to the
// communities and drops what they send; communities of a real node (the DHT and discovery,
// a tunnel community with hidden services) are built on it.
#pragma once

#include <boost/asio/io_context.hpp>

#include "vorn/community/community.hpp"
#include "vorn/crypto/keys.hpp"
#include "vorn/endpoint/endpoint.hpp"
#include "vorn/serialization/serializer.hpp"

namespace fuzz {

class NullEndpoint : public vorn::Endpoint {
 public:
  void send(const vorn::Address&, std::string_view packet) override { count_sent(packet.size()); }
  common::awaitable<bool> open() override { co_return true; }
  void close() override {}
  bool is_open() const override { return true; }
  vorn::Address get_address() const override { return *vorn::Address::from_host("127.0.0.1", 8090); }
  // One datagram arrives from `source`.
  void deliver(const vorn::Address& source, std::string_view data) { notify_listeners(source, data); }
};

// Signs messages for a community as a peer with a key of its own does.
class Signer {
 public:
  Signer() : key_(vorn::PrivateKey::generate()) {}
  std::string sign(const std::string& prefix, std::uint8_t id, std::string_view payload) {
    vorn::Writer writer;
    writer.bytes(prefix);
    writer.u8(id);
    writer.varlen16(key_.pub().key_to_bin());
    writer.u64(++time_);
    writer.bytes(payload);
    auto packet = writer.take();
    return packet + key_.signature(packet);
  }

 private:
  vorn::PrivateKey key_;
  std::uint64_t time_ = 0;
};

}  // namespace fuzz
