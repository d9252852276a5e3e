// The GUI settings store (a QSettings file readable by its owner only) and the preferences
// that need more than a plain read: booleans, the API key.
#pragma once

#include <memory>
#include <optional>

#include <QSettings>
#include <QString>
#include <QVariant>

namespace corvane::gui {

// The reverse-domain identifier of the store; its last label is "corvane".
inline constexpr const char* GUI_SETTINGS_IDENTIFIER = "org.corvane";

// Opens the store and makes its file readable by its owner only.
std::unique_ptr<QSettings> open_gui_settings();

// Writes pending changes and keeps the file owner-only (the store holds the API key).
void sync_gui_settings(QSettings& settings);

// A boolean preference: set when stored as boolean true or the text "true"; `default_value`
// when absent.
bool get_bool_setting(const QSettings& settings, const QString& key, bool default_value);

// A fresh API key: 32 lower-case hexadecimal characters from 16 secure random bytes.
QString generate_api_key();

// The stored `api_key` (absent when none); throws std::runtime_error for a value that is
// neither bytes nor text.
std::optional<QString> read_api_key(const QSettings& settings);

// The key to use: `given`, else the stored one, else a new one. It is stored back.
QString ensure_api_key(QSettings& settings, const std::optional<QString>& given);

}  // namespace corvane::gui
