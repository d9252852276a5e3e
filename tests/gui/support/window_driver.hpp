// Drives the real program under test: a client of the window's test hook on 127.0.0.1:5500,
// and one user's installation (state, settings, single-instance name) that starts windows.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpSocket>

#include "core/utilities/process_manager.hpp"
#include "local_http_server.hpp"

namespace corvane::gui::testing {

// Sent as the token of every command and given to every started program as CORE_API_KEY, so the
// hook and the driver hold the same string.
inline const QString API_KEY = QStringLiteral("5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a");

// A client of the test hook on 127.0.0.1:5500.
class WindowDriver {
 public:
  // The hook is polled each round until it accepts. abort drops a failed attempt, then a new
  // connect waits up to 200 ms. The result is false only if timeout_ms passes without a
  // connection.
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
    // last_id_ is raised here as in call, so ids stay unique even though no reply to this command
    // is awaited.
    socket_.write(QJsonDocument(QJsonObject{{"token", API_KEY}, {"id", ++last_id_}, {"command", name}, {"object", object}})
                      .toJson(QJsonDocument::Compact) +
                  '\n');
    socket_.flush();
  }

  // Runs one command; throws with the hook's reason when it fails.
  QJsonValue call(QJsonObject command, int timeout_ms = 15000) {
    // The token and a fresh id overwrite any the caller set. Replies are matched by id. Other
    // lines, such as crash events, stay in pending_. A dropped connection ends the wait early, and
    // then the missing reply throws.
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
    // A reply with ok false throws with the hook's error text; otherwise only the result is
    // returned.
    if (!reply->value("ok").toBool()) throw std::runtime_error(reply->value("error").toString().toStdString());
    return reply->value("result");
  }

  // The object is left out when it is empty. extra carries any further arguments, for example the
  // property name.
  QJsonValue call(const char* name, const QString& object = {}, QJsonObject extra = {}) {
    extra.insert("command", name);
    if (!object.isEmpty()) extra.insert("object", object);
    return call(extra);
  }

  // An exception from the condition counts as false and polling goes on. This covers a call that
  // throws because the object does not exist yet.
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

  // The hook answers with base64 PNG data, which is decoded and written under screenshot_dir().
  void screenshot(const QString& file, const QString& object = {}) {
    const QByteArray png = QByteArray::fromBase64(call("screenshot", object).toString().toLatin1());
    QFile out(QDir(screenshot_dir()).filePath(file));
    out.open(QIODevice::WriteOnly);
    out.write(png);
  }

  // Crash events are read but not removed from pending_, so each call returns earlier crashes as
  // well as new ones.
  QStringList crash_events() {
    read_lines();
    QStringList texts;
    for (const auto& message : pending_)
      if (message.value("event").toString() == "crash") texts << message.value("text").toString();
    return texts;
  }

  QTcpSocket& socket() { return socket_; }

 private:
  // Only complete lines are parsed; a partial line stays in the socket for the next read. A line
  // that is not valid JSON becomes an empty object.
  void read_lines() {
    while (socket_.canReadLine()) pending_ << QJsonDocument::fromJson(socket_.readLine()).object();
  }

  QTcpSocket socket_;
  // Replies and events that no call has claimed yet.
  QList<QJsonObject> pending_;
  int last_id_ = 0;
};

// One user's installation: a fresh state folder, settings folder and single-instance name.
struct Installation {
  // Each installation gets its own scratch home. The app name has a random suffix, so two
  // installations never share the single-instance name.
  QString home = scratch_dir();
  QString root = QDir(home).filePath("state");
  QString app_name = QString("corvane-e2e-%1").arg(QRandomGenerator::global()->generate());

  // Variables added to (or, with an empty value, removed from) every start's environment.
  std::map<QString, QString> extra_environment;

  // QT_QPA_PLATFORM is removed so the started program does not inherit the offscreen platform that
  // the test main sets. extra_environment is applied last, so it can override the entries set here
  // or remove them.
  QProcessEnvironment environment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("QT_QPA_PLATFORM");
    env.insert("TSTATEDIR", root);
    env.insert("XDG_CONFIG_HOME", QDir(home).filePath("config"));
    env.insert("XDG_RUNTIME_DIR", home);
    env.insert("CORVANE_APP_NAME", app_name);
    env.insert("CORE_API_KEY", API_KEY);
    for (const auto& [name, value] : extra_environment) {
      if (value.isEmpty()) env.remove(name);
      else env.insert(name, value);
    }
    return env;
  }

  // Whatever a failed test leaves running is killed: the windows started here and their cores.
  ~Installation() {
    // Each started window that is still running is handled in turn. Its core is found before the
    // window is killed, because the lookup uses the window's pid. kill with signal 0 checks that
    // the core's pid still exists before it is sent SIGKILL.
    for (const auto& process : started_) {
      if (!process || process->state() == QProcess::NotRunning) continue;
      if (auto core = core_of(process->processId()); core && ::kill(core->pid, 0) == 0) ::kill(core->pid, SIGKILL);
      process->kill();
      process->waitForFinished(5000);
    }
  }

  // The process is owned by started_. Standard output goes to a new randomly named file for each
  // start, while standard error of every start is appended to one gui.err. The binary is named by
  // CORVANE_BINARY, and start does not wait for the program.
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

  // Reads the last 10 process records from this installation's state folder.
  std::vector<corvane::CorvaneProcess> records() const { return corvane::ProcessManager(root.toStdString()).get_last_processes(10); }

  // Returns the first Core record whose creator is the given window pid, or nothing if none of the
  // last 10 records matches.
  std::optional<corvane::CorvaneProcess> core_of(qint64 gui_pid) const {
    for (const auto& record : records())
      if (record.kind == corvane::ProcessKind::Core && record.creator_pid == gui_pid) return record;
    return std::nullopt;
  }

  // Returns an empty string when the log does not exist yet.
  QString gui_log() const {
    QFile file(QDir(root).filePath("corvane-gui-info.log"));
    file.open(QIODevice::ReadOnly);
    return QString::fromUtf8(file.readAll());
  }
};

// Reads a file from the Linux /proc tree; the result is empty when it cannot be read.
inline QByteArray read_proc(qint64 pid, const char* name) {
  QFile file(QString("/proc/%1/%2").arg(pid).arg(name));
  file.open(QIODevice::ReadOnly);
  return file.readAll();
}

// The parent of a process: the field after the state in /proc/<pid>/stat.
inline qint64 parent_pid(qint64 pid) {
  // The command name in parentheses may hold spaces, so the split starts two bytes after the last
  // ')'. Example: "12 (a b) S 45 ..." leaves "S 45 ...", and field 1 gives 45.
  const QByteArray stat = read_proc(pid, "stat");
  const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
  return fields.value(1).toLongLong();
}

// Polls through wait_until rather than blocking, so local servers and sockets keep being served
// while the program exits.
inline bool wait_finished(QProcess& process, int timeout_ms) {
  return wait_until([&] { return process.state() == QProcess::NotRunning; }, timeout_ms);
}

}  // namespace corvane::gui::testing
