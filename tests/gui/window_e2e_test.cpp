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

using namespace corvane;
using namespace corvane::gui::testing;

namespace {

const QString API_KEY = QStringLiteral("5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a");

// A client of the test hook on 127.0.0.1:5500.
class WindowDriver {
 public:
  bool connect_to_window(int timeout_ms) {
    return wait_until(
        [&] {
          if (socket_.state() == QAbstractSocket::ConnectedState) return true;
          socket_.abort();
          socket_.connectToHost(QHostAddress::LocalHost, 5500);
          return socket_.waitForConnected(200);
        },
        timeout_ms);
  }

  // Sends a command without waiting for its answer (for one that ends the program).
  void send(const char* name, const QString& object) {
    socket_.write(QJsonDocument(QJsonObject{{"token", API_KEY}, {"id", ++last_id_}, {"command", name}, {"object", object}})
                      .toJson(QJsonDocument::Compact) +
                  '\n');
    socket_.flush();
  }

  // Runs one command; throws with the hook's reason when it fails.
  QJsonValue call(QJsonObject command, int timeout_ms = 15000) {
    command.insert("token", API_KEY);
    command.insert("id", ++last_id_);
    socket_.write(QJsonDocument(command).toJson(QJsonDocument::Compact) + '\n');
    socket_.flush();
    std::optional<QJsonObject> reply;
    wait_until([&] {
      read_lines();
      for (int i = 0; i < pending_.size(); ++i)
        if (pending_[i].value("id").toInt() == last_id_) {
          reply = pending_.takeAt(i);
          return true;
        }
      return socket_.state() != QAbstractSocket::ConnectedState;
    }, timeout_ms);
    if (!reply) throw std::runtime_error("No answer to " + QJsonDocument(command).toJson().toStdString());
    if (!reply->value("ok").toBool()) throw std::runtime_error(reply->value("error").toString().toStdString());
    return reply->value("result");
  }

  QJsonValue call(const char* name, const QString& object = {}, QJsonObject extra = {}) {
    extra.insert("command", name);
    if (!object.isEmpty()) extra.insert("object", object);
    return call(extra);
  }

  bool wait_for(const std::function<bool()>& condition, int timeout_ms = 20000) {
    return wait_until([&] {
      try {
        return condition();
      } catch (const std::exception&) {
        return false;
      }
    }, timeout_ms);
  }

  bool visible(const QString& object) { return call("find", object).toObject().value("visible").toBool(); }
  QJsonValue property(const QString& object, const QString& name) { return call("property", object, {{"name", name}}); }

  void screenshot(const QString& file, const QString& object = {}) {
    const QByteArray png = QByteArray::fromBase64(call("screenshot", object).toString().toLatin1());
    QFile out(QDir(screenshot_dir()).filePath(file));
    out.open(QIODevice::WriteOnly);
    out.write(png);
  }

  QStringList crash_events() {
    read_lines();
    QStringList texts;
    for (const auto& message : pending_)
      if (message.value("event").toString() == "crash") texts << message.value("text").toString();
    return texts;
  }

  QTcpSocket& socket() { return socket_; }

 private:
  void read_lines() {
    while (socket_.canReadLine()) pending_ << QJsonDocument::fromJson(socket_.readLine()).object();
  }

  QTcpSocket socket_;
  QList<QJsonObject> pending_;
  int last_id_ = 0;
};

// One user's installation: a fresh state folder, settings folder and single-instance name.
struct Installation {
  QString home = scratch_dir();
  QString root = QDir(home).filePath("state");
  QString app_name = QString("corvane-e2e-%1").arg(QRandomGenerator::global()->generate());

  QProcessEnvironment environment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("QT_QPA_PLATFORM");
    env.insert("TSTATEDIR", root);
    env.insert("XDG_CONFIG_HOME", QDir(home).filePath("config"));
    env.insert("XDG_RUNTIME_DIR", home);
    env.insert("CORVANE_APP_NAME", app_name);
    env.insert("CORE_API_KEY", API_KEY);
    return env;
  }

