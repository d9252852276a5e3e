// The overlay service inside the core: ticker, walk-interval monitor, key files, bootstrap
// override.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>

#include "common/files.hpp"
#include "core/components/key/key_component.hpp"
#include "core/components/vorn/discovery_booster.hpp"
#include "core/components/vorn/vorn_component.hpp"
#include "core/components/vorn/vorn_monitor.hpp"
#include "core/components/vorn/vorn_service.hpp"
#include "core/config/corvane_config.hpp"
#include "support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::run_to_completion;
using testing_support::run_until;

// A strategy that only counts how often take_step is called. The overlay defaults to null, so it
// can be added without a community.
class CountingStrategy : public vorn::DiscoveryStrategy {
 public:
  explicit CountingStrategy(vorn::Community* overlay = nullptr) : DiscoveryStrategy(overlay) {}
  void take_step() override { ++steps; }
  std::string name() const override { return "CountingStrategy"; }
  int steps = 0;
};

// Builds a service on the test's loop with the given walk interval and a DispatcherEndpoint. The
// endpoint stays closed until the test opens it.
std::unique_ptr<corvane::Vorn> make_service(boost::asio::io_context& loop, double walk_interval) {
  corvane::VornSettings settings;
  settings.walk_interval = walk_interval;
  return std::make_unique<corvane::Vorn>(loop.get_executor(), settings, std::make_unique<vorn::DispatcherEndpoint>(),
                                         false);
}

TEST(Ticker, SmoothIntervalIsWholeSecondsPerStrategy) {
  boost::asio::io_context loop;
  auto service = make_service(loop, 0.5);
  EXPECT_EQ(service->smooth_interval(), 0.0);  // no strategies
  // Strategies with no overlay and target -1. Ten of them split the 0.5 s interval.
  for (int i = 0; i < 10; ++i) service->add_strategy(nullptr, std::make_shared<CountingStrategy>(), -1);
  EXPECT_EQ(service->smooth_interval(), 0.0);  // 0.5 / 10 rounds down to 0
  auto few = make_service(loop, 7.0);
  few->add_strategy(nullptr, std::make_shared<CountingStrategy>(), -1);
  few->add_strategy(nullptr, std::make_shared<CountingStrategy>(), -1);
  EXPECT_EQ(few->smooth_interval(), 3.0);  // 3.5 rounds down to 3
}

TEST(Ticker, TenStrategiesStepBackToBackThenTheTickerSleepsOneInterval) {
  boost::asio::io_context loop;
  auto service = make_service(loop, 0.5);
  std::vector<std::shared_ptr<CountingStrategy>> strategies;
  for (int i = 0; i < 10; ++i) {
    strategies.push_back(std::make_shared<CountingStrategy>());
    service->add_strategy(nullptr, strategies.back(), -1);
  }
  // A closed endpoint: a pass does nothing.
  common::CancelToken idle_token;
  // With the endpoint still closed, run_pass returns without stepping any strategy.
  run_to_completion(loop, service->run_pass(idle_token));
  for (auto& s : strategies) EXPECT_EQ(s->steps, 0);
  // The endpoint is a coroutine parameter, not a capture. The lambda object is a temporary that is
  // gone after the call, while parameters live in the coroutine frame until it finishes.
  run_to_completion(loop, [](vorn::Endpoint& e) -> common::awaitable<void> { co_await e.open(); }(service->endpoint()));
  // One pass takes every step at once (smooth is 0).
  const auto before = std::chrono::steady_clock::now();
  common::CancelToken token;
  run_to_completion(loop, service->run_pass(token));
  // smooth_interval is 0 here, so no sleep separates the ten steps. The bound only allows for
  // scheduling.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 100ms);
  for (auto& s : strategies) EXPECT_EQ(s->steps, 1);

  // The running ticker: about two passes per second.
  run_to_completion(loop, [](corvane::Vorn& v) -> common::awaitable<void> {
    const bool started = co_await v.start();
    // start reports whether it could bring the endpoint up, and throwing turns a failed start into
    // a failed test.
    if (!started) throw std::runtime_error("no endpoint");
  }(*service));
  // A predicate that never holds, so the loop simply runs for the full 1.2 s.
  run_until(loop, [] { return false; }, 1200ms);
  // The manual pass already gave each strategy one step. So 3 to 5 allows two to four ticker
  // passes in 1.2 s at one pass per 0.5 s.
  EXPECT_GE(strategies[9]->steps, 3);
  EXPECT_LE(strategies[9]->steps, 5);
  run_to_completion(loop, service->stop());
  const int after_stop = strategies[9]->steps;
  run_until(loop, [] { return false; }, 600ms);
  // No step arrives in the 600 ms after stop, so the ticker no longer runs once stop has
  // completed.
  EXPECT_EQ(strategies[9]->steps, after_stop);
}

