/*
 * Implements the component lifecycle and the framework's error types. start() wraps run(), times
 * it, records success or failure and always sets started_event_, so waiters never hang.
 * use_component() waits on a dependency's started event and records the link in both components'
 * sets, clearing the dependency's unused event; release() undoes the link and sets that event
 * again when the last user is gone. stop() waits for start to end, then for every user to release
 * this component, runs shutdown(), and finally releases its own dependencies so they can stop in
 * turn.
 */
#include "core/components/component.hpp"

#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/exception_trace.hpp"
#include "core/errors.hpp"
#include "core/sentry_reporter/sentry_reporter.hpp"
#include "core/utilities/process_manager.hpp"

namespace corvane {

ComponentStartupException::ComponentStartupException(Component& component, std::exception_ptr cause)
    : ComponentError(component.name()), component_(&component), cause_(std::move(cause)) {}

MissedDependency::MissedDependency(const std::string& component, const std::string& dependency)
    : ComponentError("Missed dependency: " + component + " requires " + dependency + " to be active") {}

namespace {
std::string join(const std::vector<std::string>& names) {
  std::string out;
  // A separator goes only between names: {"a", "b"} gives "a, b", and an empty list gives an empty
  // string.
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}
}  // namespace

MultipleComponentsFound::MultipleComponentsFound(const std::string& requested,
                                                 const std::vector<std::string>& candidates)
    : ComponentError("Found multiple subclasses for the class " + requested + ". Candidates are: " + join(candidates) +
                     ".") {}

Component::Component(std::string name) : logger_(common::get_logger(name)), name_(std::move(name)) {
  // A new component has no users, so the event starts set and stop() does not wait when nothing
  // ever uses it.
  unused_event_.set();
}

Component::~Component() = default;

common::awaitable<void> Component::run() { co_return; }
common::awaitable<void> Component::shutdown() { co_return; }

void Component::set_status(const std::string& status, bool error) {
  // Status reaches the reporter only when a session with a reporter is attached; it is always
  // logged.
  if (session_ && session_->reporter()) session_->reporter()->set_additional_information("components_status", name_, status);
  if (error) logger_->error("{}: {}", name_, status);
  else logger_->info("{}: {}", name_, status);
}

common::awaitable<void> Component::start() {
  set_status("starting...");
  const auto started_at = std::chrono::steady_clock::now();
  std::exception_ptr error;
  try {
    // The exception is caught and kept so that status, failed_ and started_event_ are set on every
    // path before anything is rethrown.
    co_await run();
  } catch (...) {
    error = std::current_exception();
  }
  if (!error) {
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started_at;
    set_status(fmt::format("started in {:.4f}s", took.count()));
    // Setting the event also on success wakes components waiting in use_component() and a pending
    // stop().
    started_event_.set();
    co_return;
  }

  const auto type = common::exception_class_name(error);
  const auto text = common::exception_message(error);
  std::fprintf(stderr, "\nException in %s.start(): %s:%s\n", name_.c_str(), type.c_str(), text.c_str());
  bool missed_dependency = false;
  try {
    // Rethrowing only tests the type: a MissedDependency status leaves out the stack trace, since
    // the cause is the absent dependency.
    std::rethrow_exception(error);
  } catch (const MissedDependency&) {
    missed_dependency = true;
  } catch (...) {
  }
  std::string status = fmt::format("exception in {}.start(): {}:{}", name_, type, text);
  if (!missed_dependency) {
    if (auto stack = common::stack_trace_of(error); !stack.empty()) status += "\n" + stack;
  }
  set_status(status, /*error=*/true);
  failed_ = true;
  // The event is set even after a failure; waiting dependents then see failed_ and get nullptr
  // instead of waiting forever.
  started_event_.set();

  try {
    std::rethrow_exception(error);
  } catch (const DatabaseIsCorrupted& corrupted) {
    // A corrupted database ends the process with code 99, through the process manager when one
    // exists and otherwise at once with std::_Exit.
    if (auto* manager = get_global_process_manager()) manager->sys_exit(99, corrupted.what());
    std::_Exit(99);
  } catch (...) {
  }
  // A failfast session gets the original error; otherwise the error is wrapped with this component
  // and recorded as the session's startup exception.
  if (session_->failfast()) std::rethrow_exception(error);
  session_->set_startup_exception(std::make_exception_ptr(ComponentStartupException(*this, error)));
}

common::awaitable<Component*> Component::use_component(Component* dependency, const std::string& dependency_name) {
  if (!dependency) co_return nullptr;
  if (dependency == this) co_return this;  // waiting for our own start would never end
  set_status("waiting for " + dependency->name());
  co_await dependency->started_event_.wait();
  // A failed dependency is not recorded, so it never waits for this component to release it.
  if (dependency->failed_) {
    logger_->warn("Component {} has failed dependency {}", name_, dependency_name);
    co_return nullptr;
  }
  // The link is added once; clearing the dependency's unused event makes its stop() wait until
  // this component releases it.
  if (dependency != this && !dependencies_.contains(dependency)) {
    dependencies_.insert(dependency);
    dependency->reverse_dependencies_.insert(this);
    dependency->unused_event_.clear();
  }
  co_return dependency;
}

void Component::release(Component* dependency) {
  // Null pointers and dependencies not in use are ignored, so repeated releases, including the
  // ones stop() makes, do nothing.
  if (!dependency || !dependencies_.contains(dependency)) return;
  dependencies_.erase(dependency);
  dependency->reverse_dependencies_.erase(this);
  // Releasing the last user wakes the dependency's stop(), which waits on this event.
  if (dependency->reverse_dependencies_.empty()) dependency->unused_event_.set();
}

common::awaitable<void> Component::stop() {
  // A stop that comes while the start still runs waits for it: shutdown never overlaps run.
  co_await started_event_.wait();
  // Let the users that waited for this start record their use before we look at them.
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  std::vector<std::string> users;
  for (auto* user : reverse_dependencies_) users.push_back(user->name());
  // Sorted names keep the log line the same whatever the pointer order in the set.
  std::sort(users.begin(), users.end());
  set_status(fmt::format("Stopping {}: waiting for {} to release it", name_, join(users)));
  co_await unused_event_.wait();
  set_status("shutting down");
  std::exception_ptr error;
  try {
    co_await shutdown();
    set_status("shut down");
  } catch (...) {
    error = std::current_exception();
    set_status(fmt::format("exception in {}.shutdown(): {}:{}\n{}", name_, common::exception_class_name(error),
                           common::exception_message(error), common::stack_trace_of(error)),
               /*error=*/true);
  }
  // stopped_ is set before the remaining list is built, so this component never lists itself as
  // remaining.
  stopped_ = true;
  // A copy is iterated because release() erases from dependencies_.
  for (auto* dependency : std::vector<Component*>(dependencies_.begin(), dependencies_.end())) release(dependency);
  std::vector<std::string> remaining;
  for (const auto& component : session_->components())
    if (!component->stopped_) remaining.push_back(component->name());
  std::sort(remaining.begin(), remaining.end());
  logger_->info("Component {}, stopped. Remaining components: {}", name_, join(remaining));
  // A shutdown error is rethrown only after the dependencies are released, so they can still stop.
  if (error) std::rethrow_exception(error);
}

}  // namespace corvane
