// The core process: single-instance lock, process record, configuration, and the component
// session that runs until something asks it to stop.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

class Component;
class CorvaneConfig;

// What the command line and the environment tell the core.
struct CoreOptions {
  std::filesystem::path root_state_dir;
  std::optional<int> api_port;         // CORE_API_PORT
  std::optional<std::string> api_key;  // CORE_API_KEY
  bool gui_test_mode = false;
  std::vector<std::string> arguments;  // the raw command line, for the tracing flags
};

// The component set that the configuration enables, in registration order.
std::vector<std::unique_ptr<Component>> create_components(const CorvaneConfig& config);

// Runs the core and ends the process through the process manager; never returns.
[[noreturn]] void run_core(const CoreOptions& options);

// Loads the configuration, prepares the process and runs the session; returns its exit code
// (absent: no fatal start failure).
std::optional<int> run_corvane_core_session(const CoreOptions& options, const std::filesystem::path& state_dir);

// Runs `components` in a session until the shutdown event; returns its exit code.
std::optional<int> core_session(std::shared_ptr<CorvaneConfig> config, std::vector<std::unique_ptr<Component>> components);

// The version state directory under the root: "{major}.{minor}".
std::filesystem::path version_state_directory(const std::filesystem::path& root_state_dir);

}  // namespace corvane