TEST(Ticker, RandomWalkTargetsFollowThePeerLimit) {
  struct Case {
    int limit;
    int target;
  } cases[] = {{25, 15}, {5, 0}, {100, 20}, {60, 20}, {-1, 20}, {30, 20}};
  // The table pins the mapping: a limit of 5 gives 0 and 25 gives 15, while 30, 60, 100 and -1 all
  // give 20. The streamed limit names the failing case.
  for (const auto& c : cases) EXPECT_EQ(corvane::random_walk_target(c.limit), c.target) << c.limit;
  // With a second argument of 30, a limit of 50 gives 30 instead of the 20 above.
  EXPECT_EQ(corvane::random_walk_target(50, 30), 30);

  // A strategy with target 0 never steps; one with a target above the peer count does.
  boost::asio::io_context loop;
  auto service = make_service(loop, 0.5);
  vorn::UDPEndpoint endpoint(loop.get_executor(), 0, "127.0.0.1");
  // A 20-byte community id and a freshly generated key, built on the service's own network object
  // and the loopback UDP endpoint.
  auto community = std::make_shared<vorn::Community>(
      std::string(20, 'x'), "Walked",
      vorn::CommunitySettings{std::make_shared<vorn::Peer>(vorn::PrivateKey::generate()), &endpoint,
                              service->network(), 5, loop.get_executor()});
  auto never = std::make_shared<CountingStrategy>(community.get());
  auto walking = std::make_shared<CountingStrategy>(community.get());
  // These get targets 0 and 15, taken from the table above.
  service->add_strategy(community, never, corvane::random_walk_target(5));
  service->add_strategy(community, walking, corvane::random_walk_target(25));
  // Both strategies share one community, which is listed once.
  EXPECT_EQ(service->overlays().size(), 1u);
  run_to_completion(loop, [](corvane::Vorn& v) -> common::awaitable<void> {
    const bool started = co_await v.start();
    if (!started) throw std::runtime_error("no endpoint");
  }(*service));
  run_until(loop, [] { return false; }, 700ms);
  EXPECT_EQ(never->steps, 0);
  EXPECT_GE(walking->steps, 1);
  // Unloading the community removes both of its strategies and leaves the community unloaded.
  run_to_completion(loop, service->unload_overlay(community.get()));
  EXPECT_TRUE(service->strategies().empty());
  EXPECT_TRUE(community->is_unloaded());
  run_to_completion(loop, service->stop());
}

TEST(Monitor, DriftRaisesTheWalkIntervalAndQuietLowersIt) {
  boost::asio::io_context loop;
  auto service = make_service(loop, 0.5);
  vorn::TaskManager tasks(loop.get_executor());
  // The values below show 0.5 acting as the floor of the walk interval and 3.0 as its cap.
  corvane::VornMonitor monitor(*service, 0.5, 3.0);
  // start adds the monitor's own drift strategy to the service, with target -1.
  monitor.start(tasks);
  auto drift = monitor.drift_strategy();
  ASSERT_EQ(service->strategies().size(), 1u);
  EXPECT_EQ(service->strategies()[0].target, -1);

  // A hand-moved clock passed to record and check_vorn, so the checks do not depend on real time.
  double now = 1'000'000.0;
  // Records 50 steps, each core_update_rate plus late seconds after the previous one, then runs
  // one check and returns the resulting walk interval.
  auto check_with_drift = [&](double late) {
    // Steps every 0.1 s of the last 5 s, each `late` seconds after its expected time.
    for (int i = 0; i < 50; ++i) {
      now += drift->core_update_rate() + late;
      drift->record(now);
    }
    monitor.check_vorn(now);
    return service->walk_interval;
  };
  // With steps 0.05 s late, each check multiplies the interval by 1.5: 0.5 becomes 0.75, then
  // 1.125, then 1.6875.
  EXPECT_DOUBLE_EQ(check_with_drift(0.05), 0.75);
  EXPECT_DOUBLE_EQ(check_with_drift(0.05), 1.125);
  EXPECT_DOUBLE_EQ(check_with_drift(0.05), 1.6875);
  // The drift strategy's expected spacing follows the raised walk interval.
  EXPECT_DOUBLE_EQ(drift->core_update_rate(), 1.6875);
  // Once steps are on time, each check subtracts 0.5: 1.6875 becomes 1.1875, then 0.6875, then
  // stops at the 0.5 floor.
  EXPECT_DOUBLE_EQ(check_with_drift(0.0), 1.1875);
  EXPECT_DOUBLE_EQ(check_with_drift(0.0), 0.6875);
  EXPECT_DOUBLE_EQ(check_with_drift(0.0), 0.5);
  EXPECT_DOUBLE_EQ(check_with_drift(0.0), 0.5);
  // A check within 5 s of the last one changes nothing.
  now += 1.0;
  for (int i = 0; i < 20; ++i) drift->record(now += 2.0);
  // This check lands 3 s after the previous one (1 + 20 × 2 − 38). So the 2 s gaps between these
  // records, late against a 0.5 s interval, are not acted on.
  monitor.check_vorn(now - 38.0);
  EXPECT_DOUBLE_EQ(service->walk_interval, 0.5);
  // The raise is capped at the upper limit.
  for (int i = 0; i < 10; ++i) check_with_drift(0.5);
  EXPECT_DOUBLE_EQ(service->walk_interval, 3.0);
  run_to_completion(loop, tasks.shutdown_task_manager());
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  stat(path.c_str(), &info);
  // Keeps only the permission bits of st_mode, dropping the file-type bits.
  return info.st_mode & 0777;
}

