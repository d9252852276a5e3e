/*
 * Builds the crash-report dialog. The constructor loads the form and fills the error box with the
 * error text, its long text and its context. It also fills a two-column list with process,
 * platform, argument, library-path and environment rows, each scrubbed by the reporter. The user
 * may delete rows through a context menu. on_send_clicked reads the rows that remain, groups them
 * by key and hands them to GuiSentryReporter::send_event; its callback, or an immediate failure,
 * leads to on_report_sent, which shows the outcome and closes the dialog. When
 * stop_application_on_close_ is set, closing stops the core and keeps the dialog open while the
 * core still runs.
 */
#include "gui/dialogs/feedback_dialog.hpp"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QMenu>
#include <QMessageBox>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QSysInfo>
#include <QTextEdit>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "common/logging.hpp"
#include "core/utilities/process_manager.hpp"
#include "gui/core_manager.hpp"
#include "gui/crash_reporter.hpp"
#include "gui/dialogs/dialog_container.hpp"
#include "gui/qt_format.hpp"
#include "gui/translation.hpp"
#include "gui/ui_loader.hpp"

namespace corvane::gui {
namespace {

// Function-local static, so the logger is created on first use and every later call shares it.
const common::Logger& log() {
  static const auto logger = common::get_logger("FeedbackDialog");
  return logger;
}

// Environment variables that hold secrets never enter a report.
bool is_secret_variable(const QString& name) { return is_secret_name(name); }

}  // namespace

// process_manager may be null. core_manager is held in a QPointer, so it reads as null once that
// object is destroyed.
FeedbackDialog::FeedbackDialog(QWidget* parent, const ReportedError& error, const QString& version,
                               const QDateTime& start_time, bool stop_application_on_close,
                               const QVariantMap& additional_tags, CoreManager* core_manager,
                               ProcessManager* process_manager)
    : QDialog(parent),
      error_(error),
      version_(version),
      start_time_(start_time),
      stop_application_on_close_(stop_application_on_close),
      additional_tags_(additional_tags),
      core_manager_(core_manager),
      process_manager_(process_manager) {
  setObjectName(QStringLiteral("feedback_dialog"));
  // Closing deletes the dialog. This is why on_report_sent parents its box to the parent widget,
  // and why the send callback checks a QPointer first.
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(tr_default("Unexpected error"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(load_form(QStringLiteral("feedback_dialog.ui"), this));
  resize(720, 620);

  // The widgets come from feedback_dialog.ui by object name, so these names must match the form.
  comments_ = find_child<QTextEdit>(this, QStringLiteral("comments_text_edit"));
  error_text_ = find_child<QTextEdit>(this, QStringLiteral("error_text_edit"));
  rows_ = find_child<QTreeWidget>(this, QStringLiteral("env_variables_list"));
  send_button_ = find_child<QPushButton>(this, QStringLiteral("send_report_button"));

  comments_->setPlaceholderText(
      tr_default("What were you doing before this crash happened? This information will help Corvane developers to "
                 "figure out and fix the issue quickly."));
  auto& reporter = GuiSentryReporter::instance();
  auto& scrubber = reporter.scrubber();
  // Outside test mode the error text goes through scrub_text; in test mode it is shown as given.
  const bool scrub = !reporter.is_in_test_mode();
  const auto clean = [&](const QString& text) { return scrub ? scrubber.scrub_text(text) : text; };

  // Trailing whitespace is trimmed so the joined text does not end in blank lines; e.g. a context
  // of "frame\n\n" becomes "frame".
  QString context = error_.context;
  while (!context.isEmpty() && context.back().isSpace()) context.chop(1);
  // The summary, long text and context are separated by marker lines. on_send_clicked sends
  // whatever this box then holds as the stack field.
  error_text_->setPlainText(clean(QStringList{error_.text, QStringLiteral("--LONG TEXT--"), error_.long_text,
                                              QStringLiteral("--CONTEXT--"), context}
                                      .join(QLatin1Char('\n'))));

  rows_->setColumnCount(2);
  rows_->setHeaderLabels({tr_default("Key"), tr_default("Value")});
  // Keys that repeat, such as sys.argv, sys.path and os.environ, get one row per value.
  // on_send_clicked later gathers them into one list under that key.
  add_row(QStringLiteral("os.getcwd"), QDir::currentPath());
  add_row(QStringLiteral("sys.executable"), QCoreApplication::applicationFilePath());
  add_row(QStringLiteral("os"), QSysInfo::kernelType());
  add_row(QStringLiteral("platform"), QSysInfo::prettyProductName());
  // on_send_clicked reads this row back by key as the report's os field: kernel type, kernel
  // version and CPU architecture joined by hyphens.
  add_row(QStringLiteral("platform.details"),
          QSysInfo::kernelType() + QLatin1Char('-') + QSysInfo::kernelVersion() + QLatin1Char('-') +
              QSysInfo::currentCpuArchitecture());
  add_row(QStringLiteral("platform.machine"), QSysInfo::currentCpuArchitecture());
  add_row(QStringLiteral("qt.version"), QString::fromLatin1(qVersion()));
  add_row(QStringLiteral("debug"), QStringLiteral("True"));
  // Uptime in whole seconds since start_time_; e.g. a start 90 seconds ago gives "90".
  add_row(QStringLiteral("corvane_uptime"), QString::number(start_time_.secsTo(QDateTime::currentDateTime())));
  for (const QString& argument : QCoreApplication::arguments()) add_row(QStringLiteral("sys.argv"), argument);
  for (const QString& path : QCoreApplication::libraryPaths()) add_row(QStringLiteral("sys.path"), path);
  // Variables whose names is_secret_variable rejects get no row at all. The values of the others
  // still pass through add_row's scrubbing.
  const auto environment = QProcessEnvironment::systemEnvironment();
  for (const QString& name : environment.keys())
    if (!is_secret_variable(name))
      add_row(QStringLiteral("os.environ"), name + QStringLiteral(": ") + environment.value(name));

  // A custom context menu lets the user remove single rows before sending.
  rows_->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(rows_, &QTreeWidget::customContextMenuRequested, this, &FeedbackDialog::show_rows_context_menu);
  // Cancel goes through QDialog::close and so reaches closeEvent, which may also stop the core.
  connect(find_child<QPushButton>(this, QStringLiteral("cancel_button")), &QPushButton::clicked, this, &QDialog::close);
  connect(send_button_, &QPushButton::clicked, this, &FeedbackDialog::on_send_clicked);

  reporter.collecting_breadcrumbs_allowed = false;
  if (reporter.is_in_test_mode()) {
    // Test runs report at once and end the application afterwards.
    stop_application_on_close_ = true;
    // Queued, so the send runs after the constructor has returned and the event loop resumes, when
    // the dialog is fully built.
    QMetaObject::invokeMethod(this, &FeedbackDialog::on_send_clicked, Qt::QueuedConnection);
  }
}

// Turns breadcrumb collection back on even when the dialog is deleted without closeEvent having
// run.
FeedbackDialog::~FeedbackDialog() { GuiSentryReporter::instance().collecting_breadcrumbs_allowed = true; }

void FeedbackDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  GuiSentryReporter::instance().add_breadcrumb(short_class_name(this) + QStringLiteral(".Show"));
}

// Each value loses its secrets first, and outside test mode also personal data via scrub_text. The
// row is made read-only, so the user can delete rows but not edit them.
void FeedbackDialog::add_row(const QString& key, const QString& value) {
  auto& reporter = GuiSentryReporter::instance();
  const bool scrub = !reporter.is_in_test_mode();
  // Secrets go even in test mode; personal data only outside it.
  const QString without_secrets = reporter.scrubber().scrub_secrets(value).toString();
  auto* item = new QTreeWidgetItem(
      rows_, {key, scrub ? reporter.scrubber().scrub_text(without_secrets) : without_secrets});
  item->setFlags(item->flags() & ~Qt::ItemIsEditable);
}

// Reads the rows back from the widget, top to bottom, so rows removed through the context menu are
// absent.
QList<QPair<QString, QString>> FeedbackDialog::information_rows() const {
  QList<QPair<QString, QString>> rows;
  for (int i = 0; i < rows_->topLevelItemCount(); ++i)
    rows << qMakePair(rows_->topLevelItem(i)->text(0), rows_->topLevelItem(i)->text(1));
  return rows;
}

QString FeedbackDialog::error_text() const { return error_text_->toPlainText(); }

// A menu appears only over an item, and it deletes itself when closed.
void FeedbackDialog::show_rows_context_menu(const QPoint& position) {
  QTreeWidgetItem* item = rows_->itemAt(position);
  if (!item) return;
  auto* menu = new QMenu(this);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  // Deleting the item removes it from rows_, so it drops out of information_rows and the report.
  menu->addAction(tr_default("Remove entry"), this, [item] { delete item; });
  menu->popup(rows_->viewport()->mapToGlobal(position));
}

void FeedbackDialog::on_send_clicked() {
  // Disabling the button first keeps further clicks from starting another send while this one
  // runs.
  send_button_->setEnabled(false);
  send_button_->setText(tr_default("SENDING..."));

  QString sysinfo;
  QVariantMap grouped;
  // sysinfo holds one "key TAB value" line per row. grouped maps each key to its values in row
  // order; e.g. two sys.argv rows a and b give sys.argv: [a, b].
  for (const auto& [key, value] : information_rows()) {
    sysinfo += key + QLatin1Char('\t') + value + QLatin1Char('\n');
    QVariantList values = grouped.value(key).toList();
    values << value;
    grouped.insert(key, values);
  }
  const QString comments = comments_->toPlainText();
  const QVariantMap post_data{{"version", version_},
                              {"machine", QSysInfo::currentCpuArchitecture()},
                              {"os", grouped.value("platform.details").toList().value(0)},
                              {"timestamp", QDateTime::currentSecsSinceEpoch()},
                              {"sysinfo", sysinfo},
                              {"comments", comments.isEmpty() ? QStringLiteral("Not provided") : comments},
                              {"stack", error_text()}};
  QStringList last_processes;
  // A std::exception while reading the last processes is only logged, and the report goes out with
  // the processes read so far.
  try {
    if (process_manager_)
      for (const auto& process : process_manager_->get_last_processes())
        last_processes << QString::fromStdString(process.describe());
  } catch (const std::exception& e) {
    log()->warn("Cannot read the last processes: {}", e.what());
  }
  // The dialog may be closed and deleted before the send finishes. The QPointer is then null, and
  // the callback does nothing.
  QPointer<FeedbackDialog> self(this);
  const bool sending = GuiSentryReporter::instance().send_event(
      error_.event, post_data, grouped, additional_tags_, error_.last_core_output, last_processes, [self](bool sent) {
        if (self) self->on_report_sent(sent);
      });
  // When send_event returns false, the failure box is shown right away.
  if (!sending) on_report_sent(false);
}

void FeedbackDialog::on_report_sent(bool sent) {
  // The box outlives this dialog, which is deleted when it closes.
  QWidget* owner = parentWidget();
  auto* box = sent ? new QMessageBox(QMessageBox::Information, tr_default("Report Sent"),
                                     tr_default("Successfully sent the report! Thanks for your contribution."),
                                     QMessageBox::Ok, owner)
                   : new QMessageBox(QMessageBox::Warning, tr_default("Report not sent"),
                                     tr_default("The report could not be sent."), QMessageBox::Ok, owner);
  box->setObjectName(QStringLiteral("feedback_result_message_box"));
  box->setAttribute(Qt::WA_DeleteOnClose);
  // In test mode the box is created but never opened. close() still runs, so with
  // stop_application_on_close_ set the core is stopped.
  if (!GuiSentryReporter::instance().is_in_test_mode()) box->open();
  close();
}

void FeedbackDialog::closeEvent(QCloseEvent* event) {
  // Breadcrumbs resume here already, because the dialog may stay alive below while the core shuts
  // down.
  GuiSentryReporter::instance().collecting_breadcrumbs_allowed = true;
  if (!stop_application_on_close_) {
    QDialog::closeEvent(event);
    return;
  }
  // The application ends once the core has ended; until then the dialog stays.
  if (core_manager_) core_manager_->stop(/*quit_app_on_core_finished=*/true);
  // Ignoring the event keeps the dialog open while the core runs. Each later close attempt asks
  // the core to stop again and checks again.
  if (core_manager_ && core_manager_->core_running()) {
    event->ignore();
    return;
  }
  // With no core manager, or once the core has stopped running, the close goes through and
  // WA_DeleteOnClose deletes the dialog.
  QDialog::closeEvent(event);
}

}  // namespace corvane::gui
