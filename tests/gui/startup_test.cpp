// Start-up pieces: the settings store and its API key, the single-instance socket with the
// hand-over of torrent arguments, window geometry, and translated texts with placeholders.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTranslator>

#include "gui/corvane_application.hpp"
#include "gui/corvane_window.hpp"
#include "gui/gui_settings.hpp"
#include "gui/single_instance.hpp"
#include "gui/translation.hpp"
#include "gui_test_main.hpp"

using namespace corvane::gui;
using namespace corvane::gui::testing;

namespace {

// Only the permission bits are kept: masking with 0777 drops the file type and the setuid, setgid
// and sticky bits. If stat fails, the zeroed struct yields 0.
int file_mode(const QString& path) {
  struct stat info {};
  ::stat(QFile::encodeName(path).constData(), &info);
  return info.st_mode & 0777;
}

constexpr uid_t NOBODY = 65534;

// Runs `body` in a child process acting as user `nobody`; its exit status, or -1.
int as_other_user(const std::function<int()>& body) {
  // The child drops its group before its user, because once setuid has run a process that is not
  // root can no longer change its gid. 100 is the exit status when either step fails. _exit skips
  // the parent's exit handlers in the forked copy.
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0) ::_exit(100);
    ::_exit(body());
  }
  int status = -1;
  // The child is reaped by polling a non-blocking waitpid. If the wait times out, status keeps -1.
  wait_until([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 20000);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Sets (or, with a null value, removes) an environment variable until the end of the scope.
class EnvironmentOverride {
 public:
  // Remembers whether the variable was set, and what it held, before changing it. A null
  // QByteArray unsets the variable, while an empty but non-null one sets it to the empty string.
  EnvironmentOverride(const char* name, const QByteArray& value) : name_(name), had_(qEnvironmentVariableIsSet(name)) {
    previous_ = qgetenv(name);
    if (value.isNull()) qunsetenv(name);
    else qputenv(name, value);
  }
  // Puts the earlier value back, or unsets a variable that did not exist before.
  ~EnvironmentOverride() {
    if (had_) qputenv(name_, previous_);
    else qunsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object. The string literals used here
  // do.
  const char* name_;
  bool had_;
  QByteArray previous_;
};

// Gives German texts for two source strings and nothing for any other. The first text carries a %2
// that its source lacks, which makes it unusable with a single argument.
class BrokenTranslator : public QTranslator {
 public:
  QString translate(const char*, const char* source, const char*, int) const override {
    if (QByteArray(source) == "Download of %1 has finished.") return QStringLiteral("Fertig: %1 %2");
    if (QByteArray(source) == "Cannot save torrent file to %1") return QStringLiteral("Kann nicht nach %1 speichern");
    return {};
  }
  bool isEmpty() const override { return false; }
};

}  // namespace

class StartupTest : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    // A fresh settings store for each test.
    qputenv("XDG_CONFIG_HOME", scratch_dir().toUtf8());
  }

  // The key is 32 lowercase hex characters. It is stored as bytes in a file with mode 0600, and is
  // created only when no key is stored.
  void api_key_is_made_once_and_kept_private() {
    auto settings = open_gui_settings();
    const QString key = ensure_api_key(*settings, std::nullopt);
    QVERIFY(QRegularExpression("^[0-9a-f]{32}$").match(key).hasMatch());
    QCOMPARE(file_mode(settings->fileName()), 0600);
    QCOMPARE(settings->value("api_key").type(), QVariant::ByteArray);

    // Later starts read it back; more writes keep the file private.
    auto reopened = open_gui_settings();
    QCOMPARE(ensure_api_key(*reopened, std::nullopt), key);
    reopened->setValue("first_discover", true);
    sync_gui_settings(*reopened);
    QCOMPARE(file_mode(reopened->fileName()), 0600);
    // A fresh store opened after the extra write still yields the first key.
    QVERIFY(ensure_api_key(*open_gui_settings(), std::nullopt) == key);
    QVERIFY(generate_api_key() != key);
  }

  void a_given_key_wins_and_is_stored() {
    auto settings = open_gui_settings();
    ensure_api_key(*settings, std::nullopt);
    // A key passed in replaces the stored one and is what gets returned.
    QCOMPARE(ensure_api_key(*settings, QString("ffffffffffffffffffffffffffffffff")),
             QString("ffffffffffffffffffffffffffffffff"));
    // Read back through a new store, so the passed-in key was actually written to the file.
    QCOMPARE(*read_api_key(*open_gui_settings()), QString("ffffffffffffffffffffffffffffffff"));
  }

  // A key stored as bytes and one stored as text both read back as the same text.
  void stored_key_types_data() {
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QString>("expected");
    QTest::newRow("bytes") << QVariant(QByteArray("abcdefabcdefabcdefabcdefabcdefab")) << "abcdefabcdefabcdefabcdefabcdefab";
    QTest::newRow("text") << QVariant(QString("0123456789abcdef0123456789abcdef")) << "0123456789abcdef0123456789abcdef";
  }

  void stored_key_types() {
    QFETCH(QVariant, stored);
    QFETCH(QString, expected);
    auto settings = open_gui_settings();
    settings->setValue("api_key", stored);
    QCOMPARE(*read_api_key(*settings), expected);
  }

  void a_key_of_another_type_is_refused() {
    auto settings = open_gui_settings();
    // An integer is neither text nor bytes, so read_api_key must throw.
    settings->setValue("api_key", 12345);
    try {
      read_api_key(*settings);
      QFAIL("no error");
    } catch (const std::runtime_error& e) {
      QVERIFY(QString(e.what()).startsWith(
          "Got unexpected value type of api_key from gui settings (should be str or bytes): "));
    }
  }

  // Only a real boolean, or the exact text "true" or "false", counts. "True" and the number 1 both
  // give false, even when the default is true. The default applies only when the key is absent.
  void boolean_preferences_data() {
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<bool>("default_value");
    QTest::addColumn<bool>("expected");
    QTest::newRow("absent, default true") << QVariant() << true << true;
    QTest::newRow("absent, default false") << QVariant() << false << false;
    QTest::newRow("boolean true") << QVariant(true) << false << true;
    QTest::newRow("text true") << QVariant(QString("true")) << false << true;
    QTest::newRow("text false") << QVariant(QString("false")) << true << false;
    QTest::newRow("text True") << QVariant(QString("True")) << true << false;
    QTest::newRow("number") << QVariant(1) << true << false;
  }

  void boolean_preferences() {
    QFETCH(QVariant, stored);
    QFETCH(bool, default_value);
    QFETCH(bool, expected);
    auto settings = open_gui_settings();
    // The row with an invalid QVariant writes nothing, which leaves the key absent.
    if (stored.isValid()) settings->setValue("debug", stored);
    QCOMPARE(get_bool_setting(*settings, "debug", default_value), expected);
  }

  void second_instance_hands_over_its_links() {
    // The process id goes into the name, so concurrent test runs do not share a socket.
    const QString name = QString("corvane-test-%1").arg(QCoreApplication::applicationPid());
    SingleInstanceChannel primary(name, /*start_local_server=*/true);
    QVERIFY(!primary.is_running());
    QVERIFY(primary.is_listening());
    QSignalSpy messages(&primary, &SingleInstanceChannel::message_received);
    QSignalSpy activated(&primary, &SingleInstanceChannel::activation_requested);

    const QString dir = scratch_dir();
    QStringList arguments{"corvane"};
    // All three files exist, but only the two .torrent files become file URLs. The magnet link is
    // passed on unchanged. notes.txt, "--testnet" and the missing missing.torrent are dropped, and
    // the order is kept.
    for (const char* file : {"one.torrent", "two.torrent", "notes.txt"}) {
      QFile f(QDir(dir).filePath(file));
      f.open(QIODevice::WriteOnly);
      arguments << f.fileName();
    }
    arguments << "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567" << "--testnet" << "missing.torrent";
    const QStringList urls = torrent_urls_to_send(arguments);
    QCOMPARE(urls, (QStringList{QUrl::fromLocalFile(arguments[1]).toString(), QUrl::fromLocalFile(arguments[2]).toString(),
                                arguments[4]}));

    // With no server of its own, the second channel finds the primary's listener and counts as
    // running.
    SingleInstanceChannel secondary(name, /*start_local_server=*/false);
    QVERIFY(secondary.is_running());
    for (const QString& url : urls) QVERIFY(secondary.send_message(url));
    QVERIFY(wait_until([&] { return messages.count() == 3; }));
    // Three links lead to a single activation request.
    QCOMPARE(activated.count(), 1);
    for (int i = 0; i < 3; ++i) QCOMPARE(messages.at(i).at(0).toString(), urls[i]);
  }

  void a_stale_socket_is_replaced() {
    const QString name = QString("corvane-stale-%1").arg(QCoreApplication::applicationPid());
    // A socket file without a listener, as a crashed instance leaves it.
    const QString path = single_instance_socket_path(name);
    // Binding creates the socket file, and closing without listen() leaves a file that nobody
    // accepts on.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    qstrncpy(address.sun_path, QFile::encodeName(path).constData(), sizeof address.sun_path);
    QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    QVERIFY(QFileInfo::exists(path));

    // Starting a primary must not fail because of the stale file.
    SingleInstanceChannel primary(name, /*start_local_server=*/true);
    QVERIFY(!primary.is_running());
    QVERIFY(primary.is_listening());
    SingleInstanceChannel secondary(name, /*start_local_server=*/false);
    QVERIFY(secondary.is_running());
  }

  void the_socket_lives_in_a_folder_of_this_user_only() {
    // The name contains "/.." and a space. The socket's file name must still have no slash, so the
    // name cannot lead out of the folder.
    const QString name = QString("corvane/../private %1").arg(QCoreApplication::applicationPid());
    const QString path = single_instance_socket_path(name);
    QVERIFY(!path.isEmpty());
    QVERIFY(!QFileInfo(path).fileName().contains('/'));
    struct stat folder {};
    // lstat checks the folder itself, so a symlink to a directory would not pass as one.
    QCOMPARE(::lstat(QFile::encodeName(QFileInfo(path).path()).constData(), &folder), 0);
    QVERIFY(S_ISDIR(folder.st_mode));
    QCOMPARE(folder.st_mode & 0777, 0700u);
    QCOMPARE(folder.st_uid, ::getuid());
    SingleInstanceChannel primary(name, /*start_local_server=*/true);
    QVERIFY(primary.is_listening());
    QVERIFY(QFileInfo::exists(path));
  }

  // Another user who made the folder first, or who listens where the links go, gets nothing.
  void a_folder_or_server_of_another_user_is_never_used() {
    // Acting as nobody needs setuid, which only root may call.
    if (::geteuid() != 0) QSKIP("acting as another user needs root");
    const QString shared = scratch_dir();
    ::chmod(QFile::encodeName(shared).constData(), 01777);
    // With XDG_RUNTIME_DIR unset and TMPDIR pointing at the shared folder, the socket folder is
    // expected at corvane-<uid> in it.
    EnvironmentOverride runtime("XDG_RUNTIME_DIR", QByteArray());
    EnvironmentOverride temporary("TMPDIR", QFile::encodeName(shared));
    const QString folder = QDir(shared).filePath(QString("corvane-%1").arg(::getuid()));
    const QByteArray folder_bytes = QFile::encodeName(folder);
    // nobody makes the folder first and asks for mode 0777.
    QCOMPARE(as_other_user([&] { return ::mkdir(folder_bytes.constData(), 0777) == 0 ? 0 : 1; }), 0);
    // An empty path means the folder was refused because it is not this user's.
    QCOMPARE(single_instance_socket_path("corvaneapp"), QString());
    {
      SingleInstanceChannel primary("corvaneapp", /*start_local_server=*/true);
      QVERIFY(!primary.is_listening());
      QVERIFY(!primary.is_running());
    }
    // Root deletes the folder so the next call can create it privately.
    QVERIFY(QDir(folder).removeRecursively());

    // The folder is private again; a server there that runs as another user is not spoken to.
    const QString path = single_instance_socket_path("corvaneapp");
    QVERIFY(!path.isEmpty());
    const QByteArray path_bytes = QFile::encodeName(path);
    // The pipe holds the secondary back until the child is listening.
    int ready[2];
    QCOMPARE(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      // Bound where only this user may bind, then listening as `nobody`: the credentials a
      // client sees are those of the listener.
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      struct sockaddr_un address {};
      address.sun_family = AF_UNIX;
      qstrncpy(address.sun_path, path_bytes.constData(), sizeof address.sun_path);
      // Bound while still root, in a folder only root may write to.
      if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(2);
      if (::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0 || ::listen(fd, 4) != 0) ::_exit(3);
      (void)!::write(ready[1], "r", 1);
      pollfd waiting{fd, POLLIN, 0};
      // Exit 4 when nobody connects, so the test also fails if the secondary never connects at
      // all. It passes only when the secondary connects and then sends nothing.
      if (::poll(&waiting, 1, 10000) <= 0) ::_exit(4);
      const int client = ::accept(fd, nullptr, nullptr);
      pollfd reading{client, POLLIN, 0};
      char byte;
      // Exits 1 if any byte arrived within 2 s, 0 otherwise.
      const bool got = ::poll(&reading, 1, 2000) > 0 && ::read(client, &byte, 1) > 0;
      ::_exit(got ? 1 : 0);
    }
    char signal;
    QCOMPARE(::read(ready[0], &signal, 1), 1);
    {
      SingleInstanceChannel secondary("corvaneapp", /*start_local_server=*/false);
      // The listener runs as nobody, so the secondary must treat the instance as not running and
      // refuse to send.
      QVERIFY(!secondary.is_running());
      QVERIFY(!secondary.send_message("magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567"));
    }
    int status = -1;
    QVERIFY(wait_until([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 20000));
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 0);  // the other user's server read nothing
    ::close(ready[0]);
    ::close(ready[1]);
  }

  void primary_opens_every_existing_path_and_magnet() {
    const QString dir = scratch_dir();
    QFile file(QDir(dir).filePath("folder.torrent"));
    file.open(QIODevice::WriteOnly);
    const QStringList arguments{"corvane", file.fileName(), dir, "magnet:?xt=urn:btih:aa", "--allow-code-injection",
                                "nothing-here"};
    // The folder path is opened as a file URL, and the magnet link as given. The flag and the
    // missing "nothing-here" are dropped.
    QCOMPARE(torrent_urls_to_open(arguments),
             (QStringList{QUrl::fromLocalFile(file.fileName()).toString(), QUrl::fromLocalFile(dir).toString(),
                          "magnet:?xt=urn:btih:aa"}));
  }

  void window_geometry_data() {
    QTest::addColumn<QPoint>("pos");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QRect>("expected");
    // All four rows use a 1280×800 screen at the origin.
    const QRect screen(0, 0, 1280, 800);
    QTest::newRow("fits") << QPoint(100, 50) << QSize(800, 600) << QRect(100, 50, 800, 600);
    // A position off the screen moves the window to the origin and keeps its size.
    QTest::newRow("monitor gone") << QPoint(2500, 100) << QSize(800, 600) << QRect(0, 0, 800, 600);
    QTest::newRow("too large") << QPoint(0, 0) << QSize(3000, 2000) << QRect(0, 0, 1280, 800);
    // 900 + 800 = 1700 passes the 1280 width, so the window moves to the origin with its size
    // kept.
    QTest::newRow("reaches past the edge") << QPoint(900, 300) << QSize(800, 600) << QRect(0, 0, 800, 600);
  }

  void window_geometry() {
    QFETCH(QPoint, pos);
    QFETCH(QSize, size);
    QFETCH(QRect, expected);
    // The screen rectangle is passed in, so no real display is needed.
    QCOMPARE(restored_geometry(pos, size, QRect(0, 0, 1280, 800)), expected);
  }

  void translations_with_placeholders() {
    BrokenTranslator translator;
    QCoreApplication::installTranslator(&translator);
    // A translation whose placeholders do not fit falls back to the original.
    QCOMPARE(tr_format("Download of %1 has finished.", {"ubuntu.iso"}), QString("Download of ubuntu.iso has finished."));
    QCOMPARE(tr_format("Cannot save torrent file to %1", {"/tmp"}), QString("Kann nicht nach /tmp speichern"));
    // A value that looks like a placeholder is not filled again.
    QCOMPARE(tr_format("Cannot save torrent file to %1", {"%1%2"}), QString("Kann nicht nach %1%2 speichern"));
    QCoreApplication::removeTranslator(&translator);
    // Angle brackets become entities, and the newline becomes <br/>.
    QCOMPARE(html_escape("<b>name</b>\nnext"), QString("&lt;b&gt;name&lt;/b&gt;<br/>next"));
  }
};

CORVANE_GUI_TEST_MAIN(StartupTest)
#include "startup_test.moc"
