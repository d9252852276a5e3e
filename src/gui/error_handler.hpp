// Where every error of the GUI ends: errors escaping GUI handlers and errors the core
// reports over the event stream. Each error type is shown once; a CoreError (or a core
// error that says so) stops the GUI.
#pragma once

#include <exception>
#include <set>

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

class QWidget;

namespace corvane {
class ProcessManager;
}

namespace corvane::gui {

class AppManager;
class CoreManager;
class FeedbackDialog;

// What the error handler needs from the main window.
class ErrorHandlerHost {
 public:
  virtual ~ErrorHandlerHost() = default;
  virtual QWidget* host_window() = 0;
  virtual CoreManager* host_core_manager() = 0;
  virtual AppManager* host_app_manager() = 0;
  virtual ProcessManager* host_process_manager() = 0;
  virtual QString host_version() const = 0;
  virtual QDateTime host_start_time() const = 0;
  // The GUI stops: announce the crash, remove the tray icon, stop refreshing, hide windows.
  virtual void on_gui_stopped(const QString& text) = 0;
};

// One error as the feedback dialog shows it (the core sends the same fields).
struct ReportedError {
  QString type;
  QString text;
  QVariantMap event;
  QVariantMap additional_information;
  QString long_text;
  QString context;
  QString last_core_output;
  QVariant should_stop;  // true, false or null

  static ReportedError from_map(const QVariantMap& map);
};

class ErrorHandler : public QObject {
  Q_OBJECT
 public:
  explicit ErrorHandler(ErrorHandlerHost* host, QObject* parent = nullptr);

  // Installed as the handler of every error that escapes a GUI handler.
  void gui_error(std::exception_ptr error);
  // An error the core reported ("corvane_exception").
  void core_error(const QVariantMap& reported_error);

  bool corvane_stopped() const { return corvane_stopped_; }
  FeedbackDialog* last_dialog() const;

 signals:
  void feedback_dialog_shown(FeedbackDialog* dialog);

 private:
  void stop_corvane(const QString& text);
  void show_feedback(const ReportedError& error, const QVariantMap& tags, bool stop_application_on_close);
  void record_error(const QString& text);

  ErrorHandlerHost* host_;
  std::set<QString> handled_types_;
  bool corvane_stopped_ = false;
  QPointer<FeedbackDialog> last_dialog_;
};

}  // namespace corvane::gui
