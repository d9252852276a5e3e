// Lets the loggers print Qt texts: fmt formatting for QString and QByteArray.
#pragma once

#include <QByteArray>
#include <QString>
#include <fmt/format.h>

// Formats the UTF-8 bytes with string_view's format specs; the temporary copy lives until the base
// formatter has written it.
template <>
struct fmt::formatter<QString> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const QString& text, Context& context) const {
    const QByteArray utf8 = text.toUtf8();
    return fmt::formatter<std::string_view>::format(std::string_view(utf8.constData(), utf8.size()), context);
  }
};

// Bytes pass unconverted, and the length comes from size(), so zero bytes inside are kept.
template <>
struct fmt::formatter<QByteArray> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const QByteArray& bytes, Context& context) const {
    return fmt::formatter<std::string_view>::format(std::string_view(bytes.constData(), bytes.size()), context);
  }
};
