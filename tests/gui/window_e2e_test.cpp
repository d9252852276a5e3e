// The real program as a user meets it, under Xvfb inside a private network namespace: the
// window starts its own core, hands links between instances, shows a killed core, creates a
// torrent and shuts everything down. The window is driven through its test hook.
#include <signal.h>
#include <sys/types.h>

#include <libtorrent/torrent_info.hpp>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpSocket>

#include "core/utilities/process_manager.hpp"
#include "gui_test_main.hpp"
#include "local_http_server.hpp"
#include "window_driver.hpp"

using namespace corvane;
using namespace corvane::gui::testing;

class WindowEndToEndTest : public QObject {
  Q_OBJECT

 private slots:
  // Runs once before the tests. Every test starts the binary that CORVANE_BINARY names and needs
  // an X display, so a missing variable fails here instead of in each test.
  void initTestCase() {
    QVERIFY2(!qEnvironmentVariableIsEmpty("CORVANE_BINARY"), "CORVANE_BINARY names the program under test");
    QVERIFY2(!qEnvironmentVariableIsEmpty("DISPLAY"), "runs under Xvfb");
  }

  void start_shows_the_window_and_closing_stops_both() {
    // Installation gives each test its own home and root state directory. start launches the
    // program with the listed arguments, and the driver then connects to that window, waiting up
    // to 90 s.
    Installation installation;
    auto gui = installation.start({"--allow-code-injection"});
    const qint64 gui_pid = gui->processId();
    WindowDriver driver;
    QVERIFY(driver.connect_to_window(90000));
    // Each test waits for ui_started before touching the window or looking for the core, so the
    // checks below run on a started interface.
    QVERIFY(driver.wait_for([&] { return driver.property("corvane_window", "ui_started").toBool(); }));

    // A child core with the right environment.
    const auto core = installation.core_of(gui_pid);
    // core_of finds the core that the GUI with this pid started; both its record and its REST API
    // port must be present.
    QVERIFY(core && core->api_port);
    // /proc/<pid>/environ holds the process's variables separated by NUL bytes. The core must
    // carry the API key, the installation's root as its state directory, and the GUI's pid.
    const QByteArray environ = read_proc(core->pid, "environ");
    QVERIFY(environ.contains("\0CORE_API_KEY=" + API_KEY.toLatin1() + '\0'));
    QVERIFY(environ.contains("\0TSTATEDIR=" + installation.root.toUtf8() + '\0'));
    QVERIFY(environ.contains("\0CORVANE_GUI_PID=" + QByteArray::number(gui_pid) + '\0'));
    // The explicit length of 7 keeps the NUL that ends the last argument in /proc/<pid>/cmdline; a
    // plain literal would stop before it.
    QVERIFY(read_proc(core->pid, "cmdline").endsWith(QByteArray("--core\0", 7)));
    // The core must be a direct child of the GUI process.
    QCOMPARE(parent_pid(core->pid), gui_pid);

    QVERIFY(driver.visible("left_menu"));
    QVERIFY(driver.visible("top_search_bar"));
    // The window's title carries the release number, 8.0.0 here.
    QCOMPARE(driver.call("text", "corvane_window").toString(), QString("Corvane 8.0.0"));

    // A new personal channel, named in the name dialog, appears in the left menu.
    driver.call("click", "left_menu_button_new_channel");
    QVERIFY(driver.wait_for([&] { return driver.visible("dialog_input"); }));
    driver.call("type", "dialog_input", {{"text", "My e2e channel"}});
    driver.call("key", "dialog_input", {{"key", "Return"}});
    QVERIFY(driver.wait_for([&] {
      return driver.property("channels_menu_list", "channel_names").toArray() == QJsonArray{"My e2e channel"};
    }));
    driver.screenshot("window_main.png");

    // Closing the window shuts the core down; both end cleanly and their records say so.
    driver.call("close", "corvane_window");
    // Closing runs the window's shutdown sequence. The GUI must end on its own within 60 s,
    // normally and with code 0.
    QVERIFY(wait_finished(*gui, 60000));
    QCOMPARE(gui->exitStatus(), QProcess::NormalExit);
    QCOMPARE(gui->exitCode(), 0);
    // kill with signal 0 sends nothing and fails once the pid no longer exists, so this waits up
    // to 10 s for the core to be gone.
    QVERIFY(wait_until([&] { return ::kill(core->pid, 0) != 0; }, 10000));
    // Records of other processes are skipped. Exactly the two records of this GUI and its core
    // must show exit code 0 and no error message.
    int finished = 0;
    for (const auto& record : installation.records()) {
      if (record.pid != gui_pid && record.pid != core->pid) continue;
      QCOMPARE(record.exit_code, std::optional<int>(0));
      QVERIFY(!record.error_msg);
      ++finished;
    }
    QCOMPARE(finished, 2);
    // The GUI's log must name the same port that the core's record holds.
    QVERIFY(installation.gui_log().contains(QString("Got REST API port value from the Core process: %1").arg(*core->api_port)));
  }

