/*
 * Looks up texts in Qt's "@default" context and fills numbered placeholders itself. A translation
 * that drops, adds or renumbers placeholders then falls back to the source text instead of showing
 * misplaced values.
 */
#include "gui/translation.hpp"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QSet>

#include "common/logging.hpp"

namespace corvane::gui {
namespace {

// The placeholder numbers used in a text ("%1 of %2" -> {1, 2}).
QSet<int> placeholders(const QString& text) {
  // At most two digits are read, so "%100" counts as %10 followed by "0".
  static const QRegularExpression pattern(QStringLiteral("%(\\d{1,2})"));
  QSet<int> numbers;
  auto it = pattern.globalMatch(text);
  while (it.hasNext()) numbers.insert(it.next().captured(1).toInt());
  return numbers;
}

QString fill(QString text, const QStringList& values) {
  // One pass over the text, so a value that itself holds "%2" is never filled again.
  static const QRegularExpression pattern(QStringLiteral("%(\\d{1,2})"));
  QString result;
  int last = 0;
  auto it = pattern.globalMatch(text);
  while (it.hasNext()) {
    const auto match = it.next();
    result += text.mid(last, match.capturedStart() - last);
    const int index = match.captured(1).toInt() - 1;
    // A number with no value, such as %0, or %3 when there are two values, is kept literally.
    result += index >= 0 && index < values.size() ? values[index] : match.captured(0);
    last = match.capturedEnd();
  }
  result += text.mid(last);
  return result;
}

}  // namespace

QString tr_default(const char* text) { return QCoreApplication::translate("@default", text); }

QString tr_format(const char* text, const QStringList& values) {
  const QString translated = tr_default(text);
  QSet<int> expected;
  // The translation must use exactly %1 to %n. With two values it needs %1 and %2 and no %3.
  for (int i = 1; i <= values.size(); ++i) expected.insert(i);
  if (placeholders(translated) != expected) {
    common::get_logger("Translation")
        ->warn("The translation of \"{}\" does not fit its {} values; using the original text", text, values.size());
    return fill(QString::fromUtf8(text), values);
  }
  return fill(translated, values);
}

QString html_escape(const QString& plain) {
  // Escaping comes first so that the inserted <br/> stays markup.
  return plain.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br/>"));
}

}  // namespace corvane::gui
