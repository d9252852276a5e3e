/*
 * Sorts command-line arguments into torrent links, routes those links and messages from other
 * instances to the window, and catches every exception thrown while an event is delivered.
 * QtSingleApplication owns the single-instance channel and re-emits its messages.
 * CorvaneApplication keeps the messages that start with "file" or "magnet" and forwards them,
 * together with file-open events for .torrent files, to the window's handle_uri. Nothing is
 * forwarded while no window is set.
 */
#include "gui/corvane_application.hpp"

#include <QFileInfo>
#include <QFileOpenEvent>
#include <QUrl>

#include "common/logging.hpp"
#include "gui/corvane_window.hpp"
#include "gui/gui_errors.hpp"
#include "gui/qt_format.hpp"

namespace corvane::gui {
namespace {

const common::Logger& log() {
  static const auto logger = common::get_logger("CorvaneApplication");
  return logger;
}

}  // namespace

// Skips argv[0]. Only existing regular files whose names end in ".torrent" (case-sensitive) become
// absolute file URLs; anything starting with "magnet" passes through unchanged. For example,
// ["app", "x.torrent", "--core"] with x.torrent present gives one file URL.
QStringList torrent_urls_to_send(const QStringList& arguments) {
  QStringList urls;
  for (const QString& argument : arguments.mid(1)) {
    const QFileInfo file(argument);
    if (argument.endsWith(QStringLiteral(".torrent")) && file.isFile()) {
      urls << QUrl::fromLocalFile(file.absoluteFilePath()).toString();
    } else if (argument.startsWith(QStringLiteral("magnet"))) {
      urls << argument;
    }
  }
  return urls;
}

// Looser than the sender's filter: any existing path that does not start with "--" is taken,
// directories and files of any suffix included.
QStringList torrent_urls_to_open(const QStringList& arguments) {
  QStringList urls;
  for (const QString& argument : arguments.mid(1)) {
    const QFileInfo file(argument);
    if (!argument.startsWith(QStringLiteral("--")) && file.exists()) {
      urls << QUrl::fromLocalFile(file.absoluteFilePath()).toString();
    } else if (argument.startsWith(QStringLiteral("magnet"))) {
      urls << argument;
    }
  }
  return urls;
}

QtSingleApplication::QtSingleApplication(const QString& app_name, int& argc, char** argv, bool start_local_server)
    : QApplication(argc, argv), channel_(new SingleInstanceChannel(app_name, start_local_server, this)) {
  connect(channel_, &SingleInstanceChannel::message_received, this, &QtSingleApplication::message_received);
}

// Returning false tells Qt the event was not handled; the process keeps running after the error
// has been reported.
bool QtSingleApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (...) {
    report_gui_error(std::current_exception());
    return false;
  }
}

CorvaneApplication::CorvaneApplication(const QString& app_name, int& argc, char** argv, bool start_local_server)
    : QtSingleApplication(app_name, argc, argv, start_local_server) {
  connect(this, &QtSingleApplication::message_received, this, &CorvaneApplication::on_message_received);
  // A second launch asks the first to come forward; this does nothing before the window exists.
  connect(channel(), &SingleInstanceChannel::activation_requested, this, [this] {
    if (corvane_window) corvane_window->raise_window();
  });
}

void CorvaneApplication::on_message_received(const QString& text) {
  // Other message texts are ignored.
  if (text.startsWith(QStringLiteral("file")) || text.startsWith(QStringLiteral("magnet"))) handle_uri(text);
}

void CorvaneApplication::handle_uri(const QString& uri) {
  if (corvane_window) corvane_window->handle_uri(uri);
}

void CorvaneApplication::parse_sys_args(const QStringList& arguments) {
  for (const QString& url : torrent_urls_to_open(arguments)) handle_uri(url);
  // Each flag found in the arguments sets its environment variable to "YES" in this process.
  const auto set = [&](const char* flag, const char* variable) {
    if (arguments.contains(QString::fromLatin1(flag))) qputenv(variable, "YES");
  };
  set("--testnet", "TESTNET");
  set("--wickmere-testnet", "WICKMERE_TESTNET");
  set("--chant-testnet", "CHANT_TESTNET");
  set("--tunnel-testnet", "TUNNEL_TESTNET");
}

void CorvaneApplication::send_torrent_file_path_to_primary_process(const QStringList& arguments) {
  const QStringList urls = torrent_urls_to_send(arguments);
  if (urls.isEmpty()) return;
  // Without a connection to a primary instance, the links are dropped after a warning.
  if (!is_running()) {
    log()->warn("Can't send torrent url: do not have a connection to a primary process");
    return;
  }
  log()->info("Sending {} torrent file{} to a primary process", urls.size(), urls.size() == 1 ? "" : "s");
  for (const QString& url : urls) send_message(url);
}

bool CorvaneApplication::event(QEvent* event) {
  if (event->type() == QEvent::FileOpen) {
    const QString file = static_cast<QFileOpenEvent*>(event)->file();
    if (file.endsWith(QStringLiteral(".torrent"))) handle_uri(QUrl::fromLocalFile(file).toString());
  }
  return QtSingleApplication::event(event);
}

}  // namespace corvane::gui
