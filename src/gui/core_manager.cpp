/*
 * Runs the core as a child QProcess of this same executable (or of one set with
 * set_core_executable), after first checking whether a core already answers on a configured port
 * and after any state-directory upgrade has finished. Once the process starts, a single-shot timer
 * polls the process records every 100 ms for the core's REST port until it appears or 120 s pass;
 * the port is then given to both network managers and the event stream is opened. Only the event
 * stream's connected signal marks the core as usable. Output from both pipes is decoded, echoed
 * and kept in short per-stream rings for error reports. Exit code 99 restarts the core up to three
 * times in a row; other exits outside shutdown become crash errors, and stop() asks the core to
 * shut down and kills it if it outlives the timeout.
 */
#include "gui/core_manager.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>

#include <QCoreApplication>
#include <QMessageBox>
#include <QNetworkReply>
#include <QJsonDocument>
#include <QTextCodec>

#include "common/errors.hpp"
#include "common/logging.hpp"
#include "core/utilities/process_manager.hpp"
#include "gui/app_manager.hpp"
#include "gui/crash_reporter.hpp"
#include "gui/gui_errors.hpp"
#include "gui/network/event_request_manager.hpp"
#include "gui/network/request_manager.hpp"
#include "gui/qt_format.hpp"
#include "gui/translation.hpp"

namespace corvane::gui {
namespace {

// The function-local static creates the logger on first use and shares it across all calls.
const common::Logger& log() {
  static const auto logger = common::get_logger("CoreManager");
  return logger;
}

// Appends the chunk and trims from the front, so only the newest CORE_OUTPUT_DEQUE_LENGTH (10)
// chunks stay; an 11th chunk pushes out the oldest.
void keep_last(std::deque<QString>& queue, const QString& chunk) {
  queue.push_back(chunk);
  while (queue.size() > CoreManager::CORE_OUTPUT_DEQUE_LENGTH) queue.pop_front();
}

}  // namespace

// Tries strict UTF-8 first; the converter state counts every byte sequence that is not valid
// UTF-8. If there is even one, the whole chunk is redone byte by byte: bytes below 0x80 are kept
// as they are, and every other byte is written as a lower-case two-digit hex escape. For example,
// the bytes 0x41 0xFF give the text "A\xff".
QString decode_core_output(const QByteArray& bytes) {
  QTextCodec::ConverterState state;
  const QString text = QTextCodec::codecForName("UTF-8")->toUnicode(bytes.constData(), bytes.size(), &state);
  // Valid UTF-8 is returned unchanged, including any multi-byte characters.
  if (state.invalidChars == 0) return text;
  QString escaped;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) escaped += QLatin1Char(c);
    else escaped += QStringLiteral("\\x%1").arg(byte, 2, 16, QLatin1Char('0'));
  }
  return escaped;
}

// Picks the error text from the way the process ended. A crash gives the signal's description.
// Code 1 gives a generic application error. Code 99 gives the unrepaired-database text. Any other
// code is looked up as a C errno value, with the library's "Unknown error …" texts folded into one
// phrase. For example, a normal exit with code 2 reads as the description of errno 2.
QString CoreManager::unexpected_finish_message(int exit_code, QProcess::ExitStatus exit_status) {
  QString error_message;
  if (exit_status == QProcess::CrashExit) {
    // A crashed process has no exit code: Qt reports the signal that ended it.
    const char* description = ::strsignal(exit_code);
    // strsignal may return null for a number it does not know, hence the fallback text.
    error_message = description ? QString::fromLocal8Bit(description) : QStringLiteral("unknown error number");
  } else if (exit_code == 1) {
    error_message = QStringLiteral("Application error");
  } else if (exit_code == CoreManager::EXITCODE_DATABASE_IS_CORRUPTED) {
    // Reached only when restarts did not help; exit codes are not error numbers.
    error_message = QStringLiteral("A database is corrupted and could not be repaired");
  } else {
    // Unrecognised values come back from strerror as text starting with "Unknown error"; that text
    // is replaced so the message does not show a misleading description.
    const QString description = QString::fromLocal8Bit(std::strerror(exit_code));
    error_message = description.startsWith(QStringLiteral("Unknown error")) ? QStringLiteral("unknown error number")
                                                                            : description;
  }
  // The status is printed as the numeric QProcess::ExitStatus: 0 for a normal exit and 1 for a
  // crash.
  return QStringLiteral("The Corvane core has unexpectedly finished with exit code %1 and status: %2.\n\nError message: %3")
      .arg(exit_code)
      .arg(static_cast<int>(exit_status))
      .arg(error_message);
}

