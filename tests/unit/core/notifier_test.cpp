// The typed notifier: registration rules, order, threads, publishing by name.
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "core/notification_topics.hpp"
#include "core/notifier.hpp"
#include "support/test_support.hpp"

using namespace corvane;
using testing_support::run_until;

// Registrations are keyed by the pointer and the topic. A second registration under the same key
// is ignored, so one notify gives one call.
TEST(Notifier, ObserverRegisteredTwiceIsCalledOnce) {
  Notifier notifier;
  int calls = 0;
  std::function<void(const topics::ReportConfigError&)> observer = [&](const auto&) { ++calls; };
  notifier.add_observer<topics::ReportConfigError>(&calls, observer);
  notifier.add_observer<topics::ReportConfigError>(&calls, observer);
  notifier.notify(topics::ReportConfigError("bad"));
  EXPECT_EQ(calls, 1);
}

TEST(Notifier, SameObserverWithOtherFlagIsRefused) {
  boost::asio::io_context loop;
  Notifier notifier(loop);
  int key = 0;
  // The last argument true registers a synchronous observer (see the sync and async ordering
  // test). The same key with false then throws.
  notifier.add_observer<topics::LowSpace>(&key, [](const auto&) {}, true);
  EXPECT_THROW(notifier.add_observer<topics::LowSpace>(&key, [](const auto&) {}, false), NotifierError);
}

// The generic observer runs before the topic observer. write_arguments fills positional or keyword
// arguments in the form each topic is published with.
TEST(Notifier, GenericObserversRunFirstAndSeeArgumentsAsPublished) {
  Notifier notifier;
  std::vector<std::string> order;
  int topic_key = 0, generic_key = 0;
  notifier.add_observer<topics::TorrentFinished>(&topic_key, [&](const topics::TorrentFinished& n) {
    order.push_back("topic " + n.name);
  });
  nlohmann::json args, kwargs;
  notifier.add_generic_observer(&generic_key, [&](const Notification& n) {
    order.push_back("generic " + std::string(n.topic_name()));
    n.write_arguments(args, kwargs);
  });
  notifier.notify(topics::TorrentFinished("ab" + std::string(38, '0'), "ubuntu.iso", false));
  EXPECT_EQ(order, (std::vector<std::string>{"generic torrent_finished", "topic ubuntu.iso"}));
  // TorrentFinished fills only keyword arguments, so the positional part stays null or empty.
  EXPECT_TRUE(args.is_null() || args.empty());
  EXPECT_EQ(kwargs["name"], "ubuntu.iso");
  EXPECT_EQ(kwargs["hidden"], false);

  // CorvaneShutdownState fills its one value as a positional argument.
  notifier.notify(topics::CorvaneShutdownState("Saving configuration..."));
  EXPECT_EQ(args, nlohmann::json::array({"Saving configuration..."}));
}

TEST(Notifier, FailingObserverDoesNotStopOthers) {
  Notifier notifier;
  int a = 0, b = 0;
  bool second_ran = false;
  // The first observer's exception is caught inside notify, so the observer after it still runs.
  notifier.add_observer<topics::CorvaneNewVersion>(&a, [](const auto&) { throw std::runtime_error("observer bug"); });
  notifier.add_observer<topics::CorvaneNewVersion>(&b, [&](const auto&) { second_ran = true; });
  EXPECT_NO_THROW(notifier.notify(topics::CorvaneNewVersion("9.0")));
  EXPECT_TRUE(second_ran);
}

TEST(Notifier, AsynchronousObserverRunsOnTheLoopWhenPublishedFromAWorker) {
  boost::asio::io_context loop;
  Notifier notifier(loop);
  std::thread::id observed_on;
  int key = 0;
  notifier.add_observer<topics::ReportConfigError>(&key, [&](const auto&) { observed_on = std::this_thread::get_id(); });
  // With a loop and no flag, the observer is asynchronous. Published from a worker thread, it
  // waits for the loop and runs on the thread that runs the loop.
  std::thread worker([&] { notifier.notify(topics::ReportConfigError("from a worker")); });
  worker.join();
  EXPECT_EQ(observed_on, std::thread::id());  // not yet: it waits for the loop
  ASSERT_TRUE(run_until(loop, [&] { return observed_on != std::thread::id(); }));
  EXPECT_EQ(observed_on, std::this_thread::get_id());
}

TEST(Notifier, SynchronousObserversRunBeforeAsynchronousOnes) {
  boost::asio::io_context loop;
  Notifier notifier(loop);
  std::vector<std::string> order;
  int a = 0, b = 0;
  // The async observer is registered first, yet the sync one runs during notify. The async one
  // runs only when the loop runs.
  notifier.add_observer<topics::LowSpace>(&a, [&](const auto&) { order.push_back("async"); });
  notifier.add_observer<topics::LowSpace>(&b, [&](const auto&) { order.push_back("sync"); }, true);
  notifier.notify(topics::LowSpace(nlohmann::json{{"free", 1}}));
  run_until(loop, [&] { return order.size() == 2; });
  EXPECT_EQ(order, (std::vector<std::string>{"sync", "async"}));
}

TEST(Notifier, RemovedObserverIsNotCalled) {
  Notifier notifier;
  int calls = 0;
  notifier.add_observer<topics::ReportConfigError>(&calls, [&](const auto&) { ++calls; });
  notifier.remove_observer<topics::ReportConfigError>(&calls);
  notifier.remove_observer<topics::ReportConfigError>(&calls);  // not registered any more: nothing happens
  notifier.notify(topics::ReportConfigError("x"));
  EXPECT_EQ(calls, 0);
}

TEST(Notifier, PublishingByName) {
  Notifier notifier;
  std::optional<topics::TunnelRemoved> received;
  int key = 0;
  notifier.add_observer<topics::TunnelRemoved>(&key, [&](const topics::TunnelRemoved& n) { received = n; });
  // The topic is built from keyword arguments. additional_info is not given and takes its default.
  notifier.notify_by_topic_name("tunnel_removed", nlohmann::json::array(),
                                {{"circuit_id", 7}, {"bytes_up", 1}, {"bytes_down", 2}, {"uptime", 3.5}});
  ASSERT_TRUE(received);
  EXPECT_EQ(received->circuit_id, 7);
  EXPECT_EQ(received->additional_info, "");  // default when not given
  // Unknown names are warned about and ignored.
  EXPECT_NO_THROW(notifier.notify_by_topic_name("no_such_topic", {}, {}));
  EXPECT_NO_THROW(notifier.notify_by_topic_name("no_such_topic", {}, {}));
}

TEST(Notifier, AsynchronousOnANotifierWithoutLoopIsRefused) {
  Notifier notifier;
  int key = 0;
  // Passing false explicitly fails without a loop. The loop-less notifiers above register without
  // a flag and are called during notify itself.
  EXPECT_THROW(notifier.add_observer<topics::LowSpace>(&key, [](const auto&) {}, false), NotifierError);
}
