/*
 * Routes errors to the user: GUI exceptions arrive through gui_error, core-reported maps through
 * core_error. Both log, record the error in the current process record, skip a type already seen
 * and, unless the app is quitting, open a FeedbackDialog. A CoreError, or a core error whose
 * should_stop is true, first goes through stop_corvane, which sets the shared corvane_stopped_
 * flag once. After that, gui_error only logs and core_error drops everything.
 */
#include "gui/error_handler.hpp"

#include <QCoreApplication>

#include "common/errors.hpp"
#include "common/exception_trace.hpp"
#include "common/logging.hpp"
#include "core/utilities/process_manager.hpp"
#include "gui/app_manager.hpp"
#include "gui/core_manager.hpp"
#include "gui/crash_reporter.hpp"
#include "gui/dialogs/feedback_dialog.hpp"
#include "gui/gui_errors.hpp"
#include "gui/qt_format.hpp"

namespace corvane::gui {
namespace {

// Excluded from the crash reporter's breadcrumbs: only the UI and core output are collected.
const common::Logger& log() {
  static const auto logger = common::get_logger("ErrorHandler");
  return logger;
}

// Rethrows to test the dynamic type, so every subclass of CoreError counts and any other exception
// gives false.
bool is_core_error(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const CoreError&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

// Missing keys give empty values; should_stop stays a QVariant so that null can be told apart from
// false.
ReportedError ReportedError::from_map(const QVariantMap& map) {
  ReportedError error;
  error.type = map.value(QStringLiteral("type")).toString();
  error.text = map.value(QStringLiteral("text")).toString();
  error.event = map.value(QStringLiteral("event")).toMap();
  error.additional_information = map.value(QStringLiteral("additional_information")).toMap();
  error.long_text = map.value(QStringLiteral("long_text")).toString();
  error.context = map.value(QStringLiteral("context")).toString();
  error.last_core_output = map.value(QStringLiteral("last_core_output")).toString();
  error.should_stop = map.value(QStringLiteral("should_stop"));
  return error;
}

ErrorHandler::ErrorHandler(ErrorHandlerHost* host, QObject* parent) : QObject(parent), host_(host) {}

FeedbackDialog* ErrorHandler::last_dialog() const { return last_dialog_; }

// Failures are only logged because this runs while an error is already being handled; a host
// without a process manager skips the record.
void ErrorHandler::record_error(const QString& text) {
  try {
    if (auto* manager = host_->host_process_manager()) manager->current_process().set_error(text.toStdString());
  } catch (const std::exception& e) {
    log()->warn("Cannot record the error in the process record: {}", e.what());
  }
}

void ErrorHandler::gui_error(std::exception_ptr error) {
  const QString type = QString::fromStdString(common::exception_class_name(error));
  const QString message = QString::fromStdString(common::exception_message(error));
  const QString traceback =
      type + QStringLiteral(": ") + message + QLatin1Char('\n') + QString::fromStdString(common::stack_trace_of(error));
  log()->info("Processing GUI error: {}", type);
  record_error(type + QStringLiteral(": ") + message);
  log()->error("{}", traceback);

  if (corvane_stopped_) {
    log()->info("Corvane has been stopped");
    return;
  }
  auto& reporter = GuiSentryReporter::instance();
  // Suppressed errors return before being marked handled.
  if (reporter.global_strategy == SentryStrategy::SEND_SUPPRESSED) {
    log()->info("GUI error was suppressed and not sent to Sentry: {}: {}", type, message);
    return;
  }
  // Deduplication is by class name: a second error of the same class with another message is
  // logged but not shown.
  if (!handled_types_.insert(type).second) {
    log()->info("This exception has been handled already");
    return;
  }

  ReportedError reported;
  reported.type = type;
  reported.text = traceback;
  reported.event = reporter.event_from_exception(error);

  // The stop comes before the dialog, so corvane_stopped_ is already true for its tag and for
  // stop_application_on_close.
  if (is_core_error(error)) {
    log()->info("It is a subclass of CoreError exception");
    if (auto* core_manager = host_->host_core_manager()) {
      reported.last_core_output = core_manager->get_last_core_output(/*quoted=*/false);
      log()->info("Last Core output:\n{}", core_manager->get_last_core_output(/*quoted=*/true));
    }
    stop_corvane(reported.text);
  }

  auto* app_manager = host_->host_app_manager();
  if (app_manager && app_manager->quitting_app()) return;
  show_feedback(reported, {{"source", "gui"}, {"corvane_stopped", corvane_stopped_}}, corvane_stopped_);
}

void ErrorHandler::core_error(const QVariantMap& map) {
  const ReportedError reported = ReportedError::from_map(map);
  // The handled set is shared with GUI errors and keyed by the type text, so a core type equal to
  // a GUI class name already seen is dropped too.
  if (corvane_stopped_ || !handled_types_.insert(reported.type).second) return;
  log()->info("Processing Core error: {}", reported.type);
  record_error(QStringLiteral("Core ") + reported.type + QStringLiteral(": ") + reported.text);
  log()->error("{}\n{}", reported.text, reported.long_text);

  // Only a real boolean true stops; a text "true" or null does not.
  if (reported.should_stop.type() == QVariant::Bool && reported.should_stop.toBool()) stop_corvane(reported.text);

  ReportedError shown = reported;
  // The dialog's copy loses the breadcrumbs, and the additional information reaches the crash
  // reporter even when no dialog follows.
  shown.event.remove(QStringLiteral("breadcrumbs"));
  GuiSentryReporter::instance().merge_additional_information(reported.additional_information);
  auto* app_manager = host_->host_app_manager();
  if (app_manager && app_manager->quitting_app()) return;
  show_feedback(shown, {{"source", "core"}, {"corvane_stopped", corvane_stopped_}}, corvane_stopped_);
}

void ErrorHandler::stop_corvane(const QString& text) {
  if (corvane_stopped_) return;
  corvane_stopped_ = true;
  host_->on_gui_stopped(text);
  // The core stops without quitting the app, which stays up for the feedback dialog.
  if (auto* core_manager = host_->host_core_manager()) core_manager->stop(/*quit_app_on_core_finished=*/false);
}

void ErrorHandler::show_feedback(const ReportedError& error, const QVariantMap& tags, bool stop_application_on_close) {
  auto* dialog = new FeedbackDialog(host_->host_window(), error, host_->host_version(), host_->host_start_time(),
                                    stop_application_on_close, tags, host_->host_core_manager(),
                                    host_->host_process_manager());
  // A QPointer, so last_dialog() returns null once the dialog is destroyed.
  last_dialog_ = dialog;
  emit feedback_dialog_shown(dialog);
  dialog->show();
}

}  // namespace corvane::gui
