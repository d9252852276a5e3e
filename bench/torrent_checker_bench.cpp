// The torrent checker under load, against real opentracker instances on 127.0.0.1 (started by
// torrent_checker_bench.sh inside a private network namespace):
//  1. UDP (and HTTP) scrape rounds of 60 infohashes: time per round.
//  2. A soak: a store of N torrents spread over the trackers (and two trackers that never
//     answer), the checker's three schedules running for S seconds: CPU seconds, resident
//     memory, sessions and health records stored.
// Usage: torrent_checker_bench <work dir> <soak seconds> <torrents> <udp port>... -- <http port>...
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <numeric>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/async.hpp"
#include "core/components/metadata_store/db/entities.hpp"
#include "core/components/metadata_store/db/signing.hpp"
#include "core/components/metadata_store/db/store.hpp"
#include "core/components/torrent_checker/torrent_checker.hpp"
#include "core/config/corvane_config.hpp"
#include "core/notification_topics.hpp"
#include "core/notifier.hpp"

using namespace corvane;
namespace asio = boost::asio;

namespace {

// User plus system CPU time of this process in seconds; the difference between two calls is the
// CPU spent in between.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// VmRSS or VmHWM in MiB.
double memory_mib(const std::string& field) {
  // A line reads like "VmRSS:   20480 kB": the field and colon are cut off, stod skips the spaces
  // and stops at " kB", and 20480 / 1024 gives 20.0 MiB.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  // An absent field or unreadable file yields 0.
  return 0;
}

// Runs the loop one handler at a time until this task alone finishes, so other work on the loop,
// such as the checker's schedules, neither blocks the return nor keeps it waiting once the task is
// done; done and error outlive the coroutine because this function does not return before done is
// set.
void run(asio::io_context& loop, common::awaitable<void> task) {
  bool done = false;
  std::exception_ptr error;
  common::spawn_detached(loop.get_executor(), [](common::awaitable<void> task, bool& done,
                                                 std::exception_ptr& error) -> common::awaitable<void> {
    try {
      co_await std::move(task);
    } catch (...) {
      error = std::current_exception();
    }
    done = true;
  }(std::move(task), done, error), "bench");
  while (!done) loop.run_one();
  // An exception from the task is rethrown on the caller's side.
  if (error) std::rethrow_exception(error);
}

struct Stats {
  double min, median, p95, max;
};

// values must not be empty.
Stats stats_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  // With 500 values the median is values[250] and p95 is values[475].
  return {values.front(), values[values.size() / 2], values[values.size() * 95 / 100], values.back()};
}

// Each round builds a fresh session with MAX_INFOHASHES_PER_SESSION random infohashes; only the
// connect call is timed, and a reply with another count throws "short answer", which run()
// rethrows and ends the program.
Stats scrape_rounds(asio::io_context& loop, UdpSocketManager& sockets, const std::string& url, int rounds) {
  const SessionContext context{loop.get_executor(), &sockets, true};
  std::vector<double> milliseconds;
  for (int round = 0; round < rounds; ++round) {
    auto session = create_tracker_session(url, 10, std::nullopt, context);
    for (std::size_t i = 0; i < MAX_INFOHASHES_PER_SESSION; ++i) session->add_infohash(metadata::random_infohash());
    const auto started = std::chrono::steady_clock::now();
    run(loop, [](std::shared_ptr<TrackerSession> session) -> common::awaitable<void> {
      auto response = co_await session->connect_to_tracker();
      if (response.torrent_health_list.size() != MAX_INFOHASHES_PER_SESSION) throw std::runtime_error("short answer");
      session->cleanup();
    }(session));
    milliseconds.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
  }
  return stats_of(milliseconds);
}

}  // namespace

