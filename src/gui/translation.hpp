// Every text the user sees goes through Qt's translation with the context "@default".
#pragma once

#include <QString>
#include <QStringList>

namespace corvane::gui {

// The translation of `text` in the context "@default".
// (Named apart from QObject::tr, which would pick the class as context.)
QString tr_default(const char* text);

// Translates `text` and fills its placeholders %1, %2, ... with `values`. When the
// translation's placeholders do not fit the values, the untranslated text is used and a
// warning is logged.
QString tr_format(const char* text, const QStringList& values);

// Plain text (from a peer, the core or the file system) made safe for a rich-text label:
// markup characters escaped, line breaks kept.
QString html_escape(const QString& plain);

}  // namespace corvane::gui
