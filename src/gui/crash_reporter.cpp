#include "gui/crash_reporter.hpp"

#include <optional>

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QUuid>
#include <QSysInfo>

#include "common/errors.hpp"
#include "common/exception_trace.hpp"
#include "common/logging.hpp"
#include "core/sentry_reporter/sentry_reporter.hpp"
#include "core/version.hpp"
#include "gui/qt_format.hpp"

namespace corvane::gui {
namespace {

const common::Logger& log() {
  static const auto logger = common::get_logger("SentryReporter");
  return logger;
}

const QStringList& nouns() {
  static const QStringList words = {
      "anchor", "apple",  "arrow",   "badger", "basket", "beacon", "bridge", "candle", "canyon", "castle", "cedar",
      "cloud",  "comet",  "copper",  "crane",  "desert", "dolphin", "drum",  "eagle",  "ember",  "falcon", "feather",
      "forest", "garden", "glacier", "harbor", "hazel",  "island", "jasper", "kettle", "lantern", "lemon", "maple",
      "meadow", "mirror", "needle",  "orchid", "otter",  "pebble", "pepper", "pillow", "planet", "quartz", "raven",
      "river",  "saddle", "shadow",  "spruce", "summit", "thistle", "thunder", "timber", "tulip", "valley", "velvet",
      "walnut", "willow", "window",  "winter", "zephyr"};
  return words;
}

const QRegularExpression& home_folder_pattern() {
  static const QRegularExpression pattern(
      QStringLiteral(R"(((?:^|[/\\])(?:users|usr|home|u01|var|data|media|WINNT[/\\]Profiles|Documents and Settings)[/\\])([\w ~]+)(?=[/\\]))"),
      QRegularExpression::CaseInsensitiveOption);
  return pattern;
}

bool is_exclusion(const QString& text) {
  return text.compare(QStringLiteral("local"), Qt::CaseInsensitive) == 0 || text == QStringLiteral("127.0.0.1");
}

}  // namespace

bool is_secret_name(const QString& name) {
  static const QRegularExpression secret(QStringLiteral("key|pass|secret|token|auth|credential|cookie"),
                                         QRegularExpression::CaseInsensitiveOption);
  return secret.match(name).hasMatch();
}

QString fake_word(const QString& text) {
  const QByteArray digest = QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5);
  const auto index = (static_cast<unsigned char>(digest[0]) << 8 | static_cast<unsigned char>(digest[1])) % nouns().size();
  return nouns().at(static_cast<int>(index));
}

QString SentryScrubber::add_sensitive(const QString& text) {
  const auto known = sensitive_.find(text);
  if (known != sensitive_.end()) return known->second;
  const QString placeholder = QLatin1Char('<') + fake_word(text) + QLatin1Char('>');
  sensitive_.emplace(text, placeholder);
  return placeholder;
}

QString SentryScrubber::scrub_text(const QString& text) {
  QString result;
  // 1. User names in home folders.
  {
    int last = 0;
    auto it = home_folder_pattern().globalMatch(text);
    while (it.hasNext()) {
      const auto match = it.next();
      const QString user = match.captured(2);
      result += text.mid(last, match.capturedStart(2) - last);
      result += is_exclusion(user) ? user : add_sensitive(user);
      last = match.capturedEnd(2);
    }
    result += text.mid(last);
  }
  // 2. IPv4 addresses that are not part of a longer dotted sequence.
  static const QRegularExpression ip(QStringLiteral(R"((?<![\d.])\d{1,3}(?:\.\d{1,3}){3}(?!\d|\.\d))"));
  {
    QString replaced;
    int last = 0;
    auto it = ip.globalMatch(result);
    while (it.hasNext()) {
      const auto match = it.next();
      replaced += result.mid(last, match.capturedStart() - last);
      replaced += is_exclusion(match.captured()) ? match.captured() : QStringLiteral("<IP>");
      last = match.capturedEnd();
    }
    replaced += result.mid(last);
    result = replaced;
  }
  // 3. Infohashes and other 40-digit hexadecimal words.
  static const QRegularExpression hash(QStringLiteral(R"(\b[0-9a-fA-F]{40}\b)"));
  result.replace(hash, QStringLiteral("<hash>"));
  // 4. Every sensitive text found so far, as a whole word that is not a placeholder already.
  for (const auto& [sensitive, placeholder] : sensitive_) {
    const QRegularExpression word(QStringLiteral("(?<!<)\\b") + QRegularExpression::escape(sensitive) +
                                  QStringLiteral("\\b"));
    result.replace(word, placeholder);
  }
  return result;
}

