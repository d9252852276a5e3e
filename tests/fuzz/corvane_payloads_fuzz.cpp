// Payloads of Corvane's own communities: HTTP through exits, payouts and balances, the
// bandwidth ledger's transactions, torrent health gossip and remote queries (with the query
// JSON a peer sends, as the receiving store sanitizes it).
#include <nlohmann/json.hpp>

#include "core/components/bandwidth_accounting/community/bandwidth_accounting_community.hpp"
#include "core/components/metadata_store/remote_query_community.hpp"
#include "core/components/popularity/popularity_gossip.hpp"
#include "core/components/tunnel/corvane_tunnel_community.hpp"
#include "payload_fuzz.hpp"

namespace {

void received_query(std::string_view data) {
  nlohmann::json query;
  try {
    query = nlohmann::json::parse(data);
    query = corvane::RemoteQueryCommunity::sanitize_received_query(std::move(query), 50);
  } catch (const std::exception&) {
    return;  // the community answers such a query with nothing, as it does for any refusal
  }
  const auto first = query.at("first").get<std::int64_t>();
  const auto last = query.at("last").get<std::int64_t>();
  if (static_cast<__int128>(last) - std::max<std::int64_t>(first, 1) >= 50) std::abort();  // never more rows than the cap
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size > 0 && bytes[0] == 0xff) {
    received_query(std::string_view(reinterpret_cast<const char*>(bytes) + 1, size - 1));
    return 0;
  }
  fuzz::run_payloads<corvane::HttpRequestPayload, corvane::HttpResponsePayload,
                     corvane::TunnelBandwidthTransactionPayload, corvane::BalanceResponsePayload,
                     corvane::BalanceRequestPayload, corvane::RelayBalanceRequestPayload,
                     corvane::bandwidth::BandwidthTransactionPayload, corvane::bandwidth::BandwidthTransactionQueryPayload,
                     corvane::TorrentsHealthPayload, corvane::PopularTorrentsRequest, corvane::VersionRequest,
                     corvane::VersionResponse, corvane::RemoteSelectPayload, corvane::SelectResponsePayload>(bytes, size);
  return 0;
}
