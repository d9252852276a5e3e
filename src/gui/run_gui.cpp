/*
 * Starts the GUI process. A file lock decides whether this process is primary, and the process
 * record, logging, tracing and checks are set up before the application object exists. A second
 * process sends its arguments to the primary one and finishes with code 98. The primary process
 * builds the window from the environment's API port and key, routes SIGINT and SIGTERM into the
 * event loop, starts the core and runs until quit. Every exit path goes through finish, which
 * flushes tracing and logs before the process manager's sys_exit.
 */
#include "gui/run_gui.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <memory>

#include <QDir>
#include <QLibraryInfo>
#include <QLocale>
#include <QSocketNotifier>
#include <QTranslator>

#include "common/errors.hpp"
#include "common/exception_trace.hpp"
#include "common/logging.hpp"
#include "core/check_os.hpp"
#include "core/logger/logger.hpp"
#include "core/utilities/network_utils.hpp"
#include "core/utilities/osutils.hpp"
#include "core/utilities/process_manager.hpp"
#include "gui/app_manager.hpp"
#include "gui/corvane_application.hpp"
#include "gui/corvane_window.hpp"
#include "gui/crash_reporter.hpp"
#include "gui/gui_settings.hpp"
#include "gui/qt_format.hpp"
#include "gui/ui_loader.hpp"

namespace corvane::gui {
namespace {

// The exit code of a process that found another GUI holding the lock.
constexpr int EXITCODE_ANOTHER_GUI_PROCESS_IS_RUNNING = 98;

const common::Logger& log() {
  static const auto logger = common::get_logger("RunCorvaneGui");
  return logger;
}

// An unset or empty variable gives nullopt. A non-number, or a value outside 1 to 65535 such as
// "0" or "70000", throws, and the catch in run_gui turns that into a popup and exit code 1.
std::optional<int> read_api_port() {
  const QString value = qEnvironmentVariable("CORE_API_PORT");
  if (value.isEmpty()) return std::nullopt;
  bool ok = false;
  const int port = value.toInt(&ok);
  if (!ok || port <= 0 || port > 65535) throw std::runtime_error("CORE_API_PORT is not a port number: " + value.toStdString());
  return port;
}

// A variable that is set but empty gives an empty text rather than nullopt.
std::optional<QString> read_api_key() {
  if (!qEnvironmentVariableIsSet("CORE_API_KEY")) return std::nullopt;
  return qEnvironmentVariable("CORE_API_KEY");
}

// A translator for the stored locale, or for the first language of the system.
void install_translator(QApplication& app, QSettings& settings) {
  // The stored setting wins; otherwise a system language such as "de-DE" is used, and the next
  // step turns it into "de_DE".
  QString locale = settings.value(QStringLiteral("translation")).toString();
  if (locale.isEmpty()) {
    const QStringList languages = QLocale::system().uiLanguages();
    if (!languages.isEmpty()) locale = languages.first();
  }
  locale.replace(QLatin1Char('-'), QLatin1Char('_'));
  // English and an unknown locale need no translator.
  if (locale.isEmpty() || locale.startsWith(QStringLiteral("en"))) return;
  auto* translator = new QTranslator(&app);
  const QString folder = QDir(resources_dir()).filePath(QStringLiteral("i18n"));
  // If no translation file loads, the translator is deleted and the UI stays untranslated.
  if (translator->load(locale, folder)) {
    app.installTranslator(translator);
    log()->info("Installed the translation {}", locale);
  } else {
    delete translator;
  }
}

// SIGINT and SIGTERM close the program as the Quit action does: the handler only writes a
// byte, the event loop does the rest.
int signal_fds[2] = {-1, -1};

// Writing one byte is all the handler does, so no Qt code runs inside the signal handler.
void on_signal(int) {
  const char byte = 1;
  [[maybe_unused]] const auto written = ::write(signal_fds[0], &byte, 1);
}

void install_signal_handlers(CorvaneWindow* window) {
  // If the socket pair cannot be made, no handlers are installed and the signals keep their
  // default action.
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signal_fds) != 0) return;
  auto* notifier = new QSocketNotifier(signal_fds[1], QSocketNotifier::Read, window);
  QObject::connect(notifier, &QSocketNotifier::activated, window, [window] {
    char byte = 0;
    [[maybe_unused]] const auto read_bytes = ::read(signal_fds[1], &byte, 1);
    window->close_corvane();
  });
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  // SA_RESTART resumes system calls that the signal interrupted.
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

int run_gui(int argc, char** argv, const std::filesystem::path& root_state_dir, const std::vector<std::string>& arguments) {
  // Matches whole arguments only.
  const auto has = [&](const char* flag) { return std::find(arguments.begin(), arguments.end(), flag) != arguments.end(); };
  log()->info(has("--gui-test-mode") ? "Running GUI in gui_test_mode" : "Running GUI in normal mode");

  // 2. Display settings, before the application object exists.
  qputenv("GDK_BACKEND", "x11");
  // Qt reads these attributes only if they are set before the application object is created.
  qputenv("QT_AUTO_SCREEN_SCALE_FACTOR", "1");
  QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
  QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);

