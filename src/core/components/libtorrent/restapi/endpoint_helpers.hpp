// Answer shapes shared by the download engine's endpoints.
#pragma once

#include <exception>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/components/restapi/rest_endpoint.hpp"

namespace corvane {

// A JSON answer whose keys keep the order they were added in.
RESTResponse ordered_response(const nlohmann::ordered_json& body, int status = http_status::OK);

// The handled form of a caught failure: 500 {"error": {"handled": true, "code", "message"}}.
RESTResponse handled_error_response(std::exception_ptr error);

// The 20 bytes of the path's {infohash}, or nothing when it is not 40 hexadecimal digits.
std::optional<std::string> path_infohash(const RESTRequest& request);

// Byte strings (names, paths, client names) as JSON text: UTF-8, else one character per byte.
std::string printable(const std::string& bytes);

}  // namespace corvane
