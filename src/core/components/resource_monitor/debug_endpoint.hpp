// GET/PUT/DELETE /debug/...: what the debug window shows about the core process: relay
// slots, open files and sockets, threads with their stacks, CPU and memory history, the tail
// of the process logs, the profiler switch and a test error.
#pragma once

#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "core/components/restapi/rest_endpoint.hpp"

namespace corvane {

class CoreExceptionHandler;
class CoreResourceMonitor;

class DebugEndpoint : public RESTEndpoint {
 public:
  static constexpr int DEFAULT_MAX_LINES = 100;
  // A tail longer than this is cut: the route reads from the end of files that only grow.
  static constexpr int MAX_LINES_LIMIT = 10000;

  struct Options {
    CoreResourceMonitor* resource_monitor = nullptr;
    CoreExceptionHandler* exception_handler = nullptr;
    // {"random": [...], "competing": [...]}; absent without a tunnel overlay.
    std::function<nlohmann::json()> relay_slots;
    std::filesystem::path log_dir;         // general.log_dir, absolute
    std::filesystem::path root_state_dir;  // where the process logs are written
  };

  DebugEndpoint(common::Executor executor, Options options);

 private:
  RESTResponse get_log(RESTRequest& request);
  RESTResponse test_exception();

  Options options_;
};

// "{file}:{line} {function}:" per frame, innermost first, for every thread of this process.
nlohmann::json threads_view();

}  // namespace corvane
