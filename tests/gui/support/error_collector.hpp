// Collects the errors the GUI would show, by kind, while it lives.
#pragma once

#include <QStringList>

#include "gui/gui_errors.hpp"

namespace corvane::gui::testing {

// Only one collector should live at a time, since the constructor replaces the single GUI error
// sink and the destructor clears it. The catch clauses sort each error by its type. Anything
// thrown that is not a std::exception leaves the sink uncaught.
struct ErrorCollector {
  QStringList types;
  QStringList messages;
  ErrorCollector() {
    set_gui_error_sink([this](std::exception_ptr error) {
      try {
        std::rethrow_exception(error);
      } catch (const CoreCrashedError& e) {
        add("CoreCrashedError", e);
      } catch (const CoreConnectTimeoutError& e) {
        add("CoreConnectTimeoutError", e);
      } catch (const CoreEventError& e) {
        add("CoreEventError", e);
      } catch (const std::exception& e) {
        add("other", e);
      }
    });
  }
  // Clearing the sink keeps later errors from reaching a collector that no longer exists.
  ~ErrorCollector() { set_gui_error_sink({}); }
  // Copies are deleted because the sink's lambda captures this; a copy would hold a pointer to the
  // original object.
  ErrorCollector(const ErrorCollector&) = delete;
  ErrorCollector& operator=(const ErrorCollector&) = delete;

 private:
  void add(const char* type, const std::exception& error) {
    types << type;
    messages << error.what();
  }
};

}  // namespace corvane::gui::testing
