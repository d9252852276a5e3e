/*
 * Owns the core's components and runs their lifecycle: each is registered once per dynamic type,
 * given a back pointer to the session, and found later by exact type or by a kind predicate.
 * Starting creates the state subdirectories, spawns every component's start at once and waits on a
 * shared `Completion`; the first start error is rethrown, while an exception recorded through
 * `set_startup_exception` is re-raised from a background task instead. Shutdown spawns every stop,
 * waits for all of them, then cancels the background tasks and rethrows the first stop error. The
 * constructor also reserves the configured ports so later random choices avoid them.
 */
#include "core/components/session.hpp"

#include <chrono>
#include <filesystem>

#include <boost/asio/io_context.hpp>
#include <boost/core/demangle.hpp>
#include <fmt/format.h>

#include "common/errors.hpp"
#include "core/components/component.hpp"
#include "core/config/corvane_config.hpp"
#include "core/notifier.hpp"
#include "core/sentry_reporter/sentry_reporter.hpp"
#include "core/utilities/slow_coro_detection.hpp"
#include "core/utilities/async_group.hpp"
#include "core/utilities/network_utils.hpp"

namespace corvane {

namespace {

// Counts concurrent component starts or stops down to zero and keeps the first error.
struct Completion {
  // With no components the count is already zero, so the event starts set and no wait blocks.
  explicit Completion(std::size_t count) : pending(count) {
    if (pending == 0) event.set();
  }
  // Only the first error is kept; later ones are dropped. `wake_on_error` lets a failfast start
  // wake its waiter at the first failure instead of after the last finish.
  void finished(std::exception_ptr error, bool wake_on_error) {
    if (error && !first_error) {
      first_error = error;
      if (wake_on_error) event.set();
    }
    // Each spawned task must report exactly once, or `pending` never reaches zero.
    if (--pending == 0) event.set();
  }
  bool all_done() const { return pending == 0; }
  std::size_t pending;
  std::exception_ptr first_error;
  common::AsyncEvent event;
};

}  // namespace

// The template arguments are cut before searching for "::" so a "::" inside them is not used; for
// example "corvane::ns::Foo<int>" becomes "corvane::ns::Foo" and then "Foo".
std::string unqualified_class_name(const std::type_info& type) {
  std::string name = boost::core::demangle(type.name());
  if (auto angle = name.find('<'); angle != std::string::npos) name.erase(angle);
  if (auto colon = name.rfind("::"); colon != std::string::npos) name.erase(0, colon + 2);
  return name;
}

Session::Session(boost::asio::io_context& loop, std::shared_ptr<CorvaneConfig> config,
                 std::vector<std::unique_ptr<Component>> components)
    : Session(loop, std::move(config), std::move(components), Options{}) {}

// A null config, notifier or reporter is replaced by a default-constructed one, so these members
// are never null afterwards.
Session::Session(boost::asio::io_context& loop, std::shared_ptr<CorvaneConfig> config,
                 std::vector<std::unique_ptr<Component>> components, Options options)
    : loop_(loop),
      config_(config ? std::move(config) : std::make_shared<CorvaneConfig>()),
      notifier_(options.notifier ? std::move(options.notifier) : std::make_shared<Notifier>(loop)),
      reporter_(options.reporter ? std::move(options.reporter) : std::make_shared<SentryReporter>()),
      failfast_(options.failfast),
      async_group_(std::make_unique<AsyncGroup>(slow_coro::executor(loop))),
      logger_(common::get_logger("Session")) {
  for (auto& component : components) register_component(std::move(component));
  // Later random port choices must avoid the ports the configuration asks for.
  auto& ports = NetworkUtils::process_instance();
  for (auto port : {config_->libtorrent.port, config_->api.http_port, config_->api.https_port,
                    std::optional<std::int64_t>(config_->vorn.port)}) {
    if (port && *port > 0) ports.remember(static_cast<int>(*port));  // -1 and 0 mean "any port"
  }
}

Session::~Session() = default;

common::Executor Session::executor() const { return slow_coro::executor(loop_); }

void Session::register_component(std::unique_ptr<Component> component) {
  // `typeid` on the dereferenced pointer gives the dynamic type, so two components of the same
  // concrete class are rejected. A rejected component is neither linked to the session nor stored.
  const std::type_index type(typeid(*component));
  for (const auto& existing : types_)
    if (existing == type)
      throw ComponentError("Component class " + component->name() + " is already registered in session " +
                           fmt::format("{}", static_cast<const void*>(this)));
  // `types_` and `components_` are pushed together and stay parallel, index for index.
  component->session_ = this;
  types_.push_back(type);
  components_.push_back(std::move(component));
}

// An exact type match wins first. Otherwise every component that passes `is_a` is collected: none
// gives null, more than one throws with all their names, and exactly one is returned.
Component* Session::find(std::type_index type, const std::string& name, bool (*is_a)(Component*)) const {
  for (std::size_t i = 0; i < types_.size(); ++i)
    if (types_[i] == type) return components_[i].get();
  std::vector<Component*> matches;
  for (const auto& component : components_)
    if (is_a(component.get())) matches.push_back(component.get());
  if (matches.empty()) return nullptr;
  if (matches.size() > 1) {
    std::vector<std::string> names;
    for (auto* m : matches) names.push_back(m->name());
    throw MultipleComponentsFound(name, names);
  }
  return matches.front();
}

void Session::set_startup_exception(std::exception_ptr error) {
  // Only the first recorded exception is kept.
  if (!startup_exception_) startup_exception_ = std::move(error);
}

common::awaitable<void> Session::start_components() {
  namespace fs = std::filesystem;
  logger_->info("Starting components...");
  logger_->info("State directory: {}", config_->state_dir().string());
  const auto started_at = std::chrono::steady_clock::now();
  // An empty state directory skips creating the subdirectories.
  if (!config_->state_dir().empty()) {
    fs::create_directories(config_->state_dir() / "sqlite");
    fs::create_directories(config_->state_dir() / "channels");
  }

  // Start every component at once and wait for all of them. The shared state outlives this
  // frame: with failfast the first error ends the wait while other starts still run.
  auto wait = std::make_shared<Completion>(components_.size());
  for (auto& component : components_) {
    // Each completion handler holds the shared `Completion`, so late finishers stay valid after a
    // failfast return.
    boost::asio::co_spawn(loop_, component->start(), [wait](std::exception_ptr error) { wait->finished(error, true); });
  }
  while (!wait->all_done() && !(failfast_ && wait->first_error)) co_await wait->event.wait();
  const auto first_error = wait->first_error;

  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started_at;
  // A start error takes precedence over a recorded startup exception, and no timing is logged in
  // that case.
  if (first_error) std::rethrow_exception(first_error);
  if (!startup_exception_) {
    logger_->info("All components started in {:.3f} seconds", took.count());
    co_return;
  }
  logger_->warn("Components started in {:.3f} seconds with exception: {}", took.count(),
                common::describe_exception(startup_exception_));
  // The recorded exception is re-raised from a background task, so `start_components` itself
  // returns normally.
  async_group_->add_task([this](common::CancelToken) { return reraise_startup_exception(); },
                         "Session startup exception");
}

common::awaitable<void> Session::reraise_startup_exception() {
  try {
    std::rethrow_exception(startup_exception_);
  } catch (const ComponentStartupException& e) {
    // Only a `ComponentStartupException` whose component asks for it sets exit code 1 and triggers
    // shutdown; any other exception only reaches the rethrow below.
    if (e.component().should_stop_on_component_error()) {
      logger_->info("Shutdown with exit code 1");
      exit_code = 1;
      shutdown_event_.set();
    }
  } catch (...) {
  }
  // Hand it to the unhandled-error handler, which reports it to the GUI.
  std::rethrow_exception(startup_exception_);
  // Makes the function a coroutine; the rethrow above always throws first.
  co_return;
}

common::awaitable<void> Session::shutdown() {
  logger_->info("Stopping components");
  // `wake_on_error` is false here, so shutdown waits for every stop even after one fails.
  auto wait = std::make_shared<Completion>(components_.size());
  for (auto& component : components_) {
    boost::asio::co_spawn(loop_, component->stop(), [wait](std::exception_ptr error) { wait->finished(error, false); });
  }
  while (!wait->all_done()) co_await wait->event.wait();
  const auto first_error = wait->first_error;
  // Background tasks are cancelled only after every component has stopped, and the first stop
  // error is rethrown only after that.
  co_await async_group_->cancel();
  logger_->info("All components are stopped");
  if (first_error) std::rethrow_exception(first_error);
}

}  // namespace corvane
