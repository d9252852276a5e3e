/*
 * Opens the QSettings store and keeps its file mode at owner read and write, both when the file is
 * first created and after each sync. The other helpers read values that may be stored in more than
 * one form: booleans as bool or text, and the API key as bytes or text.
 */
#include "gui/gui_settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include "common/logging.hpp"
#include "gui/qt_format.hpp"

namespace corvane::gui {
namespace {

void make_owner_only(const QString& path) {
  // Skips an empty or absent path; a chmod failure only produces a warning.
  if (path.isEmpty() || !QFileInfo::exists(path)) return;
  if (::chmod(QFile::encodeName(path).constData(), S_IRUSR | S_IWUSR) != 0)
    common::get_logger("GuiSettings")->warn("Cannot make {} readable by its owner only", path);
}

}  // namespace

std::unique_ptr<QSettings> open_gui_settings() {
  auto settings = std::make_unique<QSettings>(QString::fromLatin1(GUI_SETTINGS_IDENTIFIER));
  // Create the file owner-only before anything is written to it: later saves keep its mode.
  const QString path = settings->fileName();
  if (!QFileInfo::exists(path)) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    // O_EXCL creates the file only if it is still absent; if that fails, fd is negative and
    // make_owner_only below still applies the mode.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL, S_IRUSR | S_IWUSR);
    if (fd >= 0) ::close(fd);
  }
  make_owner_only(path);
  return settings;
}

void sync_gui_settings(QSettings& settings) {
  settings.sync();
  make_owner_only(settings.fileName());
}

bool get_bool_setting(const QSettings& settings, const QString& key, bool default_value) {
  if (!settings.contains(key)) return default_value;
  const QVariant value = settings.value(key);
  if (value.type() == QVariant::Bool) return value.toBool();
  // Any other form is false, for example the text "True" or the number 1.
  return value.type() == QVariant::String && value.toString() == QStringLiteral("true");
}

QString generate_api_key() {
  QByteArray bytes(16, Qt::Uninitialized);
  // QRandomGenerator::system() draws from the operating system's secure source.
  QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
  return QString::fromLatin1(bytes.toHex());
}

std::optional<QString> read_api_key(const QSettings& settings) {
  if (!settings.contains(QStringLiteral("api_key"))) return std::nullopt;
  const QVariant value = settings.value(QStringLiteral("api_key"));
  switch (value.type()) {
    case QVariant::ByteArray:
      return QString::fromLatin1(value.toByteArray());
    case QVariant::String:
      return value.toString();
    default:
      throw std::runtime_error(
          std::string("Got unexpected value type of api_key from gui settings (should be str or bytes): ") +
          value.typeName());
  }
}

QString ensure_api_key(QSettings& settings, const std::optional<QString>& given) {
  QString key;
  if (given && !given->isEmpty()) key = *given;
  else if (auto stored = read_api_key(settings); stored && !stored->isEmpty()) key = *stored;
  else key = generate_api_key();
  // An empty given or stored key counts as absent; the key is stored as bytes, which read_api_key
  // accepts back.
  settings.setValue(QStringLiteral("api_key"), key.toLatin1());
  sync_gui_settings(settings);
  return key;
}

}  // namespace corvane::gui
