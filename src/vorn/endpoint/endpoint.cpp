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
  if (dispatching_ > 0) {
    // Mid-dispatch the entries stay in place (their indices are being walked) and are swept
    // once the datagram has been handed out.
    for (auto& entry : listeners_) {
      if (entry == listener) entry = nullptr;
    }
    for (auto& entry : prefix_listeners_) {
      if (entry.second == listener) entry.second = nullptr;
    }
    has_blanks_ = true;
    return;
  }
  std::erase(listeners_, listener);
  std::erase_if(prefix_listeners_, [listener](const auto& entry) { return entry.second == listener; });
}

void Endpoint::notify_listeners(const Address& source, std::string_view data) {
  bytes_down_ += data.size();
  // A listener may unload itself (and others) or add listeners while handling. Entries are
  // walked by index up to the count at the start (those added meanwhile wait for the next
  // datagram); removed ones are blanked, not erased, until the outermost dispatch ends. No
  // copy of the lists per datagram: this runs for every packet the node relays.
  struct Depth {
    Endpoint& endpoint;
    explicit Depth(Endpoint& e) : endpoint(e) { ++endpoint.dispatching_; }
    ~Depth() {
      if (--endpoint.dispatching_ == 0 && endpoint.has_blanks_) {
        endpoint.has_blanks_ = false;
        std::erase(endpoint.listeners_, nullptr);
        std::erase_if(endpoint.prefix_listeners_, [](const auto& entry) { return entry.second == nullptr; });
      }
    }
  } depth(*this);
  const std::size_t listener_count = listeners_.size();
  for (std::size_t index = 0; index < listener_count; ++index) {
    if (auto* listener = listeners_[index]) listener->on_packet(source, data);
  }
  const std::size_t prefix_count = prefix_listeners_.size();
  for (std::size_t index = 0; index < prefix_count; ++index) {
    auto* listener = prefix_listeners_[index].second;
    if (listener && data.starts_with(prefix_listeners_[index].first)) listener->on_packet(source, data);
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
