// The upgrade manager's start-up paths offscreen, on real state directories: the question to
// remove old releases' state (No keeps them, Yes removes only the disposable one), a copy
// refused for want of space, and a release too old to upgrade from.
#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include "core/upgrade/version_history.hpp"
#include "dialog_host.hpp"
#include "gui/upgrade_manager.hpp"
#include "gui_test_main.hpp"
#include "local_http_server.hpp"

using namespace corvane::gui;
using namespace corvane::gui::testing;

namespace {

const char* const RESUME = "dlcheckpoints/0123456789abcdef0123456789abcdef01234567.conf";

void write_file(const QString& path, const QByteArray& text) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly)) throw std::runtime_error("cannot write " + path.toStdString());
  file.write(text);
}

// A root state directory where 7.11 and then 7.12 ran; each keeps a download's resume file and
// a configuration.
QString make_root(const QString& last_version = "7.12.0") {
  const QString root = scratch_dir();
  for (const char* version : {"7.11", "7.12"}) {
    const QDir dir(QDir(root).filePath(version));
    write_file(dir.filePath(RESUME), QByteArray("[download_defaults]\nhops = 1\n"));
    write_file(dir.filePath("corvaned.conf"), QByteArray("[general]\nversion_checker_enabled = False\n"));
  }
  write_file(QDir(root).filePath("version_history.json"),
             QString(R"({"last_version": "%1", "history": {"100": "7.11.0", "200": "%1"}})").arg(last_version).toUtf8());
  return root;
}

QMessageBox* find_box(const char* name) {
  for (auto* widget : QApplication::topLevelWidgets())
    if (widget->objectName() == QLatin1String(name) && widget->isVisible()) return qobject_cast<QMessageBox*>(widget);
  return nullptr;
}

}  // namespace

class UpgradeManagerTest : public QObject {
  Q_OBJECT

  std::unique_ptr<TestWindow> window_;
  std::unique_ptr<QSettings> gui_settings_;

  // Starts a manager for release 8.0.0 on `root`; `answer` names the button that answers the
  // clean-up question, and the question's default button is recorded.
  struct Started {
    std::unique_ptr<UpgradeManager> manager;
    std::unique_ptr<QSignalSpy> finished;
    std::unique_ptr<QSignalSpy> cancelled;
    QString asked_default;
    QString question_text;
  };
  Started start(const QString& root, const char* answer = nullptr,
                std::function<void(corvane::upgrade::VersionHistory&)> adjust = {}) {
    auto history = std::make_shared<corvane::upgrade::VersionHistory>(root.toStdString(), "8.0.0");
    if (adjust) adjust(*history);
    Started started;
    started.manager = std::make_unique<UpgradeManager>(window_.get(), gui_settings_.get(), history);
    started.finished = std::make_unique<QSignalSpy>(started.manager.get(), &UpgradeManager::upgrader_finished);
    started.cancelled = std::make_unique<QSignalSpy>(started.manager.get(), &UpgradeManager::upgrader_cancelled);
    if (answer) {
      // The question is modal: it is answered from the event loop it runs.
      QTimer::singleShot(0, [&started, answer] {
        wait_until([] { return find_box("remove_old_state_dirs_box") != nullptr; });
        auto* box = find_box("remove_old_state_dirs_box");
        if (!box) return;
        started.asked_default = box->defaultButton() ? box->defaultButton()->objectName() : QString();
        started.question_text = box->text();
        box->grab().save(QDir(screenshot_dir()).filePath("upgrade_remove_old_state_dirs.png"));
        box->findChild<QAbstractButton*>(QString::fromLatin1(answer))->click();
      });
    }
    started.manager->start();
    return started;
  }

 private slots:
  void init() {
    gui_settings_ = std::make_unique<QSettings>(QDir(scratch_dir()).filePath("gui.ini"), QSettings::IniFormat);
    window_ = std::make_unique<TestWindow>();
    window_->resize(800, 600);
    window_->show();
  }

