// The only way the GUI quits: once, with a flag that tells late signal handlers that Qt
// objects are going away.
#pragma once

#include <QObject>

namespace corvane::gui {

class AppManager : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;

  // Quits the Qt application; a second call does nothing.
  void quit_application();
  bool quitting_app() const { return quitting_app_; }

 private:
  bool quitting_app_ = false;
};

}  // namespace corvane::gui