  // Whatever a failed test leaves running is killed: the windows started here and their cores.
  ~Installation() {
    for (const auto& process : started_) {
      if (!process || process->state() == QProcess::NotRunning) continue;
      if (auto core = core_of(process->processId()); core && ::kill(core->pid, 0) == 0) ::kill(core->pid, SIGKILL);
      process->kill();
      process->waitForFinished(5000);
    }
  }

  QProcess* start(const QStringList& arguments) {
    auto* process = new QProcess();
    started_.emplace_back(process);
    process->setProcessEnvironment(environment());
    process->setWorkingDirectory(home);
    process->setStandardOutputFile(QDir(home).filePath(QString("gui-%1.out").arg(QRandomGenerator::global()->generate())));
    process->setStandardErrorFile(QDir(home).filePath("gui.err"), QIODevice::Append);
    process->start(qEnvironmentVariable("CORVANE_BINARY"), arguments);
    return process;
  }

  std::vector<std::unique_ptr<QProcess>> started_;

  std::vector<CorvaneProcess> records() const { return ProcessManager(root.toStdString()).get_last_processes(10); }

  std::optional<CorvaneProcess> core_of(qint64 gui_pid) const {
    for (const auto& record : records())
      if (record.kind == ProcessKind::Core && record.creator_pid == gui_pid) return record;
    return std::nullopt;
  }

  QString gui_log() const {
    QFile file(QDir(root).filePath("corvane-gui-info.log"));
    file.open(QIODevice::ReadOnly);
    return QString::fromUtf8(file.readAll());
  }
};

QByteArray read_proc(qint64 pid, const char* name) {
  QFile file(QString("/proc/%1/%2").arg(pid).arg(name));
  file.open(QIODevice::ReadOnly);
  return file.readAll();
}

// The parent of a process: the field after the state in /proc/<pid>/stat.
qint64 parent_pid(qint64 pid) {
  const QByteArray stat = read_proc(pid, "stat");
  const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
  return fields.value(1).toLongLong();
}

bool wait_finished(QProcess& process, int timeout_ms) {
  return wait_until([&] { return process.state() == QProcess::NotRunning; }, timeout_ms);
}

}  // namespace

class WindowEndToEndTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    QVERIFY2(!qEnvironmentVariableIsEmpty("CORVANE_BINARY"), "CORVANE_BINARY names the program under test");
    QVERIFY2(!qEnvironmentVariableIsEmpty("DISPLAY"), "runs under Xvfb");
  }

  void start_shows_the_window_and_closing_stops_both() {
    Installation installation;
    auto gui = installation.start({"--allow-code-injection"});
    const qint64 gui_pid = gui->processId();
    WindowDriver driver;
    QVERIFY(driver.connect_to_window(90000));
    QVERIFY(driver.wait_for([&] { return driver.property("corvane_window", "ui_started").toBool(); }));

    // A child core with the right environment.
    const auto core = installation.core_of(gui_pid);
    QVERIFY(core && core->api_port);
    const QByteArray environ = read_proc(core->pid, "environ");
    QVERIFY(environ.contains("\0CORE_API_KEY=" + API_KEY.toLatin1() + '\0'));
    QVERIFY(environ.contains("\0TSTATEDIR=" + installation.root.toUtf8() + '\0'));
    QVERIFY(environ.contains("\0CORVANE_GUI_PID=" + QByteArray::number(gui_pid) + '\0'));
    QVERIFY(read_proc(core->pid, "cmdline").endsWith(QByteArray("--core\0", 7)));
    QCOMPARE(parent_pid(core->pid), gui_pid);

    QVERIFY(driver.visible("left_menu"));
    QVERIFY(driver.visible("top_search_bar"));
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
    QVERIFY(wait_finished(*gui, 60000));
    QCOMPARE(gui->exitStatus(), QProcess::NormalExit);
    QCOMPARE(gui->exitCode(), 0);
    QVERIFY(wait_until([&] { return ::kill(core->pid, 0) != 0; }, 10000));
    int finished = 0;
    for (const auto& record : installation.records()) {
      if (record.pid != gui_pid && record.pid != core->pid) continue;
      QCOMPARE(record.exit_code, std::optional<int>(0));
      QVERIFY(!record.error_msg);
      ++finished;
    }
    QCOMPARE(finished, 2);
    QVERIFY(installation.gui_log().contains(QString("Got REST API port value from the Core process: %1").arg(*core->api_port)));
  }

  void a_second_start_hands_its_links_to_the_first() {
    Installation installation;
    auto first = installation.start({"--allow-code-injection"});
    WindowDriver driver;
    QVERIFY(driver.connect_to_window(90000));
    QVERIFY(driver.wait_for([&] { return driver.property("corvane_window", "ui_started").toBool(); }));

    const QString torrent = QDir(installation.home).filePath("some.torrent");
    QFile file(torrent);
    file.open(QIODevice::WriteOnly);
    file.write("d4:infod6:lengthi1e4:name1:a12:piece lengthi16384e6:pieces20:aaaaaaaaaaaaaaaaaaaaee");
    file.close();
    const QString magnet = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=e2e";
    auto second = installation.start({torrent, magnet});
    QVERIFY(wait_finished(*second, 60000));
    QCOMPARE(second->exitCode(), 98);

    QVERIFY(driver.wait_for([&] { return driver.property("corvane_window", "pending_uris").toArray().size() == 2; }));
    const QJsonArray received = driver.property("corvane_window", "pending_uris").toArray();
    QCOMPARE(received.at(0).toString(), QUrl::fromLocalFile(torrent).toString());
    QCOMPARE(received.at(1).toString(), magnet);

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

    QCOMPARE(::kill(core->pid, SIGKILL), 0);
    QVERIFY(driver.wait_for([&] { return !driver.crash_events().isEmpty(); }));
    QVERIFY(driver.crash_events().first().contains("The Corvane core has unexpectedly finished with exit code 9"));
    QVERIFY(driver.wait_for([&] { return driver.visible("feedback_dialog"); }));
    QVERIFY(!driver.visible("corvane_window"));
    const QString error = driver.call("text", "error_text_edit").toString();
    QVERIFY2(error.contains("The Corvane core has unexpectedly finished with exit code 9 and status: 1."), qPrintable(error));
    QVERIFY(error.contains("Error message: Killed"));
    driver.screenshot("dialog_core_crashed.png", "feedback_dialog");

    // Closing the dialog ends the program.
    driver.send("click", "cancel_button");
    QVERIFY(wait_finished(*gui, 30000));
  }

  void the_create_torrent_dialog_makes_a_real_torrent() {
    Installation installation;
    const QString content = QDir(installation.home).filePath("content");
    QDir().mkpath(content + "/nested");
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
      driver.call("click", button);
      QVERIFY(driver.wait_for([&] { return driver.visible("create_torrent_file_dialog"); }));
      driver.call("type", "fileNameEdit", {{"text", folder}});
      driver.call("key", "create_torrent_file_dialog", {{"key", "Return"}});
      QVERIFY(driver.wait_for([&] { return !driver.call("find", "create_torrent_file_dialog").toObject().value("found").toBool(); }));
    }
    QCOMPARE(driver.property("create_torrent_files_list", "count").toInt(), 2);
    QCOMPARE(driver.call("text", "file_export_dir").toString(), export_dir);
    driver.call("type", "create_torrent_name_field", {{"text", "e2e files"}});
    driver.screenshot("dialog_create_torrent_real.png");
    driver.call("click", "btn_create");

    const QString torrent_path = QDir(export_dir).filePath("e2e files.torrent");
    QVERIFY(driver.wait_for([&] { return QFileInfo(torrent_path).size() > 0; }, 60000));
    QVERIFY(driver.wait_for([&] { return !driver.call("find", "create_torrent_dialog").toObject().value("found").toBool(); }));
    lt::error_code error;
    lt::torrent_info info(torrent_path.toStdString(), error);
    QVERIFY2(!error, error.message().c_str());
    QCOMPARE(info.num_files(), 2);
    QCOMPARE(info.total_size(), std::int64_t(big.size() + 24));

    driver.call("close", "corvane_window");
    QVERIFY(wait_finished(*gui, 60000));
  }
};

CORVANE_GUI_TEST_MAIN(WindowEndToEndTest)
#include "window_e2e_test.moc"
