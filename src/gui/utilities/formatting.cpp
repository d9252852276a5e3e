/*
 * Turns byte counts, rates and time spans into short readable text, and builds magnet links.
 * magnet_link relies on form_encode for its name and tracker parts. safe_file_name reduces a name
 * that may hold a path to its last part.
 */
#include "gui/utilities/formatting.hpp"

#include <cmath>

namespace corvane::gui {

QString format_size(double bytes) {
  static const char* const prefixes[] = {"", "k", "M", "G", "T", "P", "E", "Z"};
  // Divides by 1024 until the magnitude is below 1024; e.g. 1536 gives 1.5 after one step, so "1.5
  // kB". fabs puts negative values on the same scale.
  for (const char* prefix : prefixes) {
    if (std::fabs(bytes) < 1024.0) return QStringLiteral("%1 %2B").arg(bytes, 0, 'f', 1).arg(QLatin1String(prefix));
    bytes /= 1024.0;
  }
  // Reached only when the value is still 1024 or more after eight divisions.
  return QStringLiteral("%1 YiB").arg(bytes, 0, 'f', 1);
}

QString format_speed(double bytes_per_second) { return format_size(bytes_per_second) + QStringLiteral("/s"); }

QString duration_to_string(double seconds) {
  // A year of about 365.249 days, in seconds.
  constexpr double YEAR = 31557513.6;
  // NaN and infinities also read as "Forever", and negative spans count as zero.
  if (!std::isfinite(seconds) || seconds >= 100 * YEAR) return QStringLiteral("Forever");
  if (seconds < 0) seconds = 0;
  const auto years = static_cast<long long>(std::floor(seconds / YEAR));
  double rest = seconds - static_cast<double>(years) * YEAR;
  // Weeks and smaller units come from the whole seconds left after full years, so fractions of a
  // second are dropped.
  const auto whole = static_cast<long long>(std::floor(rest));
  const long long weeks = whole / 604800;
  const long long days = whole % 604800 / 86400;
  const long long hours = whole % 86400 / 3600;
  const long long minutes = whole % 3600 / 60;
  const long long secs = whole % 60;
  const auto pair = [](long long first, const char* first_unit, long long second, const char* second_unit) {
    return QStringLiteral("%1%2 %3%4").arg(first).arg(QLatin1String(first_unit)).arg(second).arg(QLatin1String(second_unit));
  };
  // Takes the largest non-zero unit and the one below it; e.g. 12000 s gives hours 3 and minutes
  // 20, so "3h 20m". The second unit may be zero, as in "2h 0m".
  if (years > 0) return pair(years, "y", weeks, "w");
  if (weeks > 0) return pair(weeks, "w", days, "d");
  if (days > 0) return pair(days, "d", hours, "h");
  if (hours > 0) return pair(hours, "h", minutes, "m");
  if (minutes > 0) return pair(minutes, "m", secs, "s");
  return QStringLiteral("%1s").arg(secs);
}

QString form_encode(const QString& text) {
  static const char* const digits = "0123456789ABCDEF";
  QString out;
  // Encodes per UTF-8 byte, so a non-ASCII character becomes several %XX groups; e.g. "é" becomes
  // "%C3%A9".
  for (const char byte : text.toUtf8()) {
    const auto c = static_cast<unsigned char>(byte);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
        c == '-' || c == '~') {
      out += QLatin1Char(static_cast<char>(c));
    } else if (c == ' ') {
      out += QLatin1Char('+');
    } else {
      out += QLatin1Char('%');
      out += QLatin1Char(digits[c >> 4]);
      out += QLatin1Char(digits[c & 15]);
    }
  }
  return out;
}

QString magnet_link(const QString& infohash, const QString& name, const QStringList& trackers) {
  // Without an infohash there is no link at all, whatever the name or trackers.
  if (infohash.isEmpty()) return {};
  QString link = QStringLiteral("magnet:?xt=urn:btih:") + infohash;
  if (!name.isEmpty()) link += QStringLiteral("&dn=") + form_encode(name);
  for (const QString& tracker : trackers) link += QStringLiteral("&tr=") + form_encode(tracker);
  return link;
}

QString safe_file_name(const QString& name) {
  QString base = name;
  // Backslashes count as separators too, so "a\b\c.torrent" keeps only "c.torrent".
  base.replace(QLatin1Char('\\'), QLatin1Char('/'));
  base = base.section(QLatin1Char('/'), -1).trimmed();
  // NUL characters are removed; an empty result is returned as it is.
  base.remove(QChar(0));
  if (base == QStringLiteral(".") || base == QStringLiteral("..")) return {};
  return base;
}

}  // namespace corvane::gui
