/*
 * Checks that a download folder can be written to, creating it when needed and writing a scratch
 * file with a unique name. It also keeps the recent-folder list in QSettings under one key as
 * comma-joined hex of each folder's UTF-8 bytes, newest first. add_recent_download_location reads
 * the stored list through recent_download_locations before writing it back, so both share the one
 * key and its encoding.
 */
#include "gui/utilities/download_locations.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

namespace corvane::gui {
namespace {

// Settings key shared by the reader and the writer; because each entry is hex, a comma inside a
// path never splits it.
const QString RECENT_KEY = QStringLiteral("recent_download_locations");

}  // namespace

std::optional<QString> writability_error(const QString& folder) {
  if (folder.trimmed().isEmpty()) return QStringLiteral("No folder given");
  QDir dir(folder);
  // A missing folder is created together with all its parents, and a failure there is reported
  // before any file test.
  if (!dir.exists() && !QDir().mkpath(folder)) return QStringLiteral("Cannot create the folder %1").arg(folder);
  if (!QFileInfo(folder).isDir()) return QStringLiteral("%1 is not a folder").arg(folder);
  // A random UUID in the name keeps the probe off existing files, and NewOnly below makes the open
  // fail rather than overwrite one.
  QFile probe(dir.filePath(QStringLiteral("corvane_temp_delete_me_") + QUuid::createUuid().toString(QUuid::WithoutBraces)));
  if (!probe.open(QIODevice::WriteOnly | QIODevice::NewOnly)) return probe.errorString();
  probe.close();
  if (!probe.remove()) return probe.errorString();
  return std::nullopt;
}

QStringList recent_download_locations(const QSettings& settings) {
  const QVariant stored = settings.value(RECENT_KEY);
  // The store may give the comma-separated text back as a list.
  const QStringList encoded = stored.type() == QVariant::StringList || stored.type() == QVariant::List
                                  ? stored.toStringList()
                                  : stored.toString().split(QLatin1Char(','), Qt::SkipEmptyParts);
  QStringList folders;
  for (const QString& hex : encoded) {
    // An entry whose hex decodes to no bytes is dropped.
    const QString folder = QString::fromUtf8(QByteArray::fromHex(hex.trimmed().toLatin1()));
    if (!folder.isEmpty()) folders << folder;
  }
  return folders;
}

void add_recent_download_location(QSettings& settings, const QString& folder) {
  if (folder.isEmpty()) return;
  QStringList folders = recent_download_locations(settings);
  folders.removeAll(folder);
  folders.prepend(folder);
  QStringList encoded;
  // Only the newest MAX_RECENT_DOWNLOAD_LOCATIONS folders are kept, each as lowercase hex of its
  // UTF-8 bytes; e.g. "/a" is stored as "2f61".
  for (const QString& each : folders.mid(0, MAX_RECENT_DOWNLOAD_LOCATIONS)) encoded << QString::fromLatin1(each.toUtf8().toHex());
  settings.setValue(RECENT_KEY, encoded.join(QLatin1Char(',')));
}

}  // namespace corvane::gui