// Only wires things up; nothing starts until start(). The port timer is single-shot, so each
// check_core_api_port run arms the next one itself and polling ends simply by not rearming.
CoreManager::CoreManager(QString root_state_dir, std::optional<int> api_port, QString api_key, AppManager* app_manager,
                         ProcessManager* process_manager, EventRequestManager* events_manager,
                         RequestManager* request_manager, QObject* parent)
    : QObject(parent),
      root_state_dir_(std::move(root_state_dir)),
      api_port_(api_port),
      api_key_(std::move(api_key)),
      app_manager_(app_manager),
      process_manager_(process_manager),
      events_manager_(events_manager),
      request_manager_(request_manager),
      core_executable_(QCoreApplication::applicationFilePath()),
      check_port_timer_(new QTimer(this)) {
  check_port_timer_->setSingleShot(true);
  connect(check_port_timer_, &QTimer::timeout, this, &CoreManager::check_core_api_port);
  // The event manager is optional. Without it, core_connected_ is never set, and stop() then
  // always kills the core instead of asking it to shut down.
  if (events_manager_) connect(events_manager_, &EventRequestManager::core_connected, this, &CoreManager::on_core_connected);
}

// Detaches the process's signals from this object. The child QProcess is destroyed after this body
// has run, and a finish signal emitted at that point must not reach a half-destroyed manager.
CoreManager::~CoreManager() {
  if (core_process_) disconnect(core_process_, nullptr, this, nullptr);
}

// run_core only decides whether the given arguments, environment and upgrade manager replace the
// stored ones. The probe or the launch below happens in both cases, using whatever is stored.
void CoreManager::start(std::optional<QStringList> core_args, std::optional<QProcessEnvironment> core_env,
                        QObject* upgrade_manager, bool run_core) {
  if (run_core) {
    core_args_ = std::move(core_args);
    core_env_ = std::move(core_env);
    upgrade_manager_ = upgrade_manager;
  }
  // The upgrade manager is used only if it declares an upgrader_finished() signal, looked up by
  // name at run time; start_corvane_core then runs as that signal's slot. Qt::UniqueConnection
  // keeps a repeated start() from connecting the slot twice and launching two cores per upgrade.
  const auto run_upgrade_then_core = [this] {
    // The upgrade of the state directory runs first when there is one; the core waits for it.
    if (upgrade_manager_ && upgrade_manager_->metaObject()->indexOfSignal("upgrader_finished()") >= 0) {
      connect(upgrade_manager_, SIGNAL(upgrader_finished()), this, SLOT(start_corvane_core()), Qt::UniqueConnection);
      QMetaObject::invokeMethod(upgrade_manager_, "start");
    } else {
      start_corvane_core();
    }
  };
  // With no configured port or no event manager there is nothing to probe, so the core is launched
  // straight away.
  if (!api_port_ || !events_manager_) {
    run_upgrade_then_core();
    return;
  }
  // A core may already listen on the given port: try its event stream once.
  events_manager_->set_api_port(*api_port_);
  // No rescheduling: the probe must fail once so that its error handler can decide; it must not
  // retry forever.
  events_manager_->connect_to_core(/*reschedule_on_err=*/false);
  // The reply that connect_to_core leaves behind is the probe. If there is none, no handler is
  // attached and nothing here launches a core. If the probe succeeds, core_connected fires
  // instead, and use_existing_core_ stays true because start_corvane_core never runs.
  if (QNetworkReply* probe = events_manager_->reply) {
    connect(probe, &QNetworkReply::errorOccurred, this, [this, run_upgrade_then_core] {
      // Errors that arrive after a connection or after a launch belong to a live stream, not to
      // this probe, so they are ignored.
      if (core_connected_ || core_started_) return;
      // The port was already taken when the GUI started, yet no core answered on it. A conflict is
      // reported and no core is started.
      if (api_port_in_use_) {
        report_new_gui_error(CoreError(
            QStringLiteral("Corvane configuration conflicts with the current OS state: REST API port %1 already in use")
                .arg(*api_port_)
                .toStdString()));
        return;
      }
      log()->info("No running core answered on port {}; starting one", *api_port_);
      run_upgrade_then_core();
    });
  }
}

