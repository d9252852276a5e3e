// Base of every core service. Components start concurrently; each waits inside its own start
// for the components it uses, and stops only after every user has released it, so start and
// stop order follow the dependencies the components declare.
#pragma once

#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/async.hpp"
#include "common/logging.hpp"

namespace corvane {

class Component;
class Session;

// A component class registered twice, and the base of the framework's errors.
class ComponentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A component's start failed; the error it raised is the cause.
class ComponentStartupException : public ComponentError {
 public:
  ComponentStartupException(Component& component, std::exception_ptr cause);
  Component& component() const { return *component_; }
  std::exception_ptr cause() const { return cause_; }

 private:
  Component* component_;
  std::exception_ptr cause_;
};

// A required component is absent or failed.
class MissedDependency : public ComponentError {
 public:
  MissedDependency(const std::string& component, const std::string& dependency);
};

// A lookup by base class matched more than one registered component.
class MultipleComponentsFound : public ComponentError {
 public:
  MultipleComponentsFound(const std::string& requested, const std::vector<std::string>& candidates);
};

class Component {
 public:
  // `name` is the component's class name; it also names its logger.
  explicit Component(std::string name);
  virtual ~Component();
  Component(const Component&) = delete;
  Component& operator=(const Component&) = delete;

  const std::string& name() const { return name_; }
  Session& session() const { return *session_; }

  // Runs run() and records the outcome; never throws except with a failfast session.
  common::awaitable<void> start();
  // Waits until no component uses this one, runs shutdown(), releases dependencies.
  common::awaitable<void> stop();

  // The registered component of class T (or of its only subclass), after its start ended;
  // nullptr when there is none or its start failed. Records that this component uses it.
  template <typename T>
  common::awaitable<T*> get_component() {
    Component* found = co_await use_component(lookup<T>(), type_name<T>());
    co_return dynamic_cast<T*>(found);
  }

  // As get_component, but a missing or failed dependency raises MissedDependency.
  template <typename T>
  common::awaitable<T*> require_component() {
    T* found = co_await get_component<T>();
    if (!found) throw MissedDependency(name_, type_name<T>());
    co_return found;
  }

  // Stops using T, so it may stop before this component.
  template <typename T>
  void release_component() {
    release(lookup<T>());
  }

  // When true, a failed start of this component stops the core with exit code 1.
  virtual bool should_stop_on_component_error() const { return true; }

  bool failed() const { return failed_; }
  bool stopped() const { return stopped_; }
  bool is_started() const { return started_event_.is_set() && !failed_; }
  common::AsyncEvent& started_event() { return started_event_; }
  common::AsyncEvent& unused_event() { return unused_event_; }
  const std::set<Component*>& dependencies() const { return dependencies_; }
  const std::set<Component*>& reverse_dependencies() const { return reverse_dependencies_; }

 protected:
  // The component's own start and stop work; overrides call the base first.
  virtual common::awaitable<void> run();
  virtual common::awaitable<void> shutdown();

  common::Logger logger_;

 private:
  friend class Session;

  template <typename T>
  Component* lookup() const;
  template <typename T>
  static std::string type_name();

  common::awaitable<Component*> use_component(Component* dependency, const std::string& dependency_name);
  void release(Component* dependency);
  void set_status(const std::string& status, bool error = false);

  std::string name_;
  Session* session_ = nullptr;
  std::set<Component*> dependencies_;
  std::set<Component*> reverse_dependencies_;
  common::AsyncEvent started_event_;
  common::AsyncEvent unused_event_;
  bool failed_ = false;
  bool stopped_ = false;
};

}  // namespace corvane

#include "core/components/session.hpp"

namespace corvane {

template <typename T>
Component* Component::lookup() const {
  return session_->get_instance<T>();
}

template <typename T>
std::string Component::type_name() {
  return Session::class_name<T>();
}

}  // namespace corvane
