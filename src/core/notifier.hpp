// Typed publish/subscribe hub of the core. Topics are types derived from Notification (see
// notification_topics.hpp), so an observer's parameters are checked when compiling.
// Publishing is thread-safe; asynchronous observers always run on the event loop.
#pragma once

#include <concepts>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/logging.hpp"

namespace boost::asio {
class io_context;
}

namespace corvane {

// One published notification. `write_arguments` gives the arguments exactly as the publisher
// passes them: positional ones into `args`, named ones into `kwargs`.
class Notification {
 public:
  virtual ~Notification() = default;
  virtual std::string_view topic_name() const = 0;
  virtual void write_arguments(nlohmann::json& args, nlohmann::json& kwargs) const = 0;
};

template <typename T>
concept Topic = std::derived_from<T, Notification> && requires(const nlohmann::json& j) {
  { T::topic } -> std::convertible_to<std::string_view>;
  { T::from_arguments(j, j) } -> std::same_as<T>;
};

class NotifierError : public std::logic_error {
  using std::logic_error::logic_error;
};

class Notifier {
 public:
  // Hands a callback to the event loop; returns false when the loop refuses (it is closed).
  using Post = std::function<bool(std::function<void()>)>;

  // A notifier without a loop: observers are synchronous.
  Notifier();
  // Asynchronous observers run on `loop`.
  explicit Notifier(boost::asio::io_context& loop);
  explicit Notifier(Post post);

  // Registers `observer` under `key` (usually the observing object). A second registration of
  // the same key with the same flag does nothing; with the other flag it is a NotifierError.
  // Without a flag, observers are asynchronous when the notifier has a loop.
  template <Topic T>
  void add_observer(const void* key, std::function<void(const T&)> observer, std::optional<bool> synchronous = {}) {
    add(std::string(T::topic), std::type_index(typeid(T)), key,
        [observer = std::move(observer)](const Notification& n) { observer(static_cast<const T&>(n)); }, synchronous,
        [](const nlohmann::json& args, const nlohmann::json& kwargs) -> std::shared_ptr<const Notification> {
          return std::make_shared<T>(T::from_arguments(args, kwargs));
        });
  }

  template <Topic T>
  void remove_observer(const void* key) {
    remove(std::string(T::topic), key);
  }

  // A generic observer sees every notification, before the topic's own observers.
  void add_generic_observer(const void* key, std::function<void(const Notification&)> observer,
                            std::optional<bool> synchronous = {});
  void remove_generic_observer(const void* key);

  // Publishes to the generic observers, then to the topic's observers, each in registration
  // order. An observer that throws is logged and does not affect the others.
  template <Topic T>
  void notify(T notification) {
    publish(std::make_shared<const T>(std::move(notification)));
  }

  // Publishes by name, with JSON arguments; an unknown name is warned about once.
  void notify_by_topic_name(const std::string& name, const nlohmann::json& args, const nlohmann::json& kwargs);

  bool has_loop() const { return static_cast<bool>(post_); }

 private:
  using Call = std::function<void(const Notification&)>;
  using Factory = std::function<std::shared_ptr<const Notification>(const nlohmann::json&, const nlohmann::json&)>;
  struct Observer {
    const void* key;
    Call call;
    bool synchronous;
  };
  struct TopicEntry {
    std::type_index type;
    Factory factory;
    std::vector<Observer> observers;
  };

  void add(const std::string& topic, std::type_index type, const void* key, Call call, std::optional<bool> synchronous,
           Factory factory);
  void remove(const std::string& topic, const void* key);
  bool resolve_synchronous(std::optional<bool> synchronous) const;
  static void add_unique(std::vector<Observer>& observers, Observer observer);
  void publish(std::shared_ptr<const Notification> notification);
  void deliver(const Observer& observer, const std::shared_ptr<const Notification>& notification);

  Post post_;
  std::mutex mutex_;
  std::map<std::string, TopicEntry, std::less<>> topics_;
  std::vector<Observer> generic_observers_;
  std::set<std::string> unknown_topic_names_;
  common::Logger logger_;
};

}  // namespace corvane