namespace {

// A secret's replacement: texts and lists of texts lose their content, other values (flags,
// numbers, maps) are left to the rest of the walk.
std::optional<QVariant> hidden_secret(const QVariant& value) {
  switch (value.type()) {
    case QVariant::String:
      return value.toString().isEmpty() ? value : QVariant(SECRET_PLACEHOLDER);
    case QVariant::List:
    case QVariant::StringList: {
      QVariantList hidden;
      for (const auto& item : value.toList()) hidden << (item.toString().isEmpty() ? item : QVariant(SECRET_PLACEHOLDER));
      return hidden;
    }
    default:
      return std::nullopt;
  }
}

// "NAME: value" rows of the environment whose name looks like a secret.
std::optional<QString> hidden_environment_row(const QString& row) {
  static const QRegularExpression variable_name(QStringLiteral("^[A-Z_][A-Z0-9_]*$"));
  const int colon = row.indexOf(QLatin1Char(':'));
  if (colon <= 0 || !variable_name.match(row.left(colon)).hasMatch() || !is_secret_name(row.left(colon)))
    return std::nullopt;
  return row.left(colon) + QStringLiteral(": ") + SECRET_PLACEHOLDER;
}

}  // namespace

QVariant SentryScrubber::scrub_secrets(const QVariant& value, int depth) const {
  if (depth > 10) return value;
  switch (value.type()) {
    case QVariant::String: {
      if (auto row = hidden_environment_row(value.toString())) return *row;
      // Credentials inside addresses ("socks5://user:password@host"), as proxy settings hold them.
      static const QRegularExpression credentials(QStringLiteral(R"(([A-Za-z][A-Za-z0-9+.-]*://)[^\s/@:]*:[^\s/@]*@)"));
      QString text = value.toString();
      text.replace(credentials, QStringLiteral("\\1") + SECRET_PLACEHOLDER + QLatin1Char('@'));
      return text;
    }
    case QVariant::List:
    case QVariant::StringList: {
      QVariantList list;
      for (const auto& item : value.toList()) list << scrub_secrets(item, depth + 1);
      return list;
    }
    case QVariant::Map: {
      QVariantMap map = value.toMap();
      for (auto it = map.begin(); it != map.end(); ++it) {
        if (is_secret_name(it.key()))
          if (auto hidden = hidden_secret(it.value())) {
            it.value() = *hidden;
            continue;
          }
        it.value() = scrub_secrets(it.value(), depth + 1);
      }
      return map;
    }
    default:
      return value;
  }
}

QVariant SentryScrubber::scrub(const QVariant& value, int depth) {
  if (depth > 10) return value;
  if (depth == 0) {
    // Secret values are also registered, so that a copy of one in any text goes too.
    register_secrets(value, 0);
    return scrub_secrets(scrub(value, 1), 0);
  }
  switch (value.type()) {
    case QVariant::String:
      return scrub_text(value.toString());
    case QVariant::List:
    case QVariant::StringList: {
      QVariantList list;
      for (const auto& item : value.toList()) list << scrub(item, depth + 1);
      return list;
    }
    case QVariant::Map: {
      static const QStringList always_replaced = {"USERNAME", "USERDOMAIN", "server_name", "COMPUTERNAME", "key"};
      QVariantMap map = value.toMap();
      for (const QString& key : always_replaced) {
        if (!map.contains(key)) continue;
        const QString sensitive = map.value(key).toString().trimmed();
        if (!sensitive.isEmpty()) add_sensitive(sensitive);
      }
      for (auto it = map.begin(); it != map.end(); ++it) it.value() = scrub(it.value(), depth + 1);
      return map;
    }
    default:
      return value;
  }
}

GuiSentryReporter& GuiSentryReporter::instance() {
  static GuiSentryReporter reporter;
  return reporter;
}

void GuiSentryReporter::init_from_environment() {
  url_ = qEnvironmentVariable("CORVANE_SENTRY_URL");
  const QString test_url = qEnvironmentVariable("CORVANE_TEST_SENTRY_URL");
  test_mode_ = !test_url.isEmpty();
  if (test_mode_) {
    url_ = test_url;
    global_strategy = SentryStrategy::SEND_ALLOWED;
    // Test mode sends without asking and keeps personal data: it must never pass unnoticed.
    log()->warn("CRASH REPORT TEST MODE: reports go to the test endpoint {} without asking and without scrubbing "
                "(secrets excepted)", QUrl(url_).host());
  }
}

