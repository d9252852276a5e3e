// The GUI's crash reporter: breadcrumbs of what the user did, the sending strategy, the
// scrubber that takes personal data out of a report, and the sending of a report the user
// agreed to send.
#pragma once

#include <deque>
#include <functional>
#include <map>

#include <QNetworkAccessManager>
#include <QUrl>
#include <QString>
#include <QStringList>
#include <QVariant>

namespace corvane::gui {

enum class SentryStrategy { SEND_ALLOWED, SEND_ALLOWED_WITH_CONFIRMATION, SEND_SUPPRESSED };

// Replaces user names, IP addresses and infohashes in report texts with placeholders; the
// same sensitive text always gets the same placeholder.
class SentryScrubber {
 public:
  QString scrub_text(const QString& text);
  QVariant scrub(const QVariant& value, int depth = 0);
  // Only the values whose names look like secrets (keys, passwords, tokens, credentials),
  // wherever they are; nothing else changes. Applied even where personal data is kept.
  QVariant scrub_secrets(const QVariant& value, int depth = 0) const;
  // Registers `text` as sensitive; returns its placeholder.
  QString add_sensitive(const QString& text);
  const std::map<QString, QString>& sensitive_occurrences() const { return sensitive_; }

 private:
  void register_secrets(const QVariant& value, int depth);

  std::map<QString, QString> sensitive_;
};

// A deterministic English noun for `text`: the same text always gives the same word.
QString fake_word(const QString& text);

// Whether a setting, variable or field of this name holds a secret: a key, password, secret,
// token or other credential.
bool is_secret_name(const QString& name);

// What replaces a secret value in a report.
inline const QString SECRET_PLACEHOLDER = QStringLiteral("<secret>");

class GuiSentryReporter {
 public:
  static constexpr std::size_t MAX_BREADCRUMBS = 100;

  static GuiSentryReporter& instance();

  // The address comes from CORVANE_SENTRY_URL; CORVANE_TEST_SENTRY_URL replaces it and
  // turns on test mode (send without asking, no scrubbing).
  void init_from_environment();
  bool is_in_test_mode() const { return test_mode_; }
  const QString& sentry_url() const { return url_; }

  SentryStrategy global_strategy = SentryStrategy::SEND_ALLOWED_WITH_CONFIRMATION;
  bool collecting_breadcrumbs_allowed = true;

  void add_breadcrumb(const QString& message, const QString& category = QStringLiteral("UI"),
                      const QString& level = QStringLiteral("info"));
  const std::deque<QVariantMap>& breadcrumbs() const { return breadcrumbs_; }

  // The report user: the MD5 digest of `user_id` in hexadecimal; the id itself is not kept.
  void set_user(const QByteArray& user_id);
  const QString& user_hash() const { return user_hash_; }

  void merge_additional_information(const QVariantMap& information);
  const QVariantMap& additional_information() const { return additional_information_; }

  // The report event for an error: its class, message, stack and the breadcrumbs so far.
  QVariantMap event_from_exception(std::exception_ptr error) const;

  // Sends a report the user agreed to send to the report service, only over HTTPS with a
  // verified certificate (the roots of the system plus those in SSL_CERT_FILE); `done(sent)`
  // runs when the service answered, with true only when it accepted the report. Returns
  // false (and sends nothing) when no event is given, no address is configured or the
  // address is not an HTTPS one.
  bool send_event(const QVariantMap& event, const QVariantMap& post_data, const QVariantMap& sys_info,
                  const QVariantMap& additional_tags, const QString& last_core_output,
                  const QStringList& last_processes, std::function<void(bool sent)> done = {});

  // The report as it would leave the process (scrubbed unless in test mode).
  QVariantMap build_report(const QVariantMap& event, const QVariantMap& post_data, const QVariantMap& sys_info,
                           const QVariantMap& additional_tags, const QString& last_core_output,
                           const QStringList& last_processes);

  SentryScrubber& scrubber() { return scrubber_; }

  // Where a report for the address `dsn` ("https://{public key}@{host}/{project}") goes, and
  // the authentication header the service expects.
  static QUrl store_url(const QString& dsn);
  static QByteArray auth_header(const QString& dsn);

 private:
  GuiSentryReporter() = default;

  QString url_;
  bool test_mode_ = false;
  std::deque<QVariantMap> breadcrumbs_;
  QString user_hash_;
  QVariantMap additional_information_;
  SentryScrubber scrubber_;
  QNetworkAccessManager* network_ = nullptr;
};

}  // namespace corvane::gui
