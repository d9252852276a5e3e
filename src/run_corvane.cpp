// Process entry of Corvane: the same executable runs the headless core (--core) or the window.
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "common/errors.hpp"
#include "common/logging.hpp"
#include "core/check_os.hpp"
#include "core/start_core.hpp"
#include "gui/run_gui.hpp"

namespace {

// Holds one field per command-line option. CLI11 writes into them during app.parse, so the
// defaults here are the values of flags that were not given. The positional torrent option
// collects every remaining argument.
struct Arguments {
  std::vector<std::string> torrent;
  bool core = false;
  bool gui_test_mode = false;
  bool allow_code_injection = false;
  bool trace_exception = false;
  bool trace_debug = false;
  bool testnet = false;
  bool chant_testnet = false;
  bool wickmere_testnet = false;
  bool tunnel_testnet = false;
};

// Renders all options on one line for the startup log, booleans as True/False and torrents quoted
// and comma-separated: torrent {"a.torrent", "b.torrent"} gives torrent=['a.torrent',
// 'b.torrent'].
std::string describe(const Arguments& a) {
  const auto flag = [](bool v) { return v ? "True" : "False"; };
  std::string torrents;
  for (const auto& t : a.torrent) torrents += (torrents.empty() ? "" : ", ") + ("'" + t + "'");
  return "Namespace(torrent=[" + torrents + "], core=" + flag(a.core) + ", gui_test_mode=" + flag(a.gui_test_mode) +
         ", allow_code_injection=" + flag(a.allow_code_injection) + ", trace_exception=" + flag(a.trace_exception) +
         ", trace_debug=" + flag(a.trace_debug) + ", testnet=" + flag(a.testnet) + ", chant_testnet=" +
         flag(a.chant_testnet) + ", wickmere_testnet=" + flag(a.wickmere_testnet) + ", tunnel_testnet=" +
         flag(a.tunnel_testnet) + ")";
}

// An unset or empty CORE_API_PORT gives no port. Any other value goes to std::stoi, which throws
// on text that does not start with a number; main catches that, logs it and exits with 1.
std::optional<int> read_api_port() {
  const char* value = std::getenv("CORE_API_PORT");
  if (!value || !*value) return std::nullopt;
  return std::stoi(value);
}

// Unlike the port, a CORE_API_KEY that is set but empty yields an empty key, not nothing.
std::optional<std::string> read_api_key() {
  const char* value = std::getenv("CORE_API_KEY");
  if (!value) return std::nullopt;
  return std::string(value);
}

}  // namespace

int main(int argc, char** argv) {
  common::setup_boot_logging();
  auto log = common::get_logger("RunCorvane");

  Arguments args;
  CLI::App app("Run Corvane BitTorrent client", "corvane");
  app.add_option("torrent", args.torrent, "torrent file to download");
  app.add_flag("--core", args.core, "run core process");
  app.add_flag("--gui-test-mode", args.gui_test_mode, "use fake data to test GUI application");
  app.add_flag("--allow-code-injection", args.allow_code_injection, "accept remote code to test GUI application");
  app.add_flag("--trace-exception", args.trace_exception, "trace exceptions for debugging");
  app.add_flag("--trace-debug", args.trace_debug,
               "trace function calls for debugging (needs a build with -DCORVANE_CALL_TRACING=ON)");
  app.add_flag("--testnet", args.testnet, "run Corvane in a separate test network");
  app.add_flag("--chant-testnet", args.chant_testnet, "use a separate test database for channels");
  app.add_flag("--wickmere-testnet", args.wickmere_testnet, "use a separate wickmere community");
  app.add_flag("--tunnel-testnet", args.tunnel_testnet, "use a separate tunnel community");
  // A help request ends through CLI11's own exit handling. Any other parse error prints the help
  // text and the error to stderr and exits with 2, before any state directory is touched.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    return app.exit(help);
  } catch (const CLI::ParseError& error) {
    std::cerr << app.help() << "\ncorvane: error: " << error.what() << std::endl;
    return 2;
  }
  log->info("Run Corvane: {}", describe(args));

  std::filesystem::path root_state_dir;
  try {
    // The state directory is created if missing; if that fails, the error goes to stderr and the
    // process exits with 1.
    root_state_dir = corvane::get_root_state_directory(".Corvane", /*create=*/true);
  } catch (const std::exception& error) {
    std::cerr << common::exception_class_name(error) << ": " << error.what() << std::endl;
    return 1;
  }
  log->info("Root state dir: {}", root_state_dir.string());

  // The arguments without the program name are passed on unchanged to the core and the window.
  std::vector<std::string> raw(argv + 1, argv + argc);
  try {
    if (args.core) {
      corvane::CoreOptions options;
      options.root_state_dir = root_state_dir;
      options.api_port = read_api_port();
      options.api_key = read_api_key();
      options.gui_test_mode = args.gui_test_mode;
      options.arguments = raw;
      corvane::run_core(options);
    }
    return corvane::gui::run_gui(argc, argv, root_state_dir, raw);
  } catch (const std::exception& error) {
    // Errors from core or window startup are logged with their class name, and the logs are
    // flushed before exit code 1.
    log->error("{}: {}", common::exception_class_name(error), error.what());
    common::flush_logs();
    return 1;
  }
}