void GuiSentryReporter::add_breadcrumb(const QString& message, const QString& category, const QString& level) {
  if (!collecting_breadcrumbs_allowed) return;
  breadcrumbs_.push_back({{"message", message},
                          {"category", category},
                          {"level", level},
                          {"timestamp", QDateTime::currentSecsSinceEpoch()}});
  while (breadcrumbs_.size() > MAX_BREADCRUMBS) breadcrumbs_.pop_front();
}

void GuiSentryReporter::set_user(const QByteArray& user_id) {
  user_hash_ = QString::fromLatin1(QCryptographicHash::hash(user_id, QCryptographicHash::Md5).toHex());
}

void GuiSentryReporter::merge_additional_information(const QVariantMap& information) {
  for (auto it = information.cbegin(); it != information.cend(); ++it) additional_information_.insert(it.key(), it.value());
}

void SentryScrubber::register_secrets(const QVariant& value, int depth) {
  if (depth > 10) return;
  if (value.type() == QVariant::List || value.type() == QVariant::StringList) {
    for (const auto& item : value.toList()) register_secrets(item, depth + 1);
    return;
  }
  if (value.type() != QVariant::Map) return;
  const QVariantMap map = value.toMap();
  for (auto it = map.cbegin(); it != map.cend(); ++it) {
    if (!is_secret_name(it.key())) {
      register_secrets(it.value(), depth + 1);
      continue;
    }
    QStringList texts;
    if (it.value().type() == QVariant::String) texts << it.value().toString();
    if (it.value().type() == QVariant::List || it.value().type() == QVariant::StringList)
      for (const auto& item : it.value().toList())
        if (item.type() == QVariant::String) texts << item.toString();
    // Very short values would replace ordinary words everywhere; their own field is hidden anyway.
    for (const QString& text : texts)
      if (text.trimmed().size() >= 6) add_sensitive(text.trimmed());
  }
}

QVariantMap GuiSentryReporter::event_from_exception(std::exception_ptr error) const {
  if (!error) return {};
  QVariantList crumbs;
  for (const auto& crumb : breadcrumbs_) crumbs << crumb;
  QVariantMap exception{{"type", QString::fromStdString(common::exception_class_name(error))},
                        {"value", QString::fromStdString(common::exception_message(error))}};
  // The same frame structure as the core's reports.
  if (const auto stacktrace = corvane::report_stacktrace(error); !stacktrace.is_null())
    exception.insert("stacktrace", QJsonDocument::fromJson(QByteArray::fromStdString(stacktrace.dump(
                                                                -1, ' ', false, nlohmann::json::error_handler_t::replace)))
                                       .toVariant());
  return {{"exception", QVariantMap{{"values", QVariantList{exception}}}},
          {"breadcrumbs", crumbs},
          {"release", QString::fromLatin1(corvane::CORVANE_VERSION)},
          {"timestamp", QDateTime::currentSecsSinceEpoch()}};
}

QVariantMap GuiSentryReporter::build_report(const QVariantMap& event, const QVariantMap& post_data,
                                            const QVariantMap& sys_info, const QVariantMap& additional_tags,
                                            const QString& last_core_output, const QStringList& last_processes) {
  QVariantMap report = event;
  QVariantMap tags{{"version", post_data.value("version")},
                   {"machine", post_data.value("machine")},
                   {"os", post_data.value("os")}};
  for (const char* key : {"platform", "platform.details"}) {
    const QVariantList values = sys_info.value(key).toList();
    if (!values.isEmpty()) tags.insert(key, values.first());
  }
  for (auto it = additional_tags.cbegin(); it != additional_tags.cend(); ++it) tags.insert(it.key(), it.value());
  report.insert("tags", tags);

  const QString stack = post_data.value("stack").toString();
  const auto lines_of = [](const QString& part) {
    QStringList lines;
    for (const QString& line : QString(part).replace(QStringLiteral("\\n"), QStringLiteral("\n")).split('\n'))
      if (!line.trimmed().isEmpty()) lines << line;
    return lines;
  };
  const int long_text_at = stack.indexOf(QStringLiteral("--LONG TEXT--"));
  const int context_at = stack.indexOf(QStringLiteral("--CONTEXT--"));
  const QString stacktrace = long_text_at >= 0 ? stack.left(long_text_at) : stack;
  const QString extra = long_text_at >= 0 ? stack.mid(long_text_at + 13, context_at >= 0 ? context_at - long_text_at - 13 : -1) : QString();
  const QString context = context_at >= 0 ? stack.mid(context_at + 11) : QString();

  QVariantMap system = sys_info;
  QVariantMap environment;
  for (const QVariant& entry : system.take("os.environ").toList()) {
    const QString text = entry.toString();
    const int colon = text.indexOf(QLatin1Char(':'));
    if (colon > 0) environment.insert(text.left(colon), text.mid(colon + 1).trimmed());
  }
  QVariantMap reporter{{"_stacktrace", lines_of(stacktrace)},
                       {"_stacktrace_extra", lines_of(extra)},
                       {"_stacktrace_context", lines_of(context)},
                       {"comments", post_data.value("comments")},
                       {"os.environ", environment},
                       {"sysinfo", system},
                       {"additional_information", additional_information_}};
  if (!last_processes.isEmpty()) reporter.insert("last_processes", last_processes);
  if (!last_core_output.isEmpty()) reporter.insert("last_core_output", last_core_output.split('\n'));
  report.insert("contexts", QVariantMap{{"browser", QVariantMap{{"version", post_data.value("version")}, {"name", "Corvane"}}},
                                        {"reporter", reporter}});
  if (!user_hash_.isEmpty()) report.insert("user", QVariantMap{{"id", user_hash_}, {"username", fake_word(user_hash_)}});
  // Secrets never leave, not even to the test endpoint, which gets everything else unscrubbed.
  return test_mode_ ? scrubber_.scrub_secrets(report).toMap() : scrubber_.scrub(report).toMap();
}

