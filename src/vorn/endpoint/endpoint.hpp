// Where overlay datagrams come from and go to. Communities listen on an endpoint by their
// 22-byte packet prefix; the dispatcher puts several interfaces behind one endpoint; the UDP
// endpoint is the real socket.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/async.hpp"
#include "common/logging.hpp"
#include "vorn/address.hpp"

namespace vorn {

class EndpointListener {
 public:
  virtual ~EndpointListener() = default;
  // One received datagram. Runs on the endpoint's loop; must not throw.
  virtual void on_packet(const Address& source, std::string_view data) = 0;
};

class Endpoint {
 public:
  virtual ~Endpoint();

  // `listener` receives every datagram.
  void add_listener(EndpointListener* listener);
  // `listener` receives the datagrams that start with `prefix`.
  void add_prefix_listener(EndpointListener* listener, std::string prefix);
  void remove_listener(EndpointListener* listener);

  // Sends one datagram; errors are logged and the datagram is dropped.
  virtual void send(const Address& destination, std::string_view packet) = 0;
  virtual common::awaitable<bool> open() = 0;
  virtual void close() = 0;
  virtual bool is_open() const = 0;
  // The bound address (port 0 before opening).
  virtual Address get_address() const = 0;

  std::uint64_t bytes_up() const { return bytes_up_; }
  std::uint64_t bytes_down() const { return bytes_down_; }

 protected:
  // Counts the datagram and hands it to the listeners.
  void notify_listeners(const Address& source, std::string_view data);
  void count_sent(std::size_t bytes) { bytes_up_ += bytes; }

 private:
  std::vector<EndpointListener*> listeners_;
  std::vector<std::pair<std::string, EndpointListener*>> prefix_listeners_;
  // Nesting depth of notify_listeners, and whether a removal during it left blanks to sweep.
  int dispatching_ = 0;
  bool has_blanks_ = false;
  std::uint64_t bytes_up_ = 0;
  std::uint64_t bytes_down_ = 0;
};

// A UDP IPv4 socket on the given executor.
class UDPEndpoint : public Endpoint {
 public:
  // Port 0 binds a free port. A taken port moves open() to the next free one (up to 100
  // ports on); get_address() tells which.
  UDPEndpoint(common::Executor executor, std::uint16_t port, std::string ip = "0.0.0.0");
  ~UDPEndpoint() override;

  void send(const Address& destination, std::string_view packet) override;
  common::awaitable<bool> open() override;
  void close() override;
  bool is_open() const override;
  Address get_address() const override;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Interfaces by name ("UDPIPv4") behind one endpoint. Without interfaces it opens, sends
// nothing and receives nothing (the GUI test mode).
class DispatcherEndpoint : public Endpoint, private EndpointListener {
 public:
  static constexpr const char* UDP_IPV4 = "UDPIPv4";

  explicit DispatcherEndpoint(std::map<std::string, std::unique_ptr<Endpoint>> interfaces = {});
  ~DispatcherEndpoint() override;

  void send(const Address& destination, std::string_view packet) override;
  common::awaitable<bool> open() override;
  void close() override;
  bool is_open() const override;
  Address get_address() const override;
  Endpoint* interface(const std::string& name) const;

 private:
  void on_packet(const Address& source, std::string_view data) override;
  std::map<std::string, std::unique_ptr<Endpoint>> interfaces_;
  bool open_ = false;
};

}  // namespace vorn
