/*
 * Registers the debug routes and answers them from what Options supplies. A route whose monitor or
 * relay-slot callback is absent answers an empty list or a 404 rather than failing. The log route
 * turns the process parameter into a fixed file name, looks for it in the log directory and then
 * the root state directory, and returns a tail of clamped length. The test-error route obtains an
 * exception_ptr and hands it to the exception handler with should_stop set.
 */
#include "core/components/resource_monitor/debug_endpoint.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "common/logging.hpp"
#include "common/thread_stacks.hpp"
#include "core/components/resource_monitor/resource_monitor.hpp"
#include "core/errors.hpp"
#include "core/exception_handler.hpp"
#include "core/utilities/path_util.hpp"
#include "core/utilities/process_inspection.hpp"

namespace corvane {
namespace {

using json = nlohmann::json;

// Every debug route is filed under the "Debug" tag with an empty description; responses map status
// codes to example bodies.
RouteDoc doc(std::string summary, std::map<int, std::string> responses, std::vector<ParameterDoc> parameters = {}) {
  return {{"Debug"}, std::move(summary), "", std::move(parameters), std::move(responses)};
}

// Accepts only a whole decimal int, so "12" gives 12, while "12a", "" or a value beyond int's
// range give nullopt, because from_chars must report no error and consume all the text.
std::optional<int> parse_int(const std::string& text) {
  int value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace

// Lists one entry per thread id of the process. A thread whose stack capture, given 200 ms,
// returns nothing keeps an empty frame list instead of failing the whole answer, and an unreadable
// name becomes "Unknown".
json threads_view() {
  auto threads = json::array();
  for (const pid_t tid : common::process_thread_ids()) {
    auto frames = json::array();
    if (auto stack = common::capture_thread_stack(tid, std::chrono::milliseconds(200))) {
      for (const auto& frame : *stack)
        frames.push_back(fmt::format("{}:{} {}:", frame.file.empty() ? "??" : frame.file, frame.line, frame.function));
    }
    threads.push_back({{"thread_id", tid}, {"thread_name", common::thread_name(tid).value_or("Unknown")}, {"frames", frames}});
  }
  return threads;
}

DebugEndpoint::DebugEndpoint(common::Executor executor, Options options)
    : RESTEndpoint(std::move(executor), "DebugEndpoint"), options_(std::move(options)) {
  add_route("GET", "/circuits/slots", [this](RESTRequest&) -> common::awaitable<RESTResponse> {
    // Without a relay_slots callback the answer keeps the same shape, with both keys present and
    // each an empty list.
    json slots = options_.relay_slots ? options_.relay_slots() : json{{"random", json::array()}, {"competing", json::array()}};
    co_return json{{"slots", slots}};
  }, doc("The tunnel overlay's relay slots", {{200, "{\"slots\": {\"random\": [...], \"competing\": [...]}}"}}));

  add_route("GET", "/open_files", [](RESTRequest&) -> common::awaitable<RESTResponse> {
    auto files = json::array();
    for (const auto& file : process_open_files()) files.push_back({{"path", file.path}, {"fd", file.fd}});
    co_return json{{"open_files", files}};
  }, doc("Files the core process holds open", {{200, "{\"open_files\": [{\"path\", \"fd\"}]}"}}));

  add_route("GET", "/open_sockets", [](RESTRequest&) -> common::awaitable<RESTResponse> {
    auto sockets = json::array();
    for (const auto& socket : process_open_sockets())
      sockets.push_back({{"family", socket.family}, {"status", socket.status}, {"laddr", socket.laddr},
                         {"raddr", socket.raddr}, {"type", socket.type}});
    co_return json{{"open_sockets", sockets}};
  }, doc("Sockets the core process holds open", {{200, "{\"open_sockets\": [...]}"}}));

  add_route("GET", "/threads", [](RESTRequest&) -> common::awaitable<RESTResponse> {
    co_return json{{"threads", threads_view()}};
  }, doc("The core's threads with their stacks, innermost frame first", {{200, "{\"threads\": [...]}"}}));

  add_route("GET", "/cpu/history", [this](RESTRequest&) -> common::awaitable<RESTResponse> {
    auto* monitor = options_.resource_monitor;
    // Without a resource monitor the history is an empty list, not an error.
    co_return json{{"cpu_history", monitor ? monitor->get_cpu_history_dict() : json::array()}};
  }, doc("CPU use of the core over time", {{200, "{\"cpu_history\": [{\"time\", \"cpu\"}]}"}}));

  add_route("GET", "/memory/history", [this](RESTRequest&) -> common::awaitable<RESTResponse> {
    auto* monitor = options_.resource_monitor;
    co_return json{{"memory_history", monitor ? monitor->get_memory_history_dict() : json::array()}};
  }, doc("Memory use of the core over time", {{200, "{\"memory_history\": [{\"time\", \"mem\"}]}"}}));

  add_route("GET", "/log", [this](RESTRequest& request) -> common::awaitable<RESTResponse> { co_return get_log(request); },
            doc("The last lines of the core's or the GUI's log", {{200, "{\"content\": text, \"max_lines\": int}"}},
                {{"process", "query", "string", "\"core\" (default) or \"gui\""},
                 {"max_lines", "query", "integer", "how many lines, 100 when not a number"}}));

  add_route("GET", "/profiler", [this](RESTRequest&) -> common::awaitable<RESTResponse> {
    auto* monitor = options_.resource_monitor;
    // Unlike the history routes, the profiler routes answer 404 with an empty body when there is
    // no monitor.
    if (!monitor) co_return RESTResponse::raw("", "text/plain", http_status::NOT_FOUND);
    co_return json{{"state", monitor->profiler().is_running() ? "STARTED" : "STOPPED"}};
  }, doc("Whether the profiler runs", {{200, "{\"state\": \"STARTED\" | \"STOPPED\"}"}, {404, "no resource monitor"}}));

  add_route("PUT", "/profiler", [this](RESTRequest&) -> common::awaitable<RESTResponse> {
    auto* monitor = options_.resource_monitor;
    if (!monitor) co_return RESTResponse::raw("", "text/plain", http_status::NOT_FOUND);
    // start() throws std::runtime_error when a profiler already runs; the route lets it propagate,
    // and its doc lists that case as 500.
    monitor->profiler().start();
    co_return json{{"success", true}};
  }, doc("Starts the profiler", {{200, "{\"success\": true}"}, {500, "Profiler is already running"}}));

  add_route("DELETE", "/profiler", [this](RESTRequest&) -> common::awaitable<RESTResponse> {
    auto* monitor = options_.resource_monitor;
    if (!monitor) co_return RESTResponse::raw("", "text/plain", http_status::NOT_FOUND);
    // The statistics file goes to log_dir; stop() throws when nothing runs.
    const auto file = monitor->profiler().stop(options_.log_dir);
    co_return json{{"success", true}, {"profiler_file", file.string()}};
  }, doc("Stops the profiler and writes its statistics", {{200, "{\"success\": true, \"profiler_file\": path}"},
                                                          {500, "Profiler is not running"}}));

  add_route("POST", "/core_test_exception", [this](RESTRequest&) -> common::awaitable<RESTResponse> {
    co_return test_exception();
  }, doc("Raises and reports a test error that asks the GUI to stop the core", {{200, "{\"success\": true}"}}));
}

RESTResponse DebugEndpoint::get_log(RESTRequest& request) {
  const std::string process = request.get_param("process").value_or("core");
  const auto max_lines_text = request.get_param("max_lines");
  logger_->info("Requested the log of process {} (max_lines={})", process, max_lines_text.value_or(""));
  common::flush_logs();

  const json empty = {{"content", ""}, {"max_lines", 0}};
  // Only the two processes' own log files: the parameter never becomes a path.
  if (process != "core" && process != "gui") return empty;
  // The name is built only from the two accepted values, for example "corvane-gui-info.log".
  const std::string name = "corvane-" + process + "-info.log";
  std::filesystem::path file;
  // log_dir is tried before root_state_dir. An empty directory is skipped and a filesystem error
  // counts as absent, so a missing file yields the empty answer instead of an exception.
  for (const auto& dir : {options_.log_dir, options_.root_state_dir}) {
    std::error_code error;
    if (!dir.empty() && std::filesystem::is_regular_file(dir / name, error)) {
      file = dir / name;
      break;
    }
  }
  if (file.empty()) return empty;

  int max_lines = DEFAULT_MAX_LINES;
  // A missing, non-numeric or out-of-range max_lines falls back to 100 with a warning. A number is
  // clamped into [1, 10000], so "0" gives 1 and "50000" gives 10000.
  if (auto parsed = max_lines_text ? parse_int(*max_lines_text) : std::nullopt) {
    max_lines = std::clamp(*parsed, 1, MAX_LINES_LIMIT);
  } else {
    logger_->warn("Wrong max_lines value. Use the default {}.", DEFAULT_MAX_LINES);
  }
  // The reply reports the line count actually used, not the text that was requested.
  return json{{"content", tail(file, static_cast<std::size_t>(max_lines))}, {"max_lines", max_lines}};
}

RESTResponse DebugEndpoint::test_exception() {
  logger_->info("Test Corvane Core exception was triggered");
  // Without a handler the route still reports success, and only the log shows that nothing was
  // raised.
  if (!options_.exception_handler) {
    logger_->info("Exception handler is not set in DebugEndpoint");
    return json{{"success", true}};
  }
  // The exception is thrown and caught only to obtain an exception_ptr holding a real
  // CorvaneCoreTestException, the form the handler's observer takes.
  std::exception_ptr error;
  try {
    throw CorvaneCoreTestException();
  } catch (...) {
    error = std::current_exception();
  }
  options_.exception_handler->unhandled_error_observer(error, /*should_stop=*/true, "should stop: True", "Test message");
  return json{{"success", true}};
}

}  // namespace corvane
