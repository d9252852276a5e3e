// Shows an error that stopped or troubled Corvane and lets the user send a crash report
// with a comment; the report's rows can be removed before sending.
#pragma once

#include <QDateTime>
#include <QDialog>
#include <QPointer>
#include <QVariant>

#include "gui/error_handler.hpp"

class QPushButton;
class QTextEdit;
class QTreeWidget;

namespace corvane {
class ProcessManager;
}

namespace corvane::gui {

class CoreManager;

class FeedbackDialog : public QDialog {
  Q_OBJECT
 public:
  FeedbackDialog(QWidget* parent, const ReportedError& error, const QString& version, const QDateTime& start_time,
                 bool stop_application_on_close, const QVariantMap& additional_tags, CoreManager* core_manager,
                 ProcessManager* process_manager);
  ~FeedbackDialog() override;

  // The rows of the information list as (key, value) pairs.
  QList<QPair<QString, QString>> information_rows() const;
  QString error_text() const;
  bool stop_application_on_close() const { return stop_application_on_close_; }

 public slots:
  void on_send_clicked();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void add_row(const QString& key, const QString& value);
  void show_rows_context_menu(const QPoint& position);
  void on_report_sent(bool sent);

  ReportedError error_;
  QString version_;
  QDateTime start_time_;
  bool stop_application_on_close_;
  QVariantMap additional_tags_;
  QPointer<CoreManager> core_manager_;
  ProcessManager* process_manager_;
  QTextEdit* comments_;
  QTextEdit* error_text_;
  QTreeWidget* rows_;
  QPushButton* send_button_;
  bool closing_allowed_ = false;
};

}  // namespace corvane::gui
