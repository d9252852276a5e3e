/*
 * run_core sets up breadcrumb reporting, takes the single-instance file lock and the process
 * manager, and runs the session in the version state directory. It ends the process through the
 * manager: with the session's exit code, with 97 when another core holds the lock, or with 1 when
 * the session throws. The session loads the configuration and applies the options. It then makes
 * sure an API key exists, sets priority, tracing and the exception handler, and runs core_session
 * over the configured components.
 */
#include "core/start_core.hpp"

#include <csignal>
#include <cstdlib>
#include <random>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "common/async.hpp"
#include "common/errors.hpp"
#include "common/exception_trace.hpp"
#include "common/log_taps.hpp"
#include "common/logging.hpp"
#include "core/check_os.hpp"
#include "core/components/component.hpp"
#include "core/config/corvane_config.hpp"
#include "core/exception_handler.hpp"
#include "core/logger/logger.hpp"
#include "core/notification_topics.hpp"
#include "core/notifier.hpp"
#include "core/sentry_reporter/sentry_reporter.hpp"
#include "core/utilities/db/corvane_database.hpp"
#include "core/utilities/osutils.hpp"
#include "core/utilities/process_manager.hpp"
#include "core/version.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

const common::Logger& log() {
  static const auto logger = common::get_logger("CoreStart");
  return logger;
}

// Unset or empty gives no pid; any character after the digits, as in "123x", is warned about and
// also gives none.
std::optional<int> read_gui_pid() {
  const char* value = std::getenv("CORVANE_GUI_PID");
  if (!value || !*value) return std::nullopt;
  char* end = nullptr;
  const long pid = std::strtol(value, &end, 10);
  if (*end != '\0') {
    log()->warn("Cannot parse {} environment variable: {}", "CORVANE_GUI_PID", value);
    return std::nullopt;
  }
  return static_cast<int>(pid);
}

// 32 hexadecimal characters from the system's random source.
std::string generate_api_key() {
  std::random_device random;
  static const char digits[] = "0123456789abcdef";
  std::string key;
  // Each of the 32 characters is one random value reduced modulo 16 to a hex digit.
  for (int i = 0; i < 32; ++i) key.push_back(digits[random() % 16]);
  return key;
}

}  // namespace

fs::path version_state_directory(const fs::path& root_state_dir) {
  // Only major and minor name the directory, e.g. version 7.13.2 uses root/7.13, so patch releases
  // share their state.
  return root_state_dir / (std::to_string(CORVANE_VERSION_MAJOR) + "." + std::to_string(CORVANE_VERSION_MINOR));
}

std::optional<int> run_corvane_core_session(const CoreOptions& options, const fs::path& state_dir) {
  log()->info("Start corvane core session. API port: {}. State dir: {}. GUI test mode: {}",
              options.api_port ? std::to_string(*options.api_port) : "<not specified>", state_dir.string(),
              options.gui_test_mode ? "True" : "False");

  auto config = std::make_shared<CorvaneConfig>(CorvaneConfig::load(state_dir, std::nullopt, /*reset_config_on_error=*/true));
  config->gui_test_mode = options.gui_test_mode;
  config->api.http_port = options.api_port.value_or(-1);

  // The API never runs without a key: a key given in CORE_API_KEY wins; otherwise the
  // configured one; otherwise a new random key, kept in the owner-only configuration file.
  const bool given = options.api_key && !options.api_key->empty();
  const bool configured = config->api.key && !config->api.key->empty();
  // A given key equal to the stored one causes no write, and a stored key is kept when none is
  // given. For a generated key, only the configuration file's path is logged, not the key.
  if (given && config->api.key != options.api_key) {
    config->api.key = options.api_key;
    config->write();
  } else if (!given && !configured) {
    config->api.key = generate_api_key();
    config->write();
    log()->info("No API key was given: generated one and stored it in {}", config->file()->string());
  }
  config->api.http_enabled = true;

  set_process_priority(static_cast<int>(::getpid()), static_cast<int>(config->resource_monitor.cpu_priority));

  const auto log_dir = config->get_path_as_absolute(config->general.log_dir);
  std::FILE* trace = check_and_enable_code_tracing("core", log_dir, options.arguments);

  CoreExceptionHandler::instance().install();
  db::CorvaneDatabase::set_slow_transaction_tracking(true);

  std::optional<int> exit_code;
  try {
    exit_code = core_session(config, create_components(*config));
  } catch (...) {
    close_code_tracing(trace);
    common::flush_logs();
    throw;
  }
  close_code_tracing(trace);
  common::flush_logs();
  return exit_code;
}

void run_core(const CoreOptions& options) {
  // What the core logged before an error travels with its report as breadcrumbs; the report's
  // own machinery is left out.
  const auto& reporter = CoreExceptionHandler::instance().reporter();
  // Ignored before the sink is added, so the reporter's and the exception handler's own logging
  // never becomes a breadcrumb.
  reporter->ignore_logger("SentryReporter");
  reporter->ignore_logger("CoreExceptionHandler");
  common::add_log_tap(SentryReporter::make_breadcrumb_sink(reporter));
  log()->info("Running Core in {}", options.gui_test_mode ? "gui_test_mode" : "normal mode");
  // The lock is held for the rest of run_core while lock is in scope; a null result is taken to
  // mean another core holds it.
  auto lock = try_acquire_file_lock(options.root_state_dir / "corvane-core.lock");
  const bool owns_lock = lock != nullptr;
  const auto gui_pid = read_gui_pid();
  auto manager = setup_process_manager(options.root_state_dir, ProcessKind::Core, owns_lock, gui_pid);
  if (owns_lock) load_logger_config("corvane-core", options.root_state_dir, true);
  else load_logger_config("corvane-core", options.root_state_dir, false);
  // The process manager and logging are set up before this check, so the refusal with exit code 97
  // goes through them like any other exit.
  if (!owns_lock) {
    const std::string message = "Another Core process is already running";
    log()->warn("{}", message);
    manager->sys_exit(97, message);
  }

  const auto state_dir = version_state_directory(options.root_state_dir);
  std::optional<int> exit_code;
  try {
    exit_code = run_corvane_core_session(options, state_dir);
  } catch (...) {
    const auto error = std::current_exception();
    // Any exception from the session is logged with its stack trace and turned into exit code 1,
    // with its description as the message.
    log()->error("Core failed: {}\n{}", common::describe_exception(error), common::stack_trace_of(error));
    manager->sys_exit(1, common::describe_exception(error));
  }
  manager->sys_exit(exit_code);
}

}  // namespace corvane
