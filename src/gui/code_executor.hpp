// The test hook (--allow-code-injection): a small driver protocol on 127.0.0.1:5500 that lets
// tests use the real window as a user would. It runs no code it receives: each line is one
// JSON command from a fixed set, and every command must carry the API key as its token.
//
//   {"token": key, "id": n, "command": "find" | "click" | "property" | "text" | "type" | "key"
//    | "close" | "screenshot" | "windows" | "rows" | "item" | "tab" | "table_rows" | "table_click"
//    | "header_click" | "scroll" | "link" | "select", "object": name, ...}
//   -> {"id": n, "ok": true, "result": ...} or {"id": n, "ok": false, "error": text}
//
// Nothing at all is sent to a client before it sent a command with the right token: a line
// without it ends the connection unanswered. When the window reports a crash,
// {"event": "crash", "text": ...} goes to every client that has shown the token, also to
// clients that show it later (right after their first command is accepted).
#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

namespace corvane::gui {

class CorvaneWindow;

class CodeExecutor : public QObject {
  Q_OBJECT
 public:
  static constexpr quint16 PORT = 5500;

  // `token` is the API key that every command must carry.
  CodeExecutor(CorvaneWindow* window, QString token, QObject* parent = nullptr);
  bool is_listening() const { return server_->isListening(); }

  // Runs one command (already authenticated) and returns its result; throws std::runtime_error
  // with the reason when it cannot be done.
  QJsonValue run_command(const QJsonObject& command);

 private:
  void on_new_connection();
  void on_ready_read(QTcpSocket* socket);
  void on_crash(const QString& text);
  void send(QTcpSocket* socket, const QJsonObject& message);

  QPointer<CorvaneWindow> window_;
  QString token_;
  QTcpServer* server_;
  QList<QPointer<QTcpSocket>> clients_;  // those that have shown the token
  QString crash_text_;
};

}  // namespace corvane::gui