  // 3-4. The lock decides who is primary; process record, logging, tracing, checks.
  auto lock = try_acquire_file_lock(root_state_dir / "corvane-gui.lock");
  // The lock is held in `lock` for as long as run_gui runs.
  const bool primary = lock != nullptr;
  std::shared_ptr<ProcessManager> manager;
  try {
    manager = setup_process_manager(root_state_dir, ProcessKind::GUI, primary);
  } catch (const std::exception& error) {
    const std::string text = common::exception_class_name(error) + ": " + error.what();
    log()->error("{}", text);
    error_and_exit("Corvane Exception", text);
  }
  load_logger_config("corvane-gui", root_state_dir, primary);
  std::FILE* trace = check_and_enable_code_tracing("gui", root_state_dir, arguments);
  enable_fault_handler(root_state_dir);
  check_environment();
  check_free_space();
  GuiSentryReporter::instance().init_from_environment();

  // Reporting is suppressed, and trace and logs are flushed, before sys_exit gets the code and
  // error.
  const auto finish = [&](int exit_code, const std::optional<std::string>& error) {
    GuiSentryReporter::instance().global_strategy = SentryStrategy::SEND_SUPPRESSED;
    close_code_tracing(trace);
    common::flush_logs();
    manager->sys_exit(exit_code, error);
  };

  try {
    // 5. The application and its manager.
    const QString app_name = qEnvironmentVariableIsEmpty("CORVANE_APP_NAME") ? QStringLiteral("corvaneapp")
                                                                             : qEnvironmentVariable("CORVANE_APP_NAME");
    CorvaneApplication app(app_name, argc, argv, primary);
    // Closing the last window does not by itself end app.exec().
    app.setQuitOnLastWindowClosed(false);
    AppManager app_manager;

    // 6. Settings store and translation.
    auto settings = open_gui_settings();
    install_translator(app, *settings);

    // 7. A second GUI hands its torrents to the first and leaves.
    if (!primary) {
      log()->info("Corvane GUI application is already running");
      // The arguments, such as torrent file paths, go to the primary process before this one
      // finishes.
      app.send_torrent_file_path_to_primary_process(app.arguments());
      const std::string text = "Close the current GUI application.";
      log()->info("{}", text);
      finish(EXITCODE_ANOTHER_GUI_PROCESS_IS_RUNNING, text);
    }

    // 8. The window: the API port and key first, then the core.
    CorvaneWindow::Options options;
    options.process_manager = manager.get();
    options.app_manager = &app_manager;
    options.gui_settings = settings.get();
    options.root_state_dir = QString::fromStdString(root_state_dir.string());
    options.api_port = read_api_port();
    // Only a free port is stored in the process record; the window is told whether it was already
    // taken.
    if (options.api_port) {
      options.api_port_in_use = !NetworkUtils::is_port_free(*options.api_port);
      if (!options.api_port_in_use) manager->current_process().set_api_port(*options.api_port);
    }
    options.api_key = ensure_api_key(*settings, read_api_key());
    options.allow_code_injection = has("--allow-code-injection");

    auto window = std::make_unique<CorvaneWindow>(std::move(options));
    window->setWindowTitle(QStringLiteral("Corvane"));
    app.corvane_window = window.get();
    app.parse_sys_args(app.arguments());
    // Installed before the core starts, so a signal during startup already goes through
    // close_corvane.
    install_signal_handlers(window.get());
    window->start_core();
    const int exit_code = app.exec();
    // The window is destroyed before finish, so its cleanup runs before the logs are flushed.
    window.reset();
    finish(exit_code, std::nullopt);
  } catch (const std::exception& error) {
    const std::string text = common::exception_class_name(error) + ": " + error.what();
    log()->error("{}\n{}", text, common::stack_trace_of(error));
    show_system_popup("Corvane Exception", text);
    finish(1, text);
  }
  return 1;
}

}  // namespace corvane::gui
