/*
 * Registers the settings routes (GET returns the whole configuration plus the ports in use, POST
 * applies a JSON update) and the shutdown route. GET keeps its last answer in `last_answer_` and
 * returns it unchanged while the configuration's INI text, state directory, GUI test mode and
 * process ports all stay the same. POST applies the body to the shared `CorvaneConfig`, writes it
 * to disk and runs the rate-limit callback only when the download or upload limit changed. The
 * shutdown route logs the request and calls the supplied shutdown function before answering.
 */
#include "core/components/restapi/settings_endpoint.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include "core/config/corvane_config.hpp"
#include "core/utilities/network_utils.hpp"

namespace corvane {

using json = nlohmann::json;

SettingsEndpoint::SettingsEndpoint(common::Executor executor, CorvaneConfig& config,
                                   std::function<void()> on_rate_limits_changed)
    : RESTEndpoint(executor, "SettingsEndpoint"), config_(config), on_rate_limits_changed_(std::move(on_rate_limits_changed)) {
  RouteDoc get_doc;
  get_doc.tags = {"General"};
  get_doc.summary = "Return all the session settings that can be found in Corvane.";
  get_doc.responses = {{200, "{\"settings\": {section: {key: value}}, \"ports\": [...]}"}};
  add_route("GET", "", [this](RESTRequest& r) { return get_settings(r); }, get_doc);

  RouteDoc post_doc;
  post_doc.tags = {"General"};
  post_doc.summary = "Update Corvane settings.";
  post_doc.parameters = {{"settings", "body", "object", "{section: {key: value}}; applied all or nothing", true}};
  post_doc.responses = {{200, "{\"modified\": true}"}, {400, "a section, key or value that is not accepted"}};
  add_route("POST", "", [this](RESTRequest& r) { return update_settings(r); }, post_doc);
}

// What an answer was made from. The stored form names every value that differs from its default
// (the defaults do not change while the core runs); it is far cheaper to make than the answer.
struct SettingsEndpoint::Answer {
  std::string values;
  std::filesystem::path state_dir;
  bool gui_test_mode = false;
  std::vector<int> ports;
  RESTResponse response;

  // Compares only the inputs, never `response`, so a freshly built `current` with an empty
  // response can be matched against the cached one.
  bool made_from(const Answer& other) const {
    return values == other.values && state_dir == other.state_dir && gui_test_mode == other.gui_test_mode &&
           ports == other.ports;
  }
};

// Gathering the four inputs is the cheap step; the JSON is built only when one of them differs
// from the cached answer, and `last_answer_` is replaced only in that case.
common::awaitable<RESTResponse> SettingsEndpoint::get_settings(RESTRequest&) {
  auto current = std::make_shared<Answer>(
      Answer{config_.to_ini(), config_.state_dir(), config_.gui_test_mode, NetworkUtils::process_instance().ports_in_use(), {}});
  if (last_answer_ && last_answer_->made_from(*current)) co_return last_answer_->response;
  json settings = config_.to_json();
  // Reported as true whatever the configuration holds.
  settings["upgrader_enabled"] = true;
  settings["gui_test_mode"] = config_.gui_test_mode;
  current->response = RESTResponse(json{{"settings", settings}, {"ports", current->ports}});
  last_answer_ = current;
  co_return current->response;
}

common::awaitable<RESTResponse> SettingsEndpoint::update_settings(RESTRequest& request) {
  const auto body = request.json_body();
  if (!body) co_return RESTResponse::error("Request body is not valid JSON", http_status::BAD_REQUEST);
  // Captured before the update so the callback below fires only when a limit really changes; an
  // update that leaves both rates alone does not call it.
  const auto download_rate = config_.libtorrent.max_download_rate;
  const auto upload_rate = config_.libtorrent.max_upload_rate;
  try {
    // When this throws `ConfigError`, the request gets a 400 with the exception text, and the
    // write and the callback below are skipped.
    config_.update_from_json(*body);
  } catch (const ConfigError& e) {
    co_return RESTResponse::error(e.what(), http_status::BAD_REQUEST);
  }
  // The file is written only after the whole update succeeded.
  config_.write();
  // An empty `on_rate_limits_changed_` (the default) is skipped.
  if ((download_rate != config_.libtorrent.max_download_rate || upload_rate != config_.libtorrent.max_upload_rate) &&
      on_rate_limits_changed_)
    on_rate_limits_changed_();
  co_return json{{"modified", true}};
}

ShutdownEndpoint::ShutdownEndpoint(common::Executor executor, std::function<void()> shutdown)
    : RESTEndpoint(executor, "ShutdownEndpoint"), shutdown_(std::move(shutdown)) {
  RouteDoc doc;
  doc.tags = {"General"};
  doc.summary = "Shutdown Corvane.";
  doc.responses = {{200, "{\"shutdown\": true}"}};
  add_route("PUT", "", [this](RESTRequest&) -> common::awaitable<RESTResponse> {
    logger_->info("Received a shutdown request from GUI");
    shutdown_();
    co_return json{{"shutdown", true}};
  }, doc);
}

}  // namespace corvane