  void cleanup() {
    window_.reset();
    gui_settings_.reset();
  }

  void old_state_is_removed_only_after_yes_and_the_copy_source_stays() {
    for (const char* answer : {"remove_old_state_dirs_no", "remove_old_state_dirs_yes"}) {
      const QString root = make_root();
      auto started = start(root, answer);
      QCOMPARE(started.asked_default, QString("remove_old_state_dirs_no"));
      QVERIFY(started.question_text.contains("Press 'Yes' to remove state directories for older versions"));
      QVERIFY(wait_until([&] { return started.finished->count() == 1; }, 30000));
      QCOMPARE(started.cancelled->count(), 0);
      const bool removed = QString(answer).endsWith("yes");
      QCOMPARE(QDir(QDir(root).filePath("7.11")).exists(), !removed);
      // The release copied from is never offered, and the copy is complete.
      QVERIFY(QFile::exists(QDir(root).filePath(QString("7.12/") + RESUME)));
      QVERIFY(QFile::exists(QDir(root).filePath(QString("8.0/") + RESUME)));
      QVERIFY(QFile::exists(QDir(root).filePath("8.0/corvaned.conf")));
    }
  }

  void too_little_space_cancels_and_changes_nothing() {
    const QString root = make_root();
    auto started = start(root, "remove_old_state_dirs_no", [](corvane::upgrade::VersionHistory& history) {
      history.free_space_probe = [](const std::filesystem::path&) { return std::uint64_t{4096}; };
    });
    QVERIFY(wait_until([&] { return started.cancelled->count() == 1; }, 30000));
    QCOMPARE(started.finished->count(), 0);
    const QString reason = started.cancelled->first().first().toString();
    QVERIFY2(reason.contains("Corvane requires at least 100.0 MB space"), qPrintable(reason));
    QVERIFY(wait_until([] { return find_box("upgrade_cancelled_box") != nullptr; }));
    auto* box = find_box("upgrade_cancelled_box");
    QCOMPARE(box->windowTitle(), QString("Corvane Upgrade cancelled"));
    QCOMPARE(box->text(), reason);
    box->grab().save(QDir(screenshot_dir()).filePath("upgrade_cancelled.png"));
    QVERIFY(!QDir(QDir(root).filePath("8.0")).exists());
    QVERIFY(!QDir(QDir(root).filePath("8.0_tmp_copy")).exists());
    QVERIFY(QDir(QDir(root).filePath("7.11")).exists());
    // Its OK button quits the program; the box goes without an answer here so that the
    // following tests keep their event loops.
    delete box;
  }

  void a_release_too_old_is_refused_before_anything_is_copied() {
    const QString root = make_root("7.4.2");
    QVERIFY(QDir(root).rename("7.12", "7.4"));
    auto started = start(root);
    QVERIFY(wait_until([] { return find_box("ancient_version_box") != nullptr; }));
    auto* box = find_box("ancient_version_box");
    QCOMPARE(box->windowTitle(), QString("Ancient version detected"));
    QVERIFY(box->text().contains("It is not possible to upgrade from this version to the most recent one"));
    box->grab().save(QDir(screenshot_dir()).filePath("upgrade_ancient_version.png"));
    wait_until([] { return false; }, 300);
    QCOMPARE(started.finished->count(), 0);
    QCOMPARE(started.cancelled->count(), 0);
    QVERIFY(!QDir(QDir(root).filePath("8.0")).exists());
    // OK ends the program (the last test here: quitting stops later event loops).
    QSignalSpy closed(box, &QMessageBox::finished);
    box->findChild<QAbstractButton*>("ancient_version_ok")->click();
    QCOMPARE(closed.count(), 1);
  }
};

CORVANE_GUI_TEST_MAIN(UpgradeManagerTest)

#include "upgrade_manager_test.moc"
