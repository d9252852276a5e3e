// Listener bookkeeping shared by every endpoint, and the dispatcher.
#include "vorn/endpoint/endpoint.hpp"

#include <algorithm>

namespace vorn {

Endpoint::~Endpoint() = default;

void Endpoint::add_listener(EndpointListener* listener) { listeners_.push_back(listener); }

void Endpoint::add_prefix_listener(EndpointListener* listener, std::string prefix) {
  prefix_listeners_.emplace_back(std::move(prefix), listener);
}

void Endpoint::remove_listener(EndpointListener* listener) {
  std::erase(listeners_, listener);
  std::erase_if(prefix_listeners_, [listener](const auto& entry) { return entry.second == listener; });
}

void Endpoint::notify_listeners(const Address& source, std::string_view data) {
  bytes_down_ += data.size();
  // A listener may unload itself (and others) while handling: dispatch from copies.
  auto listeners = listeners_;
  for (auto* listener : listeners) {
    if (std::find(listeners_.begin(), listeners_.end(), listener) != listeners_.end()) {
      listener->on_packet(source, data);
    }
  }
  auto prefix_listeners = prefix_listeners_;
  for (auto& [prefix, listener] : prefix_listeners) {
    if (data.substr(0, prefix.size()) != prefix) continue;
    // Init-captures: clang 15 cannot capture structured bindings themselves.
    const bool still_there = std::any_of(prefix_listeners_.begin(), prefix_listeners_.end(),
                                         [&prefix = prefix, listener = listener](const auto& entry) {
                                           return entry.second == listener && entry.first == prefix;
                                         });
    if (still_there) listener->on_packet(source, data);
  }
}

DispatcherEndpoint::DispatcherEndpoint(std::map<std::string, std::unique_ptr<Endpoint>> interfaces)
    : interfaces_(std::move(interfaces)) {
  for (auto& [name, endpoint] : interfaces_) endpoint->add_listener(this);
}

DispatcherEndpoint::~DispatcherEndpoint() {
  for (auto& [name, endpoint] : interfaces_) endpoint->remove_listener(this);
}

void DispatcherEndpoint::send(const Address& destination, std::string_view packet) {
  auto found = interfaces_.find(UDP_IPV4);
  if (found == interfaces_.end()) return;
  count_sent(packet.size());
  found->second->send(destination, packet);
}

common::awaitable<bool> DispatcherEndpoint::open() {
  bool all = true;
  for (auto& [name, endpoint] : interfaces_) {
    const bool opened = co_await endpoint->open();
    all = all && opened;
  }
  open_ = all;
  co_return all;
}

void DispatcherEndpoint::close() {
  for (auto& [name, endpoint] : interfaces_) endpoint->close();
  open_ = false;
}

bool DispatcherEndpoint::is_open() const { return open_; }

Address DispatcherEndpoint::get_address() const {
  auto found = interfaces_.find(UDP_IPV4);
  return found == interfaces_.end() ? Address{} : found->second->get_address();
}

Endpoint* DispatcherEndpoint::interface(const std::string& name) const {
  auto found = interfaces_.find(name);
  return found == interfaces_.end() ? nullptr : found->second.get();
}

void DispatcherEndpoint::on_packet(const Address& source, std::string_view data) { notify_listeners(source, data); }

}  // namespace vorn
