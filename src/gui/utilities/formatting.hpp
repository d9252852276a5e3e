// How the window writes figures for people: sizes, speeds, durations, and magnet links built
// from an infohash and a name. Shared by the downloads page and the content pages.
#pragma once

#include <QString>
#include <QStringList>

namespace corvane::gui {

// Bytes in units of 1024 with one decimal: "0.0 B", "1.5 kB", "3.2 GB"; beyond Z the prefix is Yi.
QString format_size(double bytes);
// A size per second: "1.5 kB/s".
QString format_speed(double bytes_per_second);
// The two largest non-zero units of a span ("3h 20m", "45s"); 100 years or more is "Forever".
QString duration_to_string(double seconds);

// Form encoding of a text as a query value: UTF-8, letters, digits and "_.-~" kept, the blank
// as "+", every other byte as %XX.
QString form_encode(const QString& text);

// "magnet:?xt=urn:btih:<infohash>&dn=<form-encoded name>&tr=<tracker>..."; trackers are
// form-encoded too. An empty infohash gives an empty text.
QString magnet_link(const QString& infohash, const QString& name, const QStringList& trackers = {});

// The last part of a name that may hold path separators, safe as a file name inside a folder
// that the user chose: empty when nothing usable is left ("", ".", "..").
QString safe_file_name(const QString& name);

}  // namespace corvane::gui
