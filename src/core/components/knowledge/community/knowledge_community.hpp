// Spreads knowledge operations by pull gossip: every few seconds the node asks one random peer
// for operations, and takes only as many answers as it asked for, each signed by its creator's
// secondary key and valid in content. Answers to other peers' requests come out of a fixed
// budget.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/components/knowledge/community/knowledge_payloads.hpp"
#include "core/components/knowledge/db/knowledge_db.hpp"
#include "core/components/vorn/corvane_community.hpp"
#include "vorn/crypto/keys.hpp"

namespace corvane::knowledge {

// A peer sent more operations than it was asked for.
class PeerValidationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// For each peer we asked, how many operations it may still send.
class OperationsRequests {
 public:
  void register_peer(const std::string& member_id, std::int64_t count) { counters_[member_id] = count; }
  // Takes one from the peer's counter; PeerValidationError when it has none left.
  void validate_peer(const std::string& member_id);
  void clear_requests() { counters_.clear(); }
  std::size_t size() const { return counters_.size(); }

 private:
  std::map<std::string, std::int64_t> counters_;
};

// How many operations we send in answers per window: per asking peer and in total. Peers ask
// one peer every few seconds, so an honest asker stays far below either limit.
class ResponseBudget {
 public:
  using Clock = std::chrono::steady_clock;
  ResponseBudget(Clock::duration window, std::int64_t per_peer, std::int64_t total)
      : window_(window), per_peer_(per_peer), total_(total) {}
  // Reserves `count` operations for the peer; false when either limit would be passed.
  bool take(const std::string& member_id, std::int64_t count, Clock::time_point now = Clock::now());

 private:
  Clock::duration window_;
  std::int64_t per_peer_;
  std::int64_t total_;
  Clock::time_point window_start_{};
  std::int64_t used_ = 0;
  std::map<std::string, std::int64_t> used_by_peer_;
};

class KnowledgeCommunity : public CorvaneCommunity {
 public:
  static constexpr const char* COMMUNITY_ID_HEX = "d7f7bdc8bcd3d9ad23f06f25aa8aab6754eb23a0";
  static constexpr std::int64_t REQUESTED_OPERATIONS_COUNT = 10;
  static constexpr double REQUEST_INTERVAL = 5.0;
  static constexpr double CLEAR_ALL_REQUESTS_INTERVAL = 600.0;
  // Answers per window of REQUEST_INTERVAL: two full answers per peer, twenty in total.
  static constexpr std::int64_t MAX_ANSWERED_PER_PEER = 2 * REQUESTED_OPERATIONS_COUNT;
  static constexpr std::int64_t MAX_ANSWERED_TOTAL = 20 * REQUESTED_OPERATIONS_COUNT;
  // A received operation's clock may lead the stored one of its creator by at most this much:
  // a creator's counter grows by one per change, so a far larger step is not an honest one.
  static constexpr std::int64_t CLOCK_LEAP_LIMIT = 1000;

  struct Options {
    double request_interval = REQUEST_INTERVAL;
  };

  // `key` is the secondary key: it signs this node's operations.
  KnowledgeCommunity(vorn::CommunitySettings settings, KnowledgeDatabase& database, vorn::PrivateKey key,
                     Options options);
  KnowledgeCommunity(vorn::CommunitySettings settings, KnowledgeDatabase& database, vorn::PrivateKey key);

  // The creator's signature of a record: over its packed bytes, with the secondary key.
  std::string sign(const StatementOperation& operation) const;
  const vorn::PrivateKey& key() const { return key_; }
  KnowledgeDatabase& database() { return database_; }

  // One request round: a random peer is asked for operations.
  void request_operations();
  OperationsRequests& requests() { return requests_; }

 private:
  void on_request(const vorn::PeerPtr& peer, const RequestStatementOperationMessage& message);
  void on_operation(const vorn::PeerPtr& peer, const StatementOperationMessage& message);
  common::awaitable<void> answer(vorn::PeerPtr peer, std::int64_t count);
  common::awaitable<void> store(StatementOperation operation, std::string signature);

  KnowledgeDatabase& database_;
  vorn::PrivateKey key_;
  Options options_;
  OperationsRequests requests_;
  ResponseBudget budget_;
};

}  // namespace corvane::knowledge
