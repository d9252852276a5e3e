/*
 * Drives the state-directory upgrade from the GUI thread while the work itself runs on a separate
 * QThread. start either finishes at once when there is no history, stops the application when the
 * last version is too old to upgrade, or moves a StateDirUpgradeWorker to a new thread and starts
 * it. Before starting the worker it may offer to delete old states. The worker reports back only
 * through queued signals: status text becomes upgrader_tick, success or failure goes to
 * on_worker_finished, and a disk shortage goes to on_worker_cancelled. Both handlers join and
 * delete the thread first. on_new_version_available shows at most one dialog and remembers an
 * ignored version in the GUI settings.
 */
#include "gui/upgrade_manager.hpp"

#include <QApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QUrl>

#include "common/errors.hpp"
#include "core/errors.hpp"
#include "core/logger/logger.hpp"
#include "core/upgrade/state_dir_upgrade.hpp"
#include "core/upgrade/version_history.hpp"
#include "gui/dialogs/confirmation_dialog.hpp"
#include "gui/gui_errors.hpp"
#include "gui/gui_settings.hpp"
#include "gui/translation.hpp"
#include "gui/utilities/formatting.hpp"

namespace corvane::gui {

namespace {

const common::Logger& log() {
  static const auto logger = common::get_logger("UpgradeManager");
  return logger;
}

// Where the new-version dialog sends the user.
const char* const WEBSITE = "https://www.corvane.org";

// A modal box the test hook can find and answer by name.
QMessageBox* message_box(QWidget* parent, QMessageBox::Icon icon, const char* name, const QString& title,
                         const QString& text) {
  auto* box = new QMessageBox(icon, title, text, QMessageBox::NoButton, parent);
  box->setObjectName(QString::fromLatin1(name));
  // The box frees itself when closed. The caller that reads the clicked button after exec turns
  // this off.
  box->setAttribute(Qt::WA_DeleteOnClose);
  return box;
}

}  // namespace

StateDirUpgradeWorker::StateDirUpgradeWorker(std::shared_ptr<upgrade::VersionHistory> history)
    : history_(std::move(history)) {}

void StateDirUpgradeWorker::run() {
  try {
    upgrade::StateDirUpgradeOptions options;
    // The upgrader polls this callback. stop_upgrade sets the atomic flag from any thread.
    options.interrupt_upgrade_event = [this] { return interrupted_.load(); };
    // This is emitted on the worker thread. The queued connection in start delivers it on the GUI
    // thread.
    options.status_update = [this](const std::string& text) { emit status_update(QString::fromStdString(text)); };
    upgrade::upgrade_state_directory(*history_, options);
    emit finished(QString(), QString(), false);
  } catch (const upgrade::NoDiskSpaceAvailableError& error) {
    // The text shows the shortfall, not the total needed: with 5 GB required and 3 GB available it
    // reports 2 GB.
    const double missing = static_cast<double>(error.required() - error.available());
    emit cancelled(tr_format("Not enough storage space available. \nCorvane requires at least %1 space to continue. "
                             "\n\nPlease free up the required space and re-run Corvane. ",
                             {format_size(missing)}));
  } catch (const DatabaseIsCorrupted& error) {
    // Corruption gets a fixed class name and the flag, so the manager shows an information box
    // instead of reporting an error.
    emit finished(QStringLiteral("DatabaseIsCorrupted"), QString::fromUtf8(error.what()), true);
  } catch (const std::exception& error) {
    // This handler must stay last: placed first, it would catch the more specific errors above.
    emit finished(QString::fromStdString(common::exception_class_name(error)), QString::fromUtf8(error.what()), false);
  }
}

UpgradeManager::UpgradeManager(QWidget* window, QSettings* gui_settings, std::shared_ptr<upgrade::VersionHistory> history)
    : QObject(window), window_(window), gui_settings_(gui_settings), history_(std::move(history)) {}

UpgradeManager::~UpgradeManager() { stop_worker(); }

void UpgradeManager::start() {
  log()->info("Start upgrade process");
  if (!history_) {
    // Without a readable history there is nothing to fork; the core starts on what exists.
    emit upgrader_finished();
    return;
  }
  const auto* last = history_->last_run_version();
  // With no last run version (a first run), both the ancient-version check and the removal offer
  // are skipped.
  if (last && last->is_ancient(LAST_SUPPORTED_VERSION)) {
    log()->info("Ancient version detected. Quitting Corvane.");
    auto* box = message_box(window_, QMessageBox::Critical, "ancient_version_box", tr_default("Ancient version detected"),
                            tr_default("You are running an old version of Corvane. It is not possible to upgrade from "
                                       "this version to the most recent one. Please do upgrade incrementally (download "
                                       "Corvane 7.10, upgrade, then download the most recent one, upgrade)."));
    box->addButton(QMessageBox::Ok)->setObjectName(QStringLiteral("ancient_version_ok"));
    // The application quits however the box is closed. start returns without a worker, so
    // upgrader_finished is never emitted.
    connect(box, &QMessageBox::finished, qApp, [] { QApplication::quit(); });
    box->open();
    return;
  }
  // The offer is made only when the previous run used a different version. Its exec() blocks start
  // until the user answers.
  if (last && last->version() != history_->code_version().version()) offer_to_remove_old_state_dirs();
  if (history_->code_version().should_be_copied)
    emit upgrader_tick(tr_default("Backing up state directory, please wait"));
  // The worker has no QObject parent, which moveToThread requires. stop_worker deletes it by hand.
  worker_ = new StateDirUpgradeWorker(history_);
  thread_ = new QThread();
  thread_->setObjectName(QStringLiteral("StateDirUpgradeThread"));
  worker_->moveToThread(thread_);
  // run executes on the new thread as soon as the thread starts.
  connect(thread_, &QThread::started, worker_, &StateDirUpgradeWorker::run);
  connect(worker_, &StateDirUpgradeWorker::status_update, this, &UpgradeManager::upgrader_tick, Qt::QueuedConnection);
  connect(worker_, &StateDirUpgradeWorker::finished, this, &UpgradeManager::on_worker_finished, Qt::QueuedConnection);
  connect(worker_, &StateDirUpgradeWorker::cancelled, this, &UpgradeManager::on_worker_cancelled, Qt::QueuedConnection);
  thread_->start();
}

void UpgradeManager::offer_to_remove_old_state_dirs() {
  // The most recent older version stays: it is what this one was copied from.
  const auto versions = history_->get_disposable_versions(1);
  if (versions.empty()) return;
  std::uint64_t total = 0;
  QString details;
  for (const auto* version : versions) {
    // The sizes are summed for the message text. The details get one tab-separated line per
    // version.
    const auto size = version->calc_state_size();
    total += size;
    details += QStringLiteral("%1\t%2\n").arg(QString::fromStdString(version->version()), format_size(static_cast<double>(size)));
  }
  auto* box = message_box(
      window_, QMessageBox::Question, "remove_old_state_dirs_box", tr_default("Delete state directories for old versions?"),
      tr_format("Press 'Yes' to remove state directories for older versions of Corvane and reclaim %1 of storage space. "
                "Corvane used those directories during upgrades from previous versions. Now those directories can be "
                "safely deleted. ",
                {format_size(static_cast<double>(total))}) +
          QStringLiteral("\n\n") +
          tr_default("If unsure, press 'No'. You will be able to remove those directories from the Settings->Data page "
                     "later."));
  box->setDetailedText(details);
  // The box must outlive exec() so clickedButton() can still be read. deleteLater frees it
  // afterwards.
  box->setAttribute(Qt::WA_DeleteOnClose, false);
  auto* no = box->addButton(QMessageBox::No);
  no->setObjectName(QStringLiteral("remove_old_state_dirs_no"));
  auto* yes = box->addButton(QMessageBox::Yes);
  yes->setObjectName(QStringLiteral("remove_old_state_dirs_yes"));
  // Deleting is never the default.
  box->setDefaultButton(no);
  box->exec();
  const bool confirmed = box->clickedButton() == yes;
  box->deleteLater();
  if (!confirmed) return;
  // The disposable list is fetched again after the dialog instead of reusing `versions`.
  for (auto* version : history_->get_disposable_versions(1)) {
    log()->info("Deleting the state of version {}", version->version());
    version->delete_state();
  }
}

void UpgradeManager::stop_upgrade() {
  // Does nothing when no worker is running.
  if (worker_) worker_->stop_upgrade();
}

void UpgradeManager::stop_worker() {
  // Returns at once when there is no thread, so the destructor and both handlers may each call it
  // in turn.
  if (!thread_) return;
  thread_->quit();
  // quit() ends the thread's event loop and wait() blocks until run has returned, so the worker is
  // never deleted while it is still running on the other thread.
  thread_->wait();
  delete worker_;
  delete thread_;
  worker_ = nullptr;
  thread_ = nullptr;
}

void UpgradeManager::on_worker_finished(const QString& error_class, const QString& error_message, bool database_corrupted) {
  stop_worker();
  if (error_class.isEmpty()) {
    emit upgrader_finished();
    return;
  }
  if (database_corrupted) {
    // upgrader_finished comes first so startup continues. open() shows the box without blocking.
    emit upgrader_finished();
    auto* box = message_box(window_, QMessageBox::Critical, "database_corruption_box", tr_default("Database corruption detected"),
                            tr_default("The corrupted database file was fixed") + QStringLiteral(":\n\n") + error_message);
    box->addButton(QMessageBox::Ok);
    box->open();
    return;
  }
  // Other failures are reported as "<class>: <message>", and upgrader_finished is not emitted.
  report_new_gui_error(UpgradeError((error_class + QStringLiteral(": ") + error_message).toStdString()));
}

void UpgradeManager::on_worker_cancelled(const QString& reason) {
  stop_worker();
  emit upgrader_cancelled(reason);
  // The reason is the translated shortfall text from the worker. Closing the box quits the
  // application.
  auto* box = message_box(window_, QMessageBox::Critical, "upgrade_cancelled_box", tr_default("Corvane Upgrade cancelled"), reason);
  box->addButton(QMessageBox::Ok)->setObjectName(QStringLiteral("upgrade_cancelled_ok"));
  connect(box, &QMessageBox::finished, qApp, [] { QApplication::quit(); });
  box->open();
}

void UpgradeManager::on_new_version_available(const QString& version) {
  if (!gui_settings_ || !window_) return;
  // A version the user chose to IGNORE earlier is not offered again.
  if (version == gui_settings_->value(QStringLiteral("last_reported_version")).toString()) return;
  // LATER suppresses the dialog for the rest of this manager's life, and the QPointer stops a
  // second dialog while one is still open.
  if (new_version_dialog_postponed_ || new_version_dialog_) return;
  auto* dialog = new ConfirmationDialog(
      window_, tr_default("New version available"),
      tr_format("Version %1 of Corvane is available. Do you want to visit the website to download the newest version?",
                {html_escape(version)}),
      {{tr_default("IGNORE"), ButtonKind::Normal}, {tr_default("LATER"), ButtonKind::Normal}, {tr_default("OK"), ButtonKind::Normal}});
  dialog->setObjectName(QStringLiteral("new_version_dialog"));
  new_version_dialog_ = dialog;
  connect(dialog, &ConfirmationDialog::button_clicked, this, [this, dialog, version](int button) {
    // Indices follow the button list order: 0 is IGNORE, 1 is LATER, 2 is OK.
    if (button == 0) {
      gui_settings_->setValue(QStringLiteral("last_reported_version"), version);
      // The ignored version is written to disk at once, so it still holds after a crash.
      sync_gui_settings(*gui_settings_);
    } else if (button == 1) {
      new_version_dialog_postponed_ = true;
    } else if (button == 2) {
      QDesktopServices::openUrl(QUrl(QString::fromLatin1(WEBSITE)));
    }
    dialog->close_dialog();
  });
  dialog->show();
}

}  // namespace corvane::gui