// Marks the core as owned by this GUI (use_existing_core_ false), so that close_corvane stops it
// rather than leaving it running. A custom environment replaces everything, including the three
// added variables. Otherwise the system environment gets the API key, the state directory and the
// GUI's pid. Without custom arguments, the child gets the GUI's own arguments (program path
// dropped) plus --core.
void CoreManager::start_corvane_core() {
  use_existing_core_ = false;
  QProcessEnvironment environment = core_env_ ? *core_env_ : QProcessEnvironment::systemEnvironment();
  if (!core_env_) {
    environment.insert(QStringLiteral("CORE_API_KEY"), api_key_);
    environment.insert(QStringLiteral("TSTATEDIR"), root_state_dir_);
    environment.insert(QStringLiteral("CORVANE_GUI_PID"), QString::number(QCoreApplication::applicationPid()));
  }
  QStringList arguments;
  if (core_args_) {
    arguments = *core_args_;
  } else {
    arguments = QCoreApplication::arguments().mid(1);
    arguments << QStringLiteral("--core");
  }

  // An earlier process, left from a corruption restart, is detached and deleted later rather than
  // at once, because this method can run inside that very process's finished signal.
  if (core_process_) {
    disconnect(core_process_, nullptr, this, nullptr);
    core_process_->deleteLater();
  }
  core_process_ = new QProcess(this);
  core_process_->setProcessEnvironment(environment);
  // Keeps stdout and stderr apart, so each has its own ring of chunks and its own echo stream.
  core_process_->setProcessChannelMode(QProcess::SeparateChannels);
  connect(core_process_, &QProcess::started, this, &CoreManager::on_core_started);
  connect(core_process_, &QProcess::readyReadStandardOutput, this, &CoreManager::on_core_stdout_read_ready);
  connect(core_process_, &QProcess::readyReadStandardError, this, &CoreManager::on_core_stderr_read_ready);
  connect(core_process_, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this,
          &CoreManager::on_core_finished);
  // Only FailedToStart is reported here. A crash also arrives through finished with CrashExit and
  // is handled in on_core_finished, so reporting it here too would report it twice.
  connect(core_process_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
    if (error == QProcess::FailedToStart) {
      log()->error("Cannot start the core process {}: {}", core_executable_, core_process_->errorString());
      report_new_gui_error(CoreCrashedError("Cannot start the Corvane core: " + core_process_->errorString().toStdString()));
    }
  });
  log()->info("Start Corvane core process {} with arguments: {}", core_executable_, arguments.join(QLatin1Char(' ')));
  core_process_->start(core_executable_, arguments);
}

// Resets the per-run flags and starts the clock that the 120 s port deadline is measured from,
// then runs the first port check at once.
void CoreManager::on_core_started() {
  core_started_ = true;
  core_running_ = true;
  core_finished_ = false;
  core_start_time_ = QDateTime::currentDateTime();
  check_core_api_port();
}

// Polling stops once the core is connected, after the process has ended, or during shutdown. A
// port found in the process record wins over the configured one and is pushed to both managers
// only when it differs. The event stream is then opened with rescheduling, after clearing
// shutting_down, which an earlier finish may have left set.
void CoreManager::check_core_api_port() {
  if (!core_running_ || core_connected_ || shutting_down_) return;
  std::optional<int> port;
  try {
    if (process_manager_)
      if (auto core = process_manager_->current_process().get_core_process()) port = core->api_port;
  } catch (const std::exception& e) {
    log()->warn("Cannot read the core's process record: {}: {}", common::exception_class_name(e), e.what());
  }
  if (port) {
    log()->info("Got REST API port value from the Core process: {}", *port);
    if (port != api_port_) {
      api_port_ = port;
      if (request_manager_) request_manager_->set_api_port(*port);
      if (events_manager_) events_manager_->set_api_port(*port);
    }
    if (events_manager_) {
      events_manager_->shutting_down = false;
      events_manager_->connect_to_core(/*reschedule_on_err=*/true);
    }
    return;
  }
  // The deadline counts from the process start, not from the first poll. With the 100 ms interval
  // that is roughly 1200 checks; after the error is reported no further check is scheduled.
  if (core_start_time_.secsTo(QDateTime::currentDateTime()) > API_PORT_CHECK_TIMEOUT_SECONDS) {
    report_new_gui_error(CoreConnectTimeoutError("Can't get Core API port value within 120 seconds"));
    return;
  }
  check_port_timer_->start(API_PORT_CHECK_INTERVAL_MS);
}

