// The component framework: registration, lookup, dependency-ordered start and stop, failures.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/components/component.hpp"
#include "core/components/session.hpp"
#include "core/config/corvane_config.hpp"
#include "core/start_core.hpp"
#include "support/test_support.hpp"

using namespace corvane;
using namespace std::chrono_literals;
using testing_support::run_to_completion;
using testing_support::run_until;

namespace {

// Records the order of starts and stops across a test.
std::vector<std::string>& journal() {
  // A function-local static shared by all tests; each ordering test clears it before use.
  static std::vector<std::string> events;
  return events;
}

class Base : public Component {
 public:
  using Component::Component;
};

class Storage : public Base {
 public:
  Storage() : Base("Storage") {}
  common::AsyncEvent may_finish_start;
  bool slow = false;

 protected:
  // When slow, the start stays suspended until the test sets the event, so a shutdown can be
  // requested while Storage is still starting.
  common::awaitable<void> run() override {
    if (slow) co_await may_finish_start.wait();
    journal().push_back("start Storage");
  }
  common::awaitable<void> shutdown() override {
    journal().push_back("stop Storage");
    co_return;
  }
};

class Network : public Base {
 public:
  Network() : Base("Network") {}
};

class Api : public Component {
 public:
  Api() : Component("Api") {}
  Storage* storage = nullptr;
  bool release_early = false;

 protected:
  common::awaitable<void> run() override {
    // Waits for Storage to be started and records Api as its user. That recorded use is what makes
    // shutdown stop Api before Storage.
    storage = co_await require_component<Storage>();
    co_await get_component<Api>();  // using itself must not make it its own user
    // Dropping the use lets Storage's shutdown proceed without waiting for Api's.
    if (release_early) release_component<Storage>();
    journal().push_back("start Api");
  }
  common::awaitable<void> shutdown() override {
    journal().push_back("stop Api");
    // The 20 ms sleep keeps Api's shutdown in progress, so an early-released Storage visibly stops
    // first.
    co_await common::sleep_for(20ms);
    co_return;
  }
};

class NeedsMissing : public Component {
 public:
  explicit NeedsMissing(bool stops_core = true) : Component("NeedsMissing"), stops_core_(stops_core) {}
  // Returning false keeps the core running when this component fails.
  bool should_stop_on_component_error() const override { return stops_core_; }

 protected:
  // Network is never registered here, so the requirement fails with MissedDependency.
  common::awaitable<void> run() override { co_await require_component<Network>(); }

 private:
  bool stops_core_;
};

class Failing : public Component {
 public:
  explicit Failing(std::string text) : Component("Failing"), text_(std::move(text)) {}

 protected:
  common::awaitable<void> run() override {
    // The delay makes this failure come after NeedsMissing's immediate one, so it is the second of
    // the two.
    co_await common::sleep_for(10ms);
    throw std::runtime_error(text_);
  }

 private:
  std::string text_;
};

// Builds a list of one or two components; a null second argument is skipped.
std::vector<std::unique_ptr<Component>> make(std::unique_ptr<Component> a, std::unique_ptr<Component> b = nullptr) {
  std::vector<std::unique_ptr<Component>> list;
  list.push_back(std::move(a));
  if (b) list.push_back(std::move(b));
  return list;
}

}  // namespace

TEST(Session, LookupByExactClassAndByBaseClass) {
  boost::asio::io_context loop;
  Session session(loop, nullptr, make(std::make_unique<Storage>()));
  EXPECT_NE(session.get_instance<Storage>(), nullptr);
  // Storage is also found through its base class. Once Network, a second Base, is registered, the
  // base lookup becomes ambiguous, and a second Network of the same class is rejected.
  EXPECT_EQ(session.get_instance<Base>(), session.get_instance<Storage>());
  EXPECT_EQ(session.get_instance<Network>(), nullptr);
  session.register_component(std::make_unique<Network>());
  EXPECT_THROW(session.get_instance<Base>(), MultipleComponentsFound);
  EXPECT_THROW(session.register_component(std::make_unique<Network>()), ComponentError);
}

TEST(Session, DependantsStopBeforeTheirDependencies) {
  journal().clear();
  boost::asio::io_context loop;
  // Registered in the "wrong" order on purpose: only the declared use orders them.
  Session session(loop, nullptr, make(std::make_unique<Api>(), std::make_unique<Storage>()));
  // Api waits inside require_component, so Storage's start is journaled first even though it was
  // registered second.
  run_to_completion(loop, session.start_components());
  run_to_completion(loop, session.shutdown());
  EXPECT_EQ(journal(), (std::vector<std::string>{"start Storage", "start Api", "stop Api", "stop Storage"}));
  auto* api = session.get_instance<Api>();
  // Api's lookup of itself added no self-dependency.
  EXPECT_FALSE(api->dependencies().contains(api));
}

