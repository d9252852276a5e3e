/*
 * Maps each topic name to its type, a factory that builds it from JSON, and its observers, beside
 * a list of generic observers, all under one mutex. Registration fixes whether an observer runs
 * synchronously. Publishing copies the lists under the lock and calls observers outside it,
 * generic ones first, so an observer may subscribe, unsubscribe or publish without deadlocking.
 * Asynchronous calls go through the Post function.
 */
#include "core/notifier.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "common/errors.hpp"

namespace corvane {

Notifier::Notifier() : logger_(common::get_logger("Notifier")) {}

// Captures the loop by reference, so the loop must outlive the notifier; once it has stopped, Post
// returns false and the notification is dropped with a warning.
Notifier::Notifier(boost::asio::io_context& loop)
    : Notifier([&loop](std::function<void()> callback) {
        if (loop.stopped()) return false;
        boost::asio::post(loop, std::move(callback));
        return true;
      }) {}

Notifier::Notifier(Post post) : post_(std::move(post)), logger_(common::get_logger("Notifier")) {}

// Absent flag: synchronous exactly when there is no loop. An explicit true is always accepted; an
// explicit false needs a loop, because nothing could run the observer otherwise.
bool Notifier::resolve_synchronous(std::optional<bool> synchronous) const {
  if (!synchronous) return !has_loop();
  if (!*synchronous && !has_loop())
    throw NotifierError("synchronous=False option cannot be specified for a notifier without an event loop");
  return *synchronous;
}

// Duplicates are found by key alone, within one list; the same key may still observe several
// topics and the generic list at once.
void Notifier::add_unique(std::vector<Observer>& observers, Observer observer) {
  for (const auto& existing : observers) {
    if (existing.key != observer.key) continue;
    if (existing.synchronous != observer.synchronous)
      throw NotifierError("Cannot register the same observer with a different value of `synchronous` option");
    return;  // already registered: still called once per notification
  }
  observers.push_back(std::move(observer));
}

void Notifier::add(const std::string& topic, std::type_index type, const void* key, Call call,
                   std::optional<bool> synchronous, Factory factory) {
  const bool sync = resolve_synchronous(synchronous);
  std::lock_guard lock(mutex_);
  auto found = topics_.find(topic);
  if (found == topics_.end()) {
    // The first registration of a name stores its type and factory; later ones of the same type
    // keep that factory.
    found = topics_.emplace(topic, TopicEntry{type, std::move(factory), {}}).first;
  } else if (found->second.type != type) {
    throw NotifierError("Cannot register topic " + std::string(type.name()) + " because topic name " + topic +
                        " is already taken by another topic " + found->second.type.name());
  }
  add_unique(found->second.observers, Observer{key, std::move(call), sync});
}

// Removal leaves the topic entry, with its type and factory, in the map, so notify_by_topic_name
// still finds the name after its last observer is gone. Unknown topics and keys are ignored.
void Notifier::remove(const std::string& topic, const void* key) {
  std::lock_guard lock(mutex_);
  auto found = topics_.find(topic);
  if (found == topics_.end()) return;
  auto& observers = found->second.observers;
  auto it = std::find_if(observers.begin(), observers.end(), [key](const Observer& o) { return o.key == key; });
  if (it == observers.end()) return;
  observers.erase(it);
  if (observers.empty()) logger_->debug("Remove observer {} from topic {}", key, topic);
  else logger_->debug("Remove observer {} from topic {} (it still has {} observers)", key, topic, observers.size());
}

void Notifier::add_generic_observer(const void* key, std::function<void(const Notification&)> observer,
                                    std::optional<bool> synchronous) {
  const bool sync = resolve_synchronous(synchronous);
  std::lock_guard lock(mutex_);
  add_unique(generic_observers_, Observer{key, std::move(observer), sync});
}

void Notifier::remove_generic_observer(const void* key) {
  std::lock_guard lock(mutex_);
  std::erase_if(generic_observers_, [key](const Observer& o) { return o.key == key; });
}

void Notifier::publish(std::shared_ptr<const Notification> notification) {
  std::vector<Observer> generic;
  std::vector<Observer> specific;
  {
    std::lock_guard lock(mutex_);
    // Copies, so registrations made while delivering take effect from the next publish on.
    generic = generic_observers_;
    if (auto found = topics_.find(notification->topic_name()); found != topics_.end())
      specific = found->second.observers;
  }
  for (const auto& observer : generic) deliver(observer, notification);
  for (const auto& observer : specific) deliver(observer, notification);
}

void Notifier::deliver(const Observer& observer, const std::shared_ptr<const Notification>& notification) {
  // The lambda owns a copy of the call and a share of the notification, so an asynchronous
  // observer still has both after publish returns.
  auto guarded = [logger = logger_, call = observer.call, notification] {
    try {
      call(*notification);
    } catch (...) {
      logger->error("Observer of {} failed: {}", notification->topic_name(),
                    common::describe_exception(std::current_exception()));
    }
  };
  if (observer.synchronous) {
    guarded();
    return;
  }
  if (!post_ || !post_(std::move(guarded)))
    logger_->warn("Cannot deliver {}: the event loop is closed", notification->topic_name());
}

void Notifier::notify_by_topic_name(const std::string& name, const nlohmann::json& args,
                                    const nlohmann::json& kwargs) {
  Factory factory;
  {
    std::lock_guard lock(mutex_);
    auto found = topics_.find(name);
    if (found == topics_.end()) {
      if (unknown_topic_names_.insert(name).second) logger_->warn("Topic with name `{}` not found", name);
      return;
    }
    factory = found->second.factory;
  }
  // Called outside the lock; an exception from the topic's from_arguments reaches the caller,
  // since only observer calls are guarded.
  publish(factory(args, kwargs));
}

}  // namespace corvane