// A connection that arrives after the process has ended, or during shutdown, is ignored so the
// flags stay consistent. A real connection resets the corruption counter, so
// MAX_CORRUPTION_RESTARTS only limits restarts in a row that never reached a connection.
void CoreManager::on_core_connected() {
  if (core_finished_) {
    log()->warn("Core connected after the core process is already finished");
    return;
  }
  if (shutting_down_) {
    log()->warn("Core connected after the shutting down is already started");
    return;
  }
  core_connected_ = true;
  corruption_restarts_ = 0;
}

// Output is dropped while the application quits. Each read is trimmed, and empty reads are skipped
// so that whitespace-only chunks do not push real ones out of the ring. The chunk is kept, added
// as an info breadcrumb to the crash reporter, and echoed on the GUI's own stdout.
void CoreManager::on_core_stdout_read_ready() {
  if (app_manager_ && app_manager_->quitting_app()) return;
  const QString output = decode_core_output(core_process_->readAllStandardOutput()).trimmed();
  if (output.isEmpty()) return;
  keep_last(last_core_stdout_output_, output);
  GuiSentryReporter::instance().add_breadcrumb(output, QStringLiteral("CORE_STDOUT"), QStringLiteral("info"));
  std::cout << output.toStdString() << std::endl;
}

// The same path as for stdout, but the breadcrumb is at error level and the echo goes to the GUI's
// stderr.
void CoreManager::on_core_stderr_read_ready() {
  if (app_manager_ && app_manager_->quitting_app()) return;
  const QString output = decode_core_output(core_process_->readAllStandardError()).trimmed();
  if (output.isEmpty()) return;
  keep_last(last_core_stderr_output_, output);
  GuiSentryReporter::instance().add_breadcrumb(output, QStringLiteral("CORE_STDERR"), QStringLiteral("error"));
  std::cerr << output.toStdString() << std::endl;
}

// Prefers the stderr chunks and falls back to stdout only when stderr has none. Chunks are joined
// with newlines, and when quoting, every line is prefixed, including lines inside a chunk: chunks
// "a" and "b\nc" give "> a\n> b\n> c". With both rings empty, the quoted result is "> ".
QString CoreManager::get_last_core_output(bool quoted) const {
  const auto& chunks = last_core_stderr_output_.empty() ? last_core_stdout_output_ : last_core_stderr_output_;
  QStringList lines;
  for (const QString& chunk : chunks) lines << chunk;
  QString output = lines.join(QLatin1Char('\n'));
  if (quoted) {
    QStringList quoted_lines;
    for (const QString& line : output.split(QLatin1Char('\n'))) quoted_lines << QStringLiteral("> ") + line;
    output = quoted_lines.join(QLatin1Char('\n'));
  }
  return output;
}

