// Request caches of the tunnel base: "retry" (an initiator waits for the next hop of its
// circuit), "create" (a relay waits for the node it extends to), and the waits for answers to
// hidden-service cells.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "vorn/community/peer.hpp"
#include "vorn/tasks/future.hpp"
#include "vorn/tasks/request_cache.hpp"

namespace vorn {

inline constexpr const char* RETRY_CACHE = "retry";
inline constexpr const char* CREATE_CACHE = "create";

// At the initiator, keyed by circuit id, while a create or extend is unanswered. Its time-out
// tries another hop (or gives the circuit up).
class RetryRequestCache : public NumberCache {
 public:
  RetryRequestCache(std::uint32_t circuit_id, double timeout, std::function<void()> timed_out)
      : NumberCache(RETRY_CACHE, circuit_id, timeout), circuit_id(circuit_id), timed_out_(std::move(timed_out)) {}
  void on_timeout() override {
    if (timed_out_) timed_out_();
  }
  std::uint32_t circuit_id;

 private:
  std::function<void()> timed_out_;
};

// At a relay, keyed by the identifier of the create it sent to the next hop.
class CreateRequestCache : public NumberCache {
 public:
  CreateRequestCache(std::uint16_t identifier, double timeout, std::function<void()> timed_out)
      : NumberCache(CREATE_CACHE, identifier, timeout), identifier(identifier), timed_out_(std::move(timed_out)) {}
  void on_timeout() override {
    if (timed_out_) timed_out_();
  }
  std::uint16_t identifier;
  std::uint32_t circuit_id = 0;     // incoming: on the link towards the initiator
  std::uint32_t to_circuit_id = 0;  // outgoing: on the link to the next hop
  PeerPtr peer;                     // the previous hop (towards the initiator)
  PeerPtr to_peer;                  // the node asked to join
  std::uint16_t extend_identifier = 0;  // the initiator's identifier, echoed in the answer

 private:
  std::function<void()> timed_out_;
};

// Waits for one answer cell; the handler completes `answer` with the payload and pops it.
class CellAnswerCache : public NumberCache {
 public:
  CellAnswerCache(std::string prefix, std::uint64_t number, double timeout)
      : NumberCache(std::move(prefix), number, timeout) {}
  void on_timeout() override { answer.cancel(); }
  Future<std::string> answer;
  std::uint32_t circuit_id = 0;  // the circuit the answer must come from
};

}  // namespace vorn
