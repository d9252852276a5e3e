/*
 * Keeps one process-wide error sink in a function-local static: set_gui_error_sink replaces it,
 * and report_gui_error forwards to it or, while none is set, logs the error with its stack.
 */
#include "gui/gui_errors.hpp"

#include <utility>

#include "common/errors.hpp"
#include "common/exception_trace.hpp"
#include "common/logging.hpp"

namespace corvane::gui {
namespace {

GuiErrorSink& sink() {
  static GuiErrorSink instance;
  return instance;
}

}  // namespace

void set_gui_error_sink(GuiErrorSink new_sink) { sink() = std::move(new_sink); }

void report_gui_error(std::exception_ptr error) {
  if (auto& current = sink()) {
    current(error);
    return;
  }
  common::get_logger("GuiErrors")
      ->error("Unhandled GUI error: {}\n{}", common::describe_exception(error), common::stack_trace_of(error));
}

}  // namespace corvane::gui
