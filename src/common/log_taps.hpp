// Sinks that see every log record whatever the logging configuration says (crash-report
// breadcrumbs): configuring the log files replaces the sinks but keeps the taps.
#pragma once

#include <spdlog/common.h>

namespace common {

void add_log_tap(spdlog::sink_ptr tap);
void remove_log_tap(const spdlog::sink_ptr& tap);

}  // namespace common
