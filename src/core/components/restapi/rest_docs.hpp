// The OpenAPI 2.0 description generated from the registered routes, and the page that
// shows it.
#pragma once

#include <string>
#include <vector>

#include "core/components/restapi/rest_endpoint.hpp"

namespace corvane {

struct DocumentedRoute {
  std::string method;
  std::string path;
  const RouteDoc* doc;
};

// HEAD operations are left out; with `api_key_required` every operation needs the "apiKey"
// scheme (header "X-Api-Key").
std::string swagger_document(const std::vector<DocumentedRoute>& routes, const std::string& version,
                             bool api_key_required);

// An interactive page that lists the operations of "/docs/swagger.json" and can call them.
std::string documentation_page(const std::string& version);

}  // namespace corvane
