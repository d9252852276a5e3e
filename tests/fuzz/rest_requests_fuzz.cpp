// Requests to the REST API as a local client may send them: the HTTP head and body (path,
// query, headers), then what endpoints read from them (query parameters, JSON bodies).
#include <cstdlib>

#include "core/components/restapi/rest_manager.hpp"
#include "core/utilities/uri.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view data(reinterpret_cast<const char*>(bytes), size);
  (void)corvane::percent_decode(data, true);
  const auto request = corvane::read_rest_request(data);
  if (!request) return 0;
  if (request->body.size() > corvane::MAX_REQUEST_SIZE) std::abort();
  for (const auto& [name, value] : request->query) {
    if (!request->has_param(name) || !request->get_param(name) || request->get_params(name).empty()) std::abort();
  }
  (void)request->json_body();
  (void)request->header("content-type");
  return 0;
}