QUrl GuiSentryReporter::store_url(const QString& dsn) {
  const QUrl address(dsn);
  QString project = address.path();
  while (project.endsWith(QLatin1Char('/'))) project.chop(1);
  const int slash = project.lastIndexOf(QLatin1Char('/'));
  const QString prefix = slash > 0 ? project.left(slash) : QString();
  project = project.mid(slash + 1);
  QUrl store;
  store.setScheme(address.scheme());
  store.setHost(address.host());
  store.setPort(address.port());
  store.setPath(prefix + QStringLiteral("/api/") + project + QStringLiteral("/store/"));
  return store;
}

QByteArray GuiSentryReporter::auth_header(const QString& dsn) {
  const QUrl address(dsn);
  QByteArray header = "Sentry sentry_version=7, sentry_client=corvane/" + QByteArray(corvane::CORVANE_VERSION) +
                      ", sentry_key=" + address.userName().toUtf8();
  if (!address.password().isEmpty()) header += ", sentry_secret=" + address.password().toUtf8();
  return header;
}

bool GuiSentryReporter::send_event(const QVariantMap& event, const QVariantMap& post_data, const QVariantMap& sys_info,
                                   const QVariantMap& additional_tags, const QString& last_core_output,
                                   const QStringList& last_processes, std::function<void(bool)> done) {
  if (event.isEmpty()) return false;
  if (url_.isEmpty()) {
    log()->warn("No crash-report address is configured; the report is not sent");
    return false;
  }
  const QUrl address(url_);
  if (address.scheme() != QStringLiteral("https") || address.host().isEmpty()) {
    // A report holds enough of a user's system to be sent only encrypted, to a verified host.
    log()->warn("Crash reports are sent only over HTTPS; the report is not sent to {}", address.host());
    return false;
  }
  QVariantMap report = build_report(event, post_data, sys_info, additional_tags, last_core_output, last_processes);
  report.insert(QStringLiteral("event_id"), QUuid::createUuid().toString(QUuid::Id128));
  report.insert(QStringLiteral("platform"), QStringLiteral("native"));
  report.insert(QStringLiteral("level"), QStringLiteral("error"));
  report.insert(QStringLiteral("sdk"), QVariantMap{{"name", "corvane"}, {"version", QString::fromLatin1(corvane::CORVANE_VERSION)}});
  if (!network_) network_ = new QNetworkAccessManager();
  QNetworkRequest request(store_url(url_));
  request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
  request.setRawHeader("X-Sentry-Auth", auth_header(url_));
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
  tls.setProtocol(QSsl::TlsV1_2OrLater);
  const QString extra_roots = qEnvironmentVariable("SSL_CERT_FILE");
  if (!extra_roots.isEmpty()) tls.addCaCertificates(extra_roots);
  request.setSslConfiguration(tls);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  request.setTransferTimeout(30000);
  QNetworkReply* reply = network_->post(request, QJsonDocument::fromVariant(report).toJson(QJsonDocument::Compact));
  QObject::connect(reply, &QNetworkReply::finished, reply, [reply, done = std::move(done)] {
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool sent = reply->error() == QNetworkReply::NoError && status >= 200 && status < 300;
    if (!sent) log()->warn("The crash report was not accepted: {} (status {})", reply->errorString(), status);
    else log()->info("The crash report was accepted by the report service");
    reply->deleteLater();
    if (done) done(sent);
  });
  return true;
}

}  // namespace corvane::gui
