// The set of running components with the configuration, the notifier and the shutdown event
// they share.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include "common/async.hpp"
#include "common/logging.hpp"

namespace boost::asio {
class io_context;
}

namespace corvane {

class Component;
class CorvaneConfig;
class Notifier;
class SentryReporter;
class AsyncGroup;

// "corvane::Foo" -> "Foo".
std::string unqualified_class_name(const std::type_info& type);

class Session {
 public:
  struct Options {
    bool failfast = true;
    std::shared_ptr<Notifier> notifier;  // created on `loop` when not given
    std::shared_ptr<SentryReporter> reporter;
  };

  // Registers the components in list order and remembers the configured ports.
  Session(boost::asio::io_context& loop, std::shared_ptr<CorvaneConfig> config,
          std::vector<std::unique_ptr<Component>> components, Options options);
  Session(boost::asio::io_context& loop, std::shared_ptr<CorvaneConfig> config,
          std::vector<std::unique_ptr<Component>> components = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Throws ComponentError when a component of the same class is registered already.
  void register_component(std::unique_ptr<Component> component);

  // The component registered exactly as T, else the only one that is a T; nullptr when none.
  // Throws MultipleComponentsFound when several subclasses of T are registered.
  template <typename T>
  T* get_instance() const {
    return dynamic_cast<T*>(find(std::type_index(typeid(T)), class_name<T>(),
                                 [](Component* c) { return dynamic_cast<T*>(c) != nullptr; }));
  }

  template <typename T>
  static std::string class_name() {
    return unqualified_class_name(typeid(T));
  }

  // Creates the state directories and starts every component at once; waits for all.
  common::awaitable<void> start_components();
  // Stops every component at once; each waits for its users. Rethrows the first shutdown error.
  common::awaitable<void> shutdown();

  // Records the first start failure; later ones are ignored.
  void set_startup_exception(std::exception_ptr error);
  std::exception_ptr startup_exception() const { return startup_exception_; }

  boost::asio::io_context& loop() const { return loop_; }
  common::Executor executor() const;
  CorvaneConfig& config() const { return *config_; }
  const std::shared_ptr<CorvaneConfig>& config_ptr() const { return config_; }
  Notifier& notifier() const { return *notifier_; }
  SentryReporter* reporter() const { return reporter_.get(); }
  common::AsyncEvent& shutdown_event() { return shutdown_event_; }
  bool failfast() const { return failfast_; }
  std::optional<int> exit_code;

  const std::vector<std::unique_ptr<Component>>& components() const { return components_; }

 private:
  Component* find(std::type_index type, const std::string& name, bool (*is_a)(Component*)) const;
  common::awaitable<void> reraise_startup_exception();

  boost::asio::io_context& loop_;
  std::shared_ptr<CorvaneConfig> config_;
  std::shared_ptr<Notifier> notifier_;
  std::shared_ptr<SentryReporter> reporter_;
  bool failfast_;
  std::vector<std::unique_ptr<Component>> components_;
  std::vector<std::type_index> types_;
  common::AsyncEvent shutdown_event_;
  std::unique_ptr<AsyncGroup> async_group_;
  std::exception_ptr startup_exception_;
  common::Logger logger_;
};

}  // namespace corvane
