// Answer shapes shared by the download engine's endpoints.
#include "core/components/libtorrent/restapi/endpoint_helpers.hpp"

#include "common/errors.hpp"
#include "core/components/libtorrent/text_decoding.hpp"
#include "core/components/libtorrent/torrent_def.hpp"

namespace corvane {

// The dump is compact, with no ASCII escaping. Invalid UTF-8 inside a string is replaced instead
// of making the dump throw, so a stray byte string still yields an answer.
RESTResponse ordered_response(const nlohmann::ordered_json& body, int status) {
  return RESTResponse::raw(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json",
                           status);
}

// Both the class name for "code" and the text for "message" come from the caught exception_ptr.
// Every handled failure answers with status 500, whatever its cause.
RESTResponse handled_error_response(std::exception_ptr error) {
  nlohmann::ordered_json body = {{"error",
                                  {{"handled", true},
                                   {"code", common::exception_class_name(error)},
                                   {"message", common::exception_message(error)}}}};
  return ordered_response(body, http_status::INTERNAL_SERVER_ERROR);
}

std::optional<std::string> path_infohash(const RESTRequest& request) {
  const auto found = request.match_info.find("infohash");
  // An absent {infohash} and one that fails is_infohash both give nullopt, so a caller cannot tell
  // the two apart. Only a value that passes is converted to bytes.
  if (found == request.match_info.end() || !is_infohash(found->second)) return std::nullopt;
  return from_hex(found->second);
}

std::string printable(const std::string& bytes) { return text::utf8_or_latin1(bytes); }

}  // namespace corvane