TEST(Session, EarlyReleaseLetsTheDependencyStopFirst) {
  journal().clear();
  boost::asio::io_context loop;
  auto api = std::make_unique<Api>();
  api->release_early = true;
  Session session(loop, nullptr, make(std::make_unique<Storage>(), std::move(api)));
  run_to_completion(loop, session.start_components());
  run_to_completion(loop, session.shutdown());
  // Storage no longer waits for Api, which is still in its shutdown.
  EXPECT_EQ(journal(), (std::vector<std::string>{"start Storage", "start Api", "stop Storage", "stop Api"}));
  // After the release, Storage has no recorded user left.
  EXPECT_TRUE(session.get_instance<Storage>()->reverse_dependencies().empty());
}

TEST(Session, ShutdownWhileADependencyIsStillStarting) {
  journal().clear();
  boost::asio::io_context loop;
  auto storage = std::make_unique<Storage>();
  storage->slow = true;
  auto* storage_ptr = storage.get();
  Session session(loop, nullptr, make(std::move(storage), std::make_unique<Api>()));
  bool started = false;
  // The completion handler sets the flag. The start cannot finish while Storage waits for its
  // event.
  boost::asio::co_spawn(loop, session.start_components(), [&](std::exception_ptr) { started = true; });
  // The predicate never holds, so this just runs the loop for 30 ms and lets pending work advance.
  run_until(loop, [] { return false; }, 30ms);
  EXPECT_FALSE(started);
  bool stopped = false;
  boost::asio::co_spawn(loop, session.shutdown(), [&](std::exception_ptr) { stopped = true; });
  run_until(loop, [] { return false; }, 30ms);
  EXPECT_FALSE(stopped);  // Api waits for Storage's start; Storage waits for Api to stop
  // Storage now starts, Api's start follows, and then the pending shutdown stops Api before
  // Storage.
  storage_ptr->may_finish_start.set();
  ASSERT_TRUE(run_until(loop, [&] { return started && stopped; }));
  EXPECT_EQ(journal(), (std::vector<std::string>{"start Storage", "start Api", "stop Api", "stop Storage"}));
}

TEST(Session, MissingRequiredComponentFailsAtOnceAndStopsTheCore) {
  boost::asio::io_context loop;
  Session::Options options;
  // Without failfast, start_components records the failure instead of rethrowing it, so the test
  // can inspect startup_exception.
  options.failfast = false;
  Session session(loop, nullptr, make(std::make_unique<NeedsMissing>()), options);
  run_to_completion(loop, session.start_components(), 2s);
  auto* component = session.get_instance<NeedsMissing>();
  EXPECT_TRUE(component->failed());
  ASSERT_TRUE(session.startup_exception());
  try {
    std::rethrow_exception(session.startup_exception());
  } catch (const ComponentStartupException& e) {
    EXPECT_EQ(&e.component(), component);
    EXPECT_THROW(std::rethrow_exception(e.cause()), MissedDependency);
  }
  // The re-raiser asks for the shutdown with exit code 1.
  EXPECT_TRUE(run_until(loop, [&] { return session.shutdown_event().is_set(); }));
  EXPECT_EQ(session.exit_code, 1);
}

TEST(Session, OnlyTheFirstStartFailureIsRecorded) {
  boost::asio::io_context loop;
  Session::Options options;
  options.failfast = false;
  // NeedsMissing fails at once without stopping the core; Failing throws 10 ms later and must not
  // replace the recorded failure.
  Session session(loop, nullptr, make(std::make_unique<NeedsMissing>(false), std::make_unique<Failing>("later")),
                  options);
  run_to_completion(loop, session.start_components(), 2s);
  try {
    std::rethrow_exception(session.startup_exception());
  } catch (const ComponentStartupException& e) {
    EXPECT_EQ(e.component().name(), "NeedsMissing");
  }
  // The first failure does not stop the core, so no exit code is set.
  run_until(loop, [] { return false; }, 30ms);
  // The 30 ms run above gave Failing time to throw; its failure also left the exit code and
  // shutdown event untouched.
  EXPECT_FALSE(session.exit_code.has_value());
  EXPECT_FALSE(session.shutdown_event().is_set());
}

TEST(Session, FailfastRaisesTheFirstError) {
  boost::asio::io_context loop;
  // Default options keep failfast on, so the component's error escapes start_components. Shutdown
  // is still run afterwards to stop what was started.
  Session session(loop, nullptr, make(std::make_unique<Failing>("broken disk")));
  EXPECT_THROW(run_to_completion(loop, session.start_components()), std::runtime_error);
  run_to_completion(loop, session.shutdown());
}

TEST(CoreSession, FatalStartFailureEndsWithExitCodeOneAfterOrderlyShutdown) {
  testing_support::TemporaryDirectory dir;
  auto config = std::make_shared<CorvaneConfig>(dir.path());
  journal().clear();
  std::vector<std::unique_ptr<Component>> components;
  components.push_back(std::make_unique<Storage>());
  components.push_back(std::make_unique<NeedsMissing>());
  // The fatal start failure leads to an orderly shutdown of the already started Storage, and
  // core_session returns exit code 1.
  EXPECT_EQ(core_session(config, std::move(components)), std::optional<int>(1));
  EXPECT_EQ(journal(), (std::vector<std::string>{"start Storage", "stop Storage"}));
  // The configuration was saved on the way out.
  EXPECT_TRUE(std::filesystem::exists(dir / "corvaned.conf"));
}
