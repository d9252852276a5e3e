// REST routes over the bandwidth ledger: "/bandwidth" (own statistics and balance history)
// and "/trustview" (the trust graph around the own peer).
#pragma once

#include <memory>
#include <mutex>

#include "core/components/restapi/rest_endpoint.hpp"

namespace corvane::bandwidth {

class BandwidthAccountingCommunity;
class TrustGraph;

// GET /statistics and GET /history.
class BandwidthEndpoint : public RESTEndpoint {
 public:
  BandwidthEndpoint(common::Executor executor, BandwidthAccountingCommunity& community);

 private:
  BandwidthAccountingCommunity& community_;
};

// GET "" with `refresh`: the graph is built from the ledger on first use and kept; a refresh
// other than 0 rebuilds it.
class TrustViewEndpoint : public RESTEndpoint {
 public:
  TrustViewEndpoint(common::Executor executor, BandwidthAccountingCommunity& community);
  ~TrustViewEndpoint() override;

 private:
  common::awaitable<RESTResponse> get_view(RESTRequest& request);

  BandwidthAccountingCommunity& community_;
  // Built and read on the ledger's worker thread, one request at a time.
  std::mutex graph_mutex_;
  std::unique_ptr<TrustGraph> graph_;
};

}  // namespace corvane::bandwidth