  void a_second_start_hands_its_links_to_the_first() {
    Installation installation;
    // Only the first instance gets the flag. The driver talks to it, while the second start passes
    // on its arguments.
    auto first = installation.start({"--allow-code-injection"});
    WindowDriver driver;
    QVERIFY(driver.connect_to_window(90000));
    QVERIFY(driver.wait_for([&] { return driver.property("corvane_window", "ui_started").toBool(); }));

    const QString torrent = QDir(installation.home).filePath("some.torrent");
    QFile file(torrent);
    file.open(QIODevice::WriteOnly);
    // A small torrent file, so that the second start passes one file path and one magnet link.
    file.write("d4:infod6:lengthi1e4:name1:a12:piece lengthi16384e6:pieces20:aaaaaaaaaaaaaaaaaaaaee");
    file.close();
    const QString magnet = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=e2e";
    // The second instance must end by itself within 60 s with exit code 98, leaving both links to
    // the first.
    auto second = installation.start({torrent, magnet});
    QVERIFY(wait_finished(*second, 60000));
    QCOMPARE(second->exitCode(), 98);

    // The first link opens the start-download dialog; the second waits its turn.
    QVERIFY(driver.wait_for([&] { return driver.visible("start_download_dialog"); }));
    QCOMPARE(driver.call("text", "torrent_name_label").toString(), torrent);
    QCOMPARE(driver.property("corvane_window", "pending_uris").toArray(), QJsonArray{magnet});
    driver.call("click", "download_cancel_button");
    QVERIFY(driver.wait_for([&] { return driver.call("text", "torrent_name_label").toString() == magnet; }));
    QVERIFY(driver.property("corvane_window", "pending_uris").toArray().isEmpty());
    driver.call("click", "download_cancel_button");
    QVERIFY(driver.wait_for([&] { return !driver.call("find", "start_download_dialog").toObject().value("found").toBool(); }));

    // The test chord raises an error in the GUI: it is shown, and the GUI keeps running.
    driver.call("key", "corvane_window", {{"key", "Ctrl+Alt+Shift+G"}});
    QVERIFY(driver.wait_for([&] { return driver.visible("feedback_dialog"); }));
    QVERIFY(driver.call("text", "error_text_edit").toString().startsWith(
        "CorvaneGuiTestException: Corvane GUI Test Exception"));
    driver.call("click", "cancel_button");
    QVERIFY(driver.wait_for([&] { return !driver.call("find", "feedback_dialog").toObject().value("found").toBool(); }));
    QVERIFY(driver.visible("corvane_window"));
    QVERIFY(driver.crash_events().isEmpty());

    driver.call("close", "corvane_window");
    QVERIFY(wait_finished(*first, 60000));
    QCOMPARE(first->exitCode(), 0);
  }

  void a_killed_core_is_shown_in_the_error_dialog() {
    Installation installation;
    auto gui = installation.start({"--allow-code-injection"});
    WindowDriver driver;
    QVERIFY(driver.connect_to_window(90000));
    QVERIFY(driver.wait_for([&] { return driver.property("corvane_window", "ui_started").toBool(); }));
    const auto core = installation.core_of(gui->processId());
    QVERIFY(core);

    // SIGKILL is signal 9, which is the exit code the crash event and the dialog report; status 1
    // is QProcess::CrashExit.
    QCOMPARE(::kill(core->pid, SIGKILL), 0);
    QVERIFY(driver.wait_for([&] { return !driver.crash_events().isEmpty(); }));
    QVERIFY(driver.crash_events().first().contains("The Corvane core has unexpectedly finished with exit code 9"));
    QVERIFY(driver.wait_for([&] { return driver.visible("feedback_dialog"); }));
    // While the feedback dialog shows the core's death, the main window is hidden.
    QVERIFY(!driver.visible("corvane_window"));
    const QString error = driver.call("text", "error_text_edit").toString();
    QVERIFY2(error.contains("The Corvane core has unexpectedly finished with exit code 9 and status: 1."), qPrintable(error));
    QVERIFY(error.contains("Error message: Killed"));
    driver.screenshot("dialog_core_crashed.png", "feedback_dialog");

    // Closing the dialog ends the program.
    driver.send("click", "cancel_button");
    // Cancelling the dialog must end the GUI within 30 s.
    QVERIFY(wait_finished(*gui, 30000));
  }