int main(int argc, char** argv) {
  // At least one port must follow the work dir, soak seconds and torrent count.
  if (argc < 5) {
    std::cerr << "usage: torrent_checker_bench <work dir> <soak seconds> <torrents> <udp port>... -- <http port>...\n";
    return 2;
  }
  const std::filesystem::path work = argv[1];
  const int soak_seconds = std::stoi(argv[2]);
  const int torrents = std::stoi(argv[3]);
  std::vector<std::string> trackers;
  bool http = false;
  for (int i = 4; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--") {
      http = true;
      continue;
    }
    trackers.push_back(http ? "http://127.0.0.1:" + argument + "/announce" : "udp://127.0.0.1:" + argument);
  }
  std::filesystem::create_directories(work);
  spdlog::set_level(spdlog::level::warn);

  asio::io_context loop;
  UdpSocketManager sockets(loop.get_executor());
  // open() returns an error message on failure, which aborts the run.
  if (auto error = sockets.open()) throw std::runtime_error(*error);

  // 1. Scrape rounds.
  const auto udp = scrape_rounds(loop, sockets, trackers.front(), 500);
  fmt::print("udp scrape round of 60 infohashes (500 rounds): min {:.3f} ms, median {:.3f} ms, p95 {:.3f} ms, max {:.3f} ms\n",
             udp.min, udp.median, udp.p95, udp.max);
  // The HTTP rounds run only when some port was given after "--".
  if (const auto http_tracker = std::find_if(trackers.begin(), trackers.end(), [](const auto& t) { return t.starts_with("http"); });
      http_tracker != trackers.end()) {
    const auto result = scrape_rounds(loop, sockets, *http_tracker, 500);
    fmt::print("http scrape round of 60 infohashes (500 rounds): min {:.3f} ms, median {:.3f} ms, p95 {:.3f} ms, max {:.3f} ms\n",
               result.min, result.median, result.p95, result.max);
  }
  sockets.close();

  // 2. The soak.
  Notifier notifier(loop);
  std::int64_t announcements = 0;
  // Each ChannelEntityUpdated notification increments announcements, which the progress lines and
  // summary report.
  notifier.add_observer<topics::ChannelEntityUpdated>(&announcements, [&](const topics::ChannelEntityUpdated&) { ++announcements; },
                                                      true);
  metadata::MetadataStore::Options store_options;
  store_options.db_path = work / "metadata.db";
  store_options.channels_dir = work / "channels";
  store_options.my_key = metadata::SodiumMetadataKey::generate();
  store_options.notifier = &notifier;
  metadata::MetadataStore store(std::move(store_options));
  // Two trackers that never answer: the checker's failure path is part of the load.
  trackers.push_back("udp://127.0.0.1:9");
  trackers.push_back("http://127.0.0.1:9/announce");
  // The fill time includes the two unanswering trackers, since they were appended before it.
  const auto fill_started = std::chrono::steady_clock::now();
  {
    // One write transaction for all entries, committed once after the loop.
    db::Transaction transaction(store.database(), db::TransactionMode::Write);
    for (int i = 0; i < torrents; ++i) {
      metadata::EntryInit init;
      init.values.metadata_type = metadata::REGULAR_TORRENT;
      init.values.title = fmt::format("bench torrent {}", i);
      init.values.infohash = metadata::random_infohash();
      // Torrents go round-robin over the trackers: with four, torrent 5 goes to trackers[1].
      init.values.tracker_info = trackers[static_cast<std::size_t>(i) % trackers.size()];
      init.values.status = metadata::COMMITTED;
      store.create_entry(std::move(init));
    }
    transaction.commit();
  }
  fmt::print("store filled with {} torrents over {} trackers in {:.1f} s\n", torrents, trackers.size(),
             std::chrono::duration<double>(std::chrono::steady_clock::now() - fill_started).count());

  auto config = std::make_shared<CorvaneConfig>();
  config->download_defaults.number_hops = 0;
  TrackerManager tracker_manager(work, store);
  TorrentChecker::Options options;
  options.config = config;
  options.notifier = &notifier;
  options.allow_private_targets = true;
  TorrentChecker checker(loop.get_executor(), tracker_manager, store, std::move(options));

  // Baselines are taken before initialize() so the checker's startup counts toward the soak.
  const double cpu_before = cpu_seconds();
  const double rss_before = memory_mib("VmRSS");
  checker.initialize();
  double rss_peak = rss_before;
  const auto soak_started = std::chrono::steady_clock::now();
  // The loop runs in slices of at most 60 s, the last cut at the soak end: a 150 s soak stops at
  // 60, 120 and 150 s, printing a line after each; RSS peaks between slice ends are not seen.
  for (int minute = 1; std::chrono::steady_clock::now() - soak_started < std::chrono::seconds(soak_seconds); ++minute) {
    const auto until = std::min(soak_started + std::chrono::seconds(60 * minute), soak_started + std::chrono::seconds(soak_seconds));
    loop.run_until(until);
    const auto rss = memory_mib("VmRSS");
    rss_peak = std::max(rss_peak, rss);
    std::int64_t checked = 0;
    {
      // A transaction without an explicit mode, used here only to read how many TorrentState rows
      // have a last_check above 0.
      db::Transaction transaction(store.database());
      checked = std::get<std::int64_t>(
          *transaction.connection().query_value("SELECT COUNT(*) FROM TorrentState WHERE last_check > 0"));
    }
    fmt::print("  after {:>3} s: cpu {:.2f} s, rss {:.1f} MiB, torrents checked {} of {}, announcements {}\n",
               std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - soak_started).count(),
               cpu_seconds() - cpu_before, rss, checked, torrents, announcements);
    std::cout.flush();
  }
  // Shutdown runs through run() so the loop drives it to completion, and its CPU is included in
  // the total.
  run(loop, checker.shutdown());
  const double cpu = cpu_seconds() - cpu_before;
  // Percent of one core divides by the requested soak seconds, not the elapsed time: 3 s of CPU
  // over a 300 s soak prints 1.00%.
  fmt::print("soak: {} s, cpu {:.2f} s ({:.2f}% of one core), rss {:.1f} MiB before, {:.1f} MiB peak, {} announcements\n",
             soak_seconds, cpu, 100.0 * cpu / soak_seconds, rss_before, rss_peak, announcements);
  // The store is shut down after the checker has stopped.
  store.shutdown();
  return 0;
}
