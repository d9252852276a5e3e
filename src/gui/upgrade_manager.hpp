// Brings the state directory up to the running version before the core starts: refuses
// versions too old to upgrade from, offers to delete the state of older versions, forks the
// state directory and runs the upgrader on a worker thread while the loading page shows its
// progress. Also shows the new-version dialog when the core announces a newer release.
#pragma once

#include <atomic>
#include <memory>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QThread>

class QSettings;
class QWidget;

namespace corvane::upgrade {
class VersionHistory;
}

namespace corvane::gui {

class ConfirmationDialog;

// Runs on its own thread; talks to the main thread only through queued signals.
class StateDirUpgradeWorker : public QObject {
  Q_OBJECT
 public:
  explicit StateDirUpgradeWorker(std::shared_ptr<upgrade::VersionHistory> history);

  // Asks the running upgrade to stop at its next check (any thread).
  void stop_upgrade() { interrupted_ = true; }

 public slots:
  void run();

 signals:
  // An empty `error_class` means success.
  void finished(const QString& error_class, const QString& error_message, bool database_corrupted);
  void cancelled(const QString& reason);
  void status_update(const QString& text);

 private:
  std::shared_ptr<upgrade::VersionHistory> history_;
  std::atomic<bool> interrupted_{false};
};

class UpgradeManager : public QObject {
  Q_OBJECT
 public:
  static constexpr const char* LAST_SUPPORTED_VERSION = "7.5";

  UpgradeManager(QWidget* window, QSettings* gui_settings, std::shared_ptr<upgrade::VersionHistory> history);
  ~UpgradeManager() override;

  // Runs the upgrade; the core manager waits for upgrader_finished.
  Q_INVOKABLE void start();
  // The skip button of the loading page.
  void stop_upgrade();
  // The core announced a newer release.
  void on_new_version_available(const QString& version);

  bool new_version_dialog_postponed() const { return new_version_dialog_postponed_; }

 signals:
  void upgrader_tick(const QString& text);
  void upgrader_finished();
  void upgrader_cancelled(const QString& reason);

 private:
  void offer_to_remove_old_state_dirs();
  void on_worker_finished(const QString& error_class, const QString& error_message, bool database_corrupted);
  void on_worker_cancelled(const QString& reason);
  void stop_worker();

  QPointer<QWidget> window_;
  QSettings* gui_settings_;
  std::shared_ptr<upgrade::VersionHistory> history_;
  bool new_version_dialog_postponed_ = false;
  QPointer<ConfirmationDialog> new_version_dialog_;
  StateDirUpgradeWorker* worker_ = nullptr;
  QThread* thread_ = nullptr;
};

}  // namespace corvane::gui