TEST(KeyFiles, CreatedOwnerOnlyReusedUnchangedAndWrongSizesStopTheStart) {
  testing_support::TemporaryDirectory dir;
  const auto private_path = dir / "ec_peltrow.pem";
  const auto public_path = dir / "ecpub_peltrow.pem";
  // Neither file exists yet, so both are created.
  auto key = corvane::KeyComponent::load_or_create(private_path, public_path);
  ASSERT_EQ(std::filesystem::file_size(private_path), 64u);
  ASSERT_EQ(std::filesystem::file_size(public_path), 32u);
  EXPECT_EQ(mode_of(private_path), 0600u);
  EXPECT_EQ(mode_of(public_path), 0600u);
  // The public file holds exactly the encryption key bytes of the public key.
  EXPECT_EQ(common::read_file(public_path), std::string(key.pub().encryption_key()));
  const auto private_bytes = common::read_file(private_path);

  // A second load reads the existing files, giving the same key hash and leaving the private file
  // byte for byte unchanged.
  auto again = corvane::KeyComponent::load_or_create(private_path, public_path);
  EXPECT_EQ(again.key_to_hash(), key.key_to_hash());
  EXPECT_EQ(common::read_file(private_path), private_bytes);

  // Given only one path, a different key is created and no .pub companion is written.
  auto secondary = corvane::KeyComponent::load_or_create(dir / "secondary_key.pem");
  EXPECT_NE(secondary.key_to_hash(), key.key_to_hash());
  EXPECT_FALSE(std::filesystem::exists(dir / "secondary_key.pem.pub"));

  // Sizes tried: empty, the public-key size, and one byte over the private size. Each stops the
  // load with KeyError instead of generating a new key.
  for (std::size_t size : {0u, 32u, 65u}) {
    common::write_file_atomically(dir / "broken.pem", std::string(size, 'k'), true);
    EXPECT_THROW(corvane::KeyComponent::load_or_create(dir / "broken.pem"), vorn::KeyError) << size;
    EXPECT_EQ(std::filesystem::file_size(dir / "broken.pem"), size);  // left as it was
  }
}

TEST(Bootstrap, OverrideNamesExactlyOneAddress) {
  boost::asio::io_context loop;
  // The override text is parsed at once, and a null result means it was rejected.
  auto bootstrapper = corvane::make_override_bootstrapper("127.0.0.1:7760");
  ASSERT_TRUE(bootstrapper);
  std::vector<vorn::Address> addresses;
  run_to_completion(loop, [](vorn::Bootstrapper& b, std::vector<vorn::Address>& out) -> common::awaitable<void> {
    out = co_await b.get_addresses();
  }(*bootstrapper, addresses));
  ASSERT_EQ(addresses.size(), 1u);
  EXPECT_EQ(addresses[0].to_string(), "127.0.0.1:7760");
  // Rejected: no port, no host, port 0, a port above 65535, and non-numeric host and port.
  for (const char* bad : {"127.0.0.1", ":7759", "127.0.0.1:0", "127.0.0.1:99999", "host:port"}) {
    EXPECT_FALSE(corvane::make_override_bootstrapper(bad)) << bad;
  }
}

TEST(DiscoveryBooster, StepsEveryIntervalUntilItsTimeout) {
  boost::asio::io_context loop;
  vorn::UDPEndpoint endpoint(loop.get_executor(), 0, "127.0.0.1");
  vorn::Community community(std::string(20, 'b'), "Boosted",
                            {std::make_shared<vorn::Peer>(vorn::PrivateKey::generate()), &endpoint,
                             std::make_shared<vorn::Network>(), 30, loop.get_executor()});
  auto walker = std::make_shared<CountingStrategy>(&community);
  corvane::DiscoveryBooster booster(0.3, 0.02, walker);
  // apply starts a pending task named "take step" on the community.
  booster.apply(&community);
  booster.apply(nullptr);  // nothing happens
  // Waits up to 5 s for that task to end by itself.
  ASSERT_TRUE(run_until(loop, [&] { return !community.is_pending_task_active("take step"); }, 5s));
  const int steps = walker->steps;
  EXPECT_GE(steps, 5);
  // A further 100 ms brings no new step once the task has ended.
  run_until(loop, [] { return false; }, 100ms);
  EXPECT_EQ(walker->steps, steps);
  run_to_completion(loop, community.unload());
}

}  // namespace
