// Where downloads may go: the check that a folder can be written to, and the list of recent
// download folders kept in the GUI settings.
#pragma once

#include <optional>

#include <QSettings>
#include <QString>
#include <QStringList>

namespace corvane::gui {

inline constexpr int MAX_RECENT_DOWNLOAD_LOCATIONS = 5;

// Creates `folder` (and its parents) when missing, then creates and deletes a scratch file in
// it. Returns the reason when that fails, nothing when the folder is writable.
std::optional<QString> writability_error(const QString& folder);

// The "recent_download_locations" preference, decoded: newest first.
QStringList recent_download_locations(const QSettings& settings);
// Puts `folder` first (an older copy removed) and keeps at most five.
void add_recent_download_location(QSettings& settings, const QString& folder);

}  // namespace corvane::gui
