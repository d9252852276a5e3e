// Starts the core as a child process of the same executable, finds its REST port in the
// process records, connects the event stream, restarts the core after a repaired database,
// and stops or kills it.
#pragma once

#include <deque>
#include <optional>

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTimer>

namespace corvane {
class ProcessManager;
}

namespace corvane::gui {

class AppManager;
class EventRequestManager;
class RequestManager;
class UpgradeManager;

class CoreManager : public QObject {
  Q_OBJECT
 public:
  static constexpr int API_PORT_CHECK_INTERVAL_MS = 100;
  static constexpr int API_PORT_CHECK_TIMEOUT_SECONDS = 120;
  static constexpr std::size_t CORE_OUTPUT_DEQUE_LENGTH = 10;
  static constexpr int EXITCODE_DATABASE_IS_CORRUPTED = 99;
  // Restarts after a repaired database in a row before the core counts as failed.
  static constexpr int MAX_CORRUPTION_RESTARTS = 3;
  // A core that has not ended this long after it was asked to shut down is killed: the
  // window (or the feedback dialog that waits for the core) must not wait forever.
  static constexpr int CORE_SHUTDOWN_TIMEOUT_MS = 60000;

  CoreManager(QString root_state_dir, std::optional<int> api_port, QString api_key, AppManager* app_manager,
              ProcessManager* process_manager, EventRequestManager* events_manager, RequestManager* request_manager,
              QObject* parent = nullptr);
  ~CoreManager() override;

  // Starts (or finds) the core. `core_args` and `core_env` replace the defaults when given.
  void start(std::optional<QStringList> core_args = {}, std::optional<QProcessEnvironment> core_env = {},
             QObject* upgrade_manager = nullptr, bool run_core = true);
  // Stops the core: a shutdown request when it is connected, else a kill. With
  // `quit_app_on_core_finished`, the application quits once the core has ended.
  void stop(bool quit_app_on_core_finished = true);
  void kill_core_process();
  void set_shutdown_timeout_ms(int timeout_ms) { shutdown_timeout_ms_ = timeout_ms; }
  // The last chunks of the core's standard error (or output); each line prefixed with "> "
  // when quoted.
  QString get_last_core_output(bool quoted = true) const;

  bool shutting_down() const { return shutting_down_; }
  bool use_existing_core() const { return use_existing_core_; }
  bool core_connected() const { return core_connected_; }
  bool core_running() const { return core_running_; }
  bool core_finished() const { return core_finished_; }
  std::optional<int> api_port() const { return api_port_; }
  QProcess* core_process() const { return core_process_; }

  // The given API port was taken when the GUI started: either by a core to reuse, or by
  // something else, which the failed probe then reports.
  void set_api_port_in_use(bool in_use) { api_port_in_use_ = in_use; }

  // Tests run another program as the core.
  void set_core_executable(const QString& path) { core_executable_ = path; }

  // The message logged and reported when the core ended outside shutdown.
  static QString unexpected_finish_message(int exit_code, QProcess::ExitStatus exit_status);

 signals:
  // The core ended with 99 and was started again (the repair message is shown).
  void core_restarted_after_corruption();

 private slots:
  void start_corvane_core();

 private:
  void on_core_started();
  void check_core_api_port();
  void on_core_connected();
  void on_core_stdout_read_ready();
  void on_core_stderr_read_ready();
  void on_core_finished(int exit_code, QProcess::ExitStatus exit_status);
  void send_shutdown_request();

  QString root_state_dir_;
  std::optional<int> api_port_;
  QString api_key_;
  QPointer<AppManager> app_manager_;
  ProcessManager* process_manager_;
  QPointer<EventRequestManager> events_manager_;
  QPointer<RequestManager> request_manager_;
  QPointer<QObject> upgrade_manager_;
  std::optional<QStringList> core_args_;
  std::optional<QProcessEnvironment> core_env_;
  QString core_executable_;
  QProcess* core_process_ = nullptr;
  QTimer* check_port_timer_;
  QDateTime core_start_time_;

  int shutdown_timeout_ms_ = CORE_SHUTDOWN_TIMEOUT_MS;
  bool core_started_ = false;
  bool core_running_ = false;
  bool core_connected_ = false;
  bool shutting_down_ = false;
  bool core_finished_ = false;
  bool should_quit_app_on_core_finished_ = false;
  bool use_existing_core_ = true;
  int corruption_restarts_ = 0;
  bool api_port_in_use_ = false;

  std::deque<QString> last_core_stdout_output_;
  std::deque<QString> last_core_stderr_output_;
};

// Core output as text: UTF-8, or ASCII with backslash escapes for bytes that are not.
QString decode_core_output(const QByteArray& bytes);

}  // namespace corvane::gui
