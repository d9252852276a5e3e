#include "gui/app_manager.hpp"

#include <QCoreApplication>

#include "common/logging.hpp"
#include "gui/crash_reporter.hpp"

namespace corvane::gui {

void AppManager::quit_application() {
  if (quitting_app_) return;
  quitting_app_ = true;
  common::get_logger("AppManager")->info("Quitting the application");
  // No error dialog may appear while the process ends.
  GuiSentryReporter::instance().global_strategy = SentryStrategy::SEND_SUPPRESSED;
  QCoreApplication::quit();
}

}  // namespace corvane::gui
