// Asks the release service, then the public repository, whether a release newer than the
// running one exists, at start and every six hours, and tells the window ("corvane_new_version").
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/components/component.hpp"

namespace corvane {

class AsyncGroup;
class HttpClient;
class Notifier;

// A release's version as the service may announce it: digits and dots only, starting and
// ending with a digit, at most 32 characters. Anything else is refused.
bool is_valid_release_version(const std::string& version);

// "Corvane/{version} (machine=...; os=...; runtime=...; executable=...)".
std::string version_check_user_agent(const std::string& version);

class VersionCheckManager {
 public:
  static constexpr std::chrono::seconds CHECK_INTERVAL{21600};
  static constexpr std::chrono::seconds REQUEST_TIMEOUT{5};
  static constexpr std::chrono::seconds FIRST_CHECK_DELAY{10};
  // An answer is a small JSON object; anything longer is not read.
  static constexpr std::size_t MAX_ANSWER_SIZE = 64 * 1024;

  struct Options {
    std::string current_version;
    // The release service's address and the repository service's address; the paths are added.
    std::string release_service_url;
    std::string repository_url;
    std::chrono::steady_clock::duration interval = CHECK_INTERVAL;
    // The first check waits this long: an announcement made before the window has opened its
    // event stream would be lost.
    std::chrono::steady_clock::duration first_check_delay = FIRST_CHECK_DELAY;
  };

  VersionCheckManager(common::Executor executor, Notifier* notifier, Options options);
  ~VersionCheckManager();

  // Checks after the first delay and then every interval; development builds never check.
  void start();
  common::awaitable<void> stop();
  // Asks the endpoints in order until one announces a newer release; returns that version.
  common::awaitable<std::optional<std::string>> check_new_version();
  // The endpoints asked, in order.
  std::vector<std::string> endpoints() const;

 private:
  common::awaitable<std::optional<std::string>> ask(const std::string& url);

  Notifier* notifier_;
  Options options_;
  std::unique_ptr<HttpClient> client_;
  common::CancelToken token_;
  std::unique_ptr<AsyncGroup> group_;
  common::Logger logger_;
};

class VersionCheckComponent : public Component {
 public:
  VersionCheckComponent() : Component("VersionCheckComponent") {}
  VersionCheckManager* manager() const { return manager_.get(); }

 protected:
  common::awaitable<void> run() override;
  common::awaitable<void> shutdown() override;

 private:
  std::unique_ptr<VersionCheckManager> manager_;
};

}  // namespace corvane
