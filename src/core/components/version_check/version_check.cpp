/*
 * Looks for a release newer than the running one by asking HTTP endpoints for their latest
 * release. The manager builds one HTTP client at construction, with a fixed timeout, a body limit
 * and a user agent naming the version, machine and build. start launches one task that waits the
 * first delay and then calls check_new_version each interval. That call walks endpoints() in
 * order, stops at the first ask that returns a newer version and announces it through the
 * notifier. stop cancels the shared token, closes the client and waits for the task.
 */
#include "core/components/version_check/version_check.hpp"

#include <sys/utsname.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/errors.hpp"
#include "core/components/session.hpp"
#include "core/config/corvane_config.hpp"
#include "core/notification_topics.hpp"
#include "core/notifier.hpp"
#include "core/upgrade/version_history.hpp"
#include "core/utilities/async_group.hpp"
#include "core/utilities/http_client.hpp"
#include "core/version.hpp"

namespace corvane {

namespace {

// Keeps letters, digits and "-._~" and writes every other byte as "%" plus two uppercase hex
// digits, so "7.14 rc" becomes "7.14%20rc".
std::string percent_encoded(const std::string& text) {
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Strips every trailing slash, so an address configured with "/" or "//" at its end does not
// double the slash of the path appended after it.
std::string without_trailing_slash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

// For example, "7.14.0" passes, while "", ".7", "7.", "7..1" and "7.14-rc1" fail, as does anything
// over 32 characters.
bool is_valid_release_version(const std::string& version) {
  if (version.empty() || version.size() > 32) return false;
  if (version.front() == '.' || version.back() == '.') return false;
  if (version.find("..") != std::string::npos) return false;
  return version.find_first_not_of("0123456789.") == std::string::npos;
}

std::string version_check_user_agent(const std::string& version) {
  struct utsname system {};
  std::string machine = "unknown";
  std::string os = "unknown";
  // If uname fails, machine and os stay "unknown"; the compiler version is fixed at build time,
  // and the pointer width gives 64 on a 64-bit build.
  if (::uname(&system) == 0) {
    machine = system.machine;
    os = fmt::format("{} {}", system.sysname, system.release);
  }
  return fmt::format("Corvane/{} (machine={}; os={}; gcc={}.{}.{}; executable={}bit)", version, machine, os, __GNUC__,
                     __GNUC_MINOR__, __GNUC_PATCHLEVEL__, sizeof(void*) * 8);
}

VersionCheckManager::VersionCheckManager(common::Executor executor, Notifier* notifier, Options options)
    : notifier_(notifier),
      options_(std::move(options)),
      group_(std::make_unique<AsyncGroup>(executor)),
      logger_(common::get_logger("VersionCheckManager")) {
  HttpClientOptions client_options;
  client_options.timeout = REQUEST_TIMEOUT;
  client_options.max_body_size = MAX_ANSWER_SIZE;
  client_options.user_agent = version_check_user_agent(options_.current_version);
  client_ = std::make_unique<HttpClient>(executor, std::move(client_options));
}

VersionCheckManager::~VersionCheckManager() = default;

std::vector<std::string> VersionCheckManager::endpoints() const {
  std::vector<std::string> urls;
  if (!options_.release_service_url.empty())
    urls.push_back(without_trailing_slash(options_.release_service_url) +
                   "/releases/latest?current=" + percent_encoded(options_.current_version));
  if (!options_.repository_url.empty())
    urls.push_back(without_trailing_slash(options_.repository_url) + "/repos/corvane/corvane/releases/latest");
  return urls;
}

void VersionCheckManager::start() {
  // Any version containing "GIT" anywhere counts as a development build, and no task is started.
  if (options_.current_version.find("GIT") != std::string::npos) {
    logger_->info("Development build: no version check");
    return;
  }
  group_->add_task(
      [this](common::CancelToken token) -> common::awaitable<void> {
        co_await common::sleep_for(options_.first_check_delay, token);
        // The loop has no exit of its own: it ends only when the group's cancellation reaches the
        // sleep or the request.
        while (true) {
          co_await check_new_version();
          co_await common::sleep_for(options_.interval, token);
        }
      },
      "VersionCheckManager check");
}

common::awaitable<void> VersionCheckManager::stop() {
  // The token the requests carry is cancelled before the group is awaited, so a request in flight
  // is asked to end first.
  token_.cancel();
  client_->close();
  co_await group_->cancel();
}

common::awaitable<std::optional<std::string>> VersionCheckManager::check_new_version() {
  for (const auto& url : endpoints()) {
    auto found = co_await ask(url);
    // An endpoint that fails or has nothing newer falls through to the next one; with no endpoints
    // configured the result is nullopt.
    if (!found) continue;
    logger_->info("A newer version is available: {}", *found);
    if (notifier_) notifier_->notify(topics::CorvaneNewVersion(*found));
    co_return found;
  }
  co_return std::nullopt;
}

common::awaitable<std::optional<std::string>> VersionCheckManager::ask(const std::string& url) {
  // Declared outside the try so that the parsed version survives to the comparison below.
  std::string version;
  try {
    // The token outlives the request: a default argument's temporary would not.
    HttpHeaders headers;
    auto pending = client_->get(url, std::move(headers), token_);
    const auto response = co_await std::move(pending);
    response.raise_for_status();
    const auto answer = nlohmann::json::parse(response.body);
    if (!answer.is_object() || !answer.contains("name") || !answer["name"].is_string())
      throw std::runtime_error("the answer has no release name");
    const auto name = answer["name"].get<std::string>();
    // "v" followed by the version.
    version = name.empty() ? name : name.substr(1);
    if (!is_valid_release_version(version)) throw std::runtime_error("the release name is not a version: " + name);
  } catch (const common::Cancelled&) {
    throw;
  } catch (const std::exception& error) {
    logger_->warn("Version check at {} failed: {}: {}", url, common::exception_class_name(error), error.what());
    co_return std::nullopt;
  }
  // Equal or older counts as nothing new: running "7.14" with "7.13" announced gives nullopt.
  if (upgrade::compare_versions(version, options_.current_version) <= 0) {
    logger_->info("No newer version at {} (announced {})", url, version);
    co_return std::nullopt;
  }
  co_return version;
}

common::awaitable<void> VersionCheckComponent::run() {
  co_await Component::run();
  const auto& config = session().config();
  VersionCheckManager::Options options;
  options.current_version = CORVANE_VERSION;
  options.release_service_url = config.general.version_check_url;
  options.repository_url = config.general.version_check_repository_url;
  manager_ = std::make_unique<VersionCheckManager>(session().executor(), &session().notifier(), std::move(options));
  manager_->start();
}

common::awaitable<void> VersionCheckComponent::shutdown() {
  co_await Component::shutdown();
  // manager_ is null when run did not get as far as creating it.
  if (manager_) co_await manager_->stop();
}

}  // namespace corvane