  void the_create_torrent_dialog_makes_a_real_torrent() {
    Installation installation;
    const QString content = QDir(installation.home).filePath("content");
    QDir().mkpath(content + "/nested");
    // 300 KiB of random bytes, 307200 in all, plus a 24-byte text file in nested give two files in
    // two folders.
    QByteArray big(300 * 1024, '\0');
    for (auto& byte : big) byte = static_cast<char>(QRandomGenerator::global()->generate());
    for (const auto& [name, data] : std::vector<std::pair<QString, QByteArray>>{
             {"movie.bin", big}, {"nested/readme.txt", "hello from the e2e test\n"}}) {
      QFile file(QDir(content).filePath(name));
      file.open(QIODevice::WriteOnly);
      file.write(data);
    }
    const QString export_dir = QDir(installation.home).filePath("export");
    QDir().mkpath(export_dir);

    auto gui = installation.start({"--allow-code-injection"});
    WindowDriver driver;
    QVERIFY(driver.connect_to_window(90000));
    QVERIFY(driver.wait_for([&] { return driver.property("corvane_window", "ui_started").toBool(); }));

    driver.call("click", "create_torrent_action");
    QVERIFY(driver.wait_for([&] { return driver.visible("create_torrent_dialog"); }));
    // The folder of the content, then the export folder, through the file dialogs.
    for (const auto& [button, folder] :
         std::vector<std::pair<QString, QString>>{{"create_torrent_choose_dir_button", content},
                                                  {"save_directory_chooser", export_dir}}) {
      // Each chooser button opens the same file dialog. The folder path is typed into its
      // fileNameEdit and accepted with Return, and the loop waits for the dialog to close before
      // the next button.
      driver.call("click", button);
      QVERIFY(driver.wait_for([&] { return driver.visible("create_torrent_file_dialog"); }));
      driver.call("type", "fileNameEdit", {{"text", folder}});
      driver.call("key", "create_torrent_file_dialog", {{"key", "Return"}});
      QVERIFY(driver.wait_for([&] { return !driver.call("find", "create_torrent_file_dialog").toObject().value("found").toBool(); }));
    }
    // Both files, the one in nested included, must be listed, and the export folder shown.
    QCOMPARE(driver.property("create_torrent_files_list", "count").toInt(), 2);
    QCOMPARE(driver.call("text", "file_export_dir").toString(), export_dir);
    driver.call("type", "create_torrent_name_field", {{"text", "e2e files"}});
    driver.screenshot("dialog_create_torrent_real.png");
    // btn_create writes "<name>.torrent" into the export folder. The file is awaited for up to 60
    // s until it is non-empty, and the dialog must close afterwards.
    driver.call("click", "btn_create");

    const QString torrent_path = QDir(export_dir).filePath("e2e files.torrent");
    QVERIFY(driver.wait_for([&] { return QFileInfo(torrent_path).size() > 0; }, 60000));
    QVERIFY(driver.wait_for([&] { return !driver.call("find", "create_torrent_dialog").toObject().value("found").toBool(); }));
    // The error_code overload reports an unreadable file through error instead of throwing.
    lt::error_code error;
    lt::torrent_info info(torrent_path.toStdString(), error);
    QVERIFY2(!error, error.message().c_str());
    QCOMPARE(info.num_files(), 2);
    // total_size sums both files: 307200 random bytes plus the 24 bytes of "hello from the e2e
    // test\n" make 307224.
    QCOMPARE(info.total_size(), std::int64_t(big.size() + 24));

    driver.call("close", "corvane_window");
    QVERIFY(wait_finished(*gui, 60000));
  }
};

CORVANE_GUI_TEST_MAIN(WindowEndToEndTest)
#include "window_e2e_test.moc"