// Clears the running and connected flags first. Code 99 from a normal exit outside shutdown
// restarts the core while fewer than MAX_CORRUPTION_RESTARTS (3) restarts have been made in a row;
// the counter goes 1, 2, 3, and a fourth such exit falls through and is reported as a crash.
void CoreManager::on_core_finished(int exit_code, QProcess::ExitStatus exit_status) {
  core_running_ = false;
  core_connected_ = false;
  if (exit_code == EXITCODE_DATABASE_IS_CORRUPTED && exit_status == QProcess::NormalExit && !shutting_down_ &&
      corruption_restarts_ < MAX_CORRUPTION_RESTARTS) {
    ++corruption_restarts_;
    log()->error("Core process crashed with code 99: the database is corrupted. Restarting Core...");
    // core_finished_ stays false on this path, so stop() and on_core_connected still treat the new
    // process as the live core.
    start_corvane_core();
    // open() shows the box without blocking, and WA_DeleteOnClose frees it when the user closes
    // it.
    auto* box = new QMessageBox(QMessageBox::Critical, tr_default("Database corruption detected"),
                                tr_default("The corrupted database file was fixed"), QMessageBox::Ok);
    box->setObjectName(QStringLiteral("database_corruption_message_box"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
    emit core_restarted_after_corruption();
    return;
  }

  // Past this point the core is gone for good.
  core_finished_ = true;
  // An expected end: the application quits only if stop() was asked to quit it.
  if (shutting_down_) {
    if (should_quit_app_on_core_finished_ && app_manager_) app_manager_->quit_application();
    return;
  }
  const QString message = unexpected_finish_message(exit_code, exit_status);
  log()->warn("{}", message);
  // The event stream stops reconnecting, since nothing is left to reconnect to; this is skipped
  // when the whole application is quitting anyway.
  if (events_manager_ && !(app_manager_ && app_manager_->quitting_app())) {
    events_manager_->connect_timer->stop();
    // Nothing is left to reconnect to.
    events_manager_->shutting_down = true;
  }
  report_new_gui_error(CoreCrashedError(message.toStdString()));
}

// The quit wish is sticky: once any call asks for it, it stays set. A second call during shutdown
// quits at once if the core is already down. A connected core gets a shutdown request plus a kill
// timer. A running but unconnected core is killed at once, because it cannot be asked. With no
// running core, the application quits directly if that was asked for.
void CoreManager::stop(bool quit_app_on_core_finished) {
  if (quit_app_on_core_finished) should_quit_app_on_core_finished_ = true;
  if (shutting_down_) {
    // A core that already ended will not end again: a late wish to quit is granted now.
    if (should_quit_app_on_core_finished_ && !core_running_ && app_manager_) app_manager_->quit_application();
    return;
  }
  shutting_down_ = true;
  log()->info("Stopping Core manager");

  if (core_process_ && !core_finished_ && core_process_->state() != QProcess::NotRunning) {
    // kill_core_process waits for the finish, so on_core_finished runs with shutting_down_ already
    // true and performs any quit requested.
    if (!core_connected_) {
      log()->warn("Core is not connected during the CoreManager shutdown, killing it...");
      kill_core_process();
      return;
    }
    // Tells the event stream not to reconnect when the core closes it.
    if (events_manager_) events_manager_->shutting_down = true;
    send_shutdown_request();
    // The timer's context is this manager, so the lambda is dropped if the manager is destroyed
    // first. It kills only a process that is still alive; with the default 60000 ms, the log reads
    // "60 s".
    QTimer::singleShot(shutdown_timeout_ms_, this, [this] {
      if (core_finished_ || !core_process_ || core_process_->state() == QProcess::NotRunning) return;
      log()->warn("The Core did not end within {} s after the shutdown request, killing it...",
                  shutdown_timeout_ms_ / 1000);
      kill_core_process();
    });
    return;
  }
  if (should_quit_app_on_core_finished_) {
    log()->info("Core is not running, quitting GUI application");
    if (app_manager_) app_manager_->quit_application();
  }
}

// High priority and not cancellable, with errors logged only, never shown. close_corvane clears
// the request manager right after calling stop().
void CoreManager::send_shutdown_request() {
  if (!request_manager_) return;
  log()->info("Sending shutdown request to Corvane Core");
  RequestOptions options;
  options.priority = QNetworkRequest::HighPriority;
  options.cancellable = false;
  options.capture_errors = false;
  options.on_error = [](const RequestFailure& failure) {
    log()->warn("The shutdown request failed: {}", failure.message);
  };
  request_manager_->put(
      RequestManager::SHUTDOWN_ENDPOINT,
      [](const QVariant& result) {
        log()->info("Shutdown request was processed by Core. Response: {}",
                    QString::fromUtf8(QJsonDocument::fromVariant(result).toJson(QJsonDocument::Compact)));
      },
      options);
}

// Sends a kill and then blocks in waitForFinished (30 s by default). The finished signal, and so
// on_core_finished, runs before this returns.
void CoreManager::kill_core_process() {
  if (!core_process_) {
    log()->warn("Cannot kill the Core process as it is not initialized");
    return;
  }
  core_process_->kill();
  if (!core_process_->waitForFinished()) log()->error("Cannot kill the core process");
}

}  // namespace corvane::gui
