// The core's session run: start the components, wait for the shutdown event, stop them.
#include <csignal>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "common/async.hpp"
#include "common/errors.hpp"
#include "common/logging.hpp"
#include "core/components/component.hpp"
#include "core/config/corvane_config.hpp"
#include "core/exception_handler.hpp"
#include "core/notification_topics.hpp"
#include "core/notifier.hpp"
#include "core/start_core.hpp"
#include "core/utilities/process_manager.hpp"
#include "core/utilities/slow_coro_detection.hpp"

namespace corvane {
namespace {

const common::Logger& log() {
  static const auto logger = common::get_logger("CoreSession");
  return logger;
}

// The session's body: start, wait for the shutdown event, save, stop.
common::awaitable<void> run_session(Session& session, bool& finished) {
  auto& config = session.config();
  std::exception_ptr body_error;
  try {
    co_await session.start_components();
    if (config.error()) {
      log()->warn("Config error: {}", *config.error());
      session.notifier().notify(topics::ReportConfigError(*config.error()));
    }
    log()->warn("Waiting for the shutdown...");
    co_await session.shutdown_event().wait();
    log()->info("Shutdown event fired");
    if (!config.gui_test_mode) {
      session.notifier().notify(topics::CorvaneShutdownState("Saving configuration..."));
      config.write();
    }
  } catch (...) {
    body_error = std::current_exception();
  }
  std::exception_ptr shutdown_error;
  try {
    co_await session.shutdown();
  } catch (...) {
    shutdown_error = std::current_exception();
  }
  finished = true;
  if (body_error) std::rethrow_exception(body_error);
  if (shutdown_error) std::rethrow_exception(shutdown_error);
}

}  // namespace

std::optional<int> core_session(std::shared_ptr<CorvaneConfig> config, std::vector<std::unique_ptr<Component>> components) {
  log()->info("Start corvane core session...");
  boost::asio::io_context loop;
  // Callbacks that block the loop for more than a second are reported while they block.
  slow_coro::install(loop);
  slow_coro::start_watching_thread();
  Session::Options options;
  options.failfast = false;
  options.reporter = CoreExceptionHandler::instance().reporter();
  Session session(loop, std::move(config), std::move(components), options);

  // The termination signal (and Ctrl-C in a terminal) only set the shutdown event.
  boost::asio::signal_set signals(loop, SIGTERM, SIGINT);
  signals.async_wait([&session](const boost::system::error_code& error, int) {
    if (!error) session.shutdown_event().set();
  });

  bool finished = false;
  std::exception_ptr session_error;
  boost::asio::co_spawn(slow_coro::executor(loop), run_session(session, finished), [&](std::exception_ptr error) {
    session_error = error;
    loop.stop();
  });
  // Errors escaping loop callbacks go to the exception handler; the loop goes on.
  while (!loop.stopped()) {
    try {
      loop.run();
    } catch (...) {
      common::report_unhandled_error(std::current_exception(), "event loop callback");
    }
  }
  signals.cancel();
  if (session_error) {
    log()->error("Session failed: {}", common::describe_exception(session_error));
    if (auto* manager = get_global_process_manager())
      manager->current_process().set_error(common::describe_exception(session_error));
    return 1;
  }
  return session.exit_code;
}

}  // namespace corvane
