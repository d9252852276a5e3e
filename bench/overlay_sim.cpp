// The overlay at scale on virtual time: N kit nodes (discovery, DHT, hidden-services tunnel
// community, a share of them exits, a share behind NATs) in one process over a simulated
// network with latency, jitter and loss, with churn. After a warm-up it measures, over the
// measured minutes: how long a joining node takes to know 20 peers; DHT value and peer lookups
// (success, rounds); circuits of 1 and 3 hops (success, build time); hidden-service lookups
// (a downloader reaching a seeder); and the background traffic per node per minute.
//
// overlay_sim --nodes 1000 --minutes 10 --churn 0.1 --loss 0.02 [--warmup 3] [--seed 1]
//             [--exits 0.1] [--nat 0.3] [--no-tunnels] [--quiet]
// Prints one result line ("result ...") with every figure, and a human-readable summary.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <unordered_map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/logging.hpp"
#include "vorn/discovery/dht_community.hpp"
#include "vorn/sim/simulation.hpp"
#include "vorn/tunnel/hidden_community.hpp"

namespace {

using namespace std::chrono_literals;
using vorn::SimulatedNode;

// Defaults for every flag that is not given on the command line.
struct Options {
  std::size_t nodes = 100;
  double warmup_minutes = 3;
  double minutes = 10;
  double churn = 0;  // share of the nodes replaced per minute
  double loss = 0;
  // The chance that each new node is an exit; it applies only when tunnels are on.
  double exits = 0.1;
  double nat = 0.3;  // share behind NATs (full cone and port-restricted, half each)
  std::uint64_t seed = 1;
  bool tunnels = true;
  bool quiet = false;
};

// Flags are read left to right, so a repeated flag keeps its last value. A missing value or an
// unknown flag exits with status 2, and a non-numeric value makes the std::sto* call throw.
Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << arg << " needs a value\n";
        std::exit(2);
      }
      // Pre-increment consumes the value, so the for loop does not read it again as a flag.
      return argv[++i];
    };
    if (arg == "--nodes") options.nodes = std::stoul(value());
    else if (arg == "--warmup") options.warmup_minutes = std::stod(value());
    else if (arg == "--minutes") options.minutes = std::stod(value());
    else if (arg == "--churn") options.churn = std::stod(value());
    else if (arg == "--loss") options.loss = std::stod(value());
    else if (arg == "--exits") options.exits = std::stod(value());
    else if (arg == "--nat") options.nat = std::stod(value());
    else if (arg == "--seed") options.seed = std::stoull(value());
    else if (arg == "--no-tunnels") options.tunnels = false;
    else if (arg == "--quiet") options.quiet = true;
    else {
      std::cerr << "unknown option " << arg << "\n";
      std::exit(2);
    }
  }
  return options;
}

double wall_seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Stats {
  std::vector<double> values;
  void add(double v) { values.push_back(v); }
  // Copies and sorts on each call and takes the element at floor(p·n), clamped to n−1. With 10
  // values, p=0.5 picks index 5 and p=0.9 picks index 9. With no values it returns −1, which the
  // result line prints as is; mean() does the same.
  double percentile(double p) const {
    if (values.empty()) return -1;
    auto sorted = values;
    std::sort(sorted.begin(), sorted.end());
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())))];
  }
  double mean() const {
    if (values.empty()) return -1;
    double sum = 0;
    for (double v : values) sum += v;
    return sum / static_cast<double>(values.size());
  }
};

struct Rate {
  std::size_t tries = 0;
  std::size_t successes = 0;
  // Returns −1 when nothing was tried, as Stats does when it is empty.
  double share() const { return tries == 0 ? -1 : static_cast<double>(successes) / static_cast<double>(tries); }
};

// Reads the VmHWM line of /proc/self/status, which is Linux only. std::stol skips the leading
// spaces and stops at " kB". Returns −1 if the line is absent, so the result line then shows a
// negative peak.
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Owns the simulation and every node. run() builds the nodes, warms up, then advances virtual time
// in 100 ms steps, calling tick() after each to schedule churn and measurements, and finally
// prints the result line.
class Driver {
 public:
  explicit Driver(Options options)
      : options_(options),
        sim_(options.seed, vorn::LinkConditions{.latency = 40ms, .jitter = 60ms, .loss = options.loss}),
        random_(options.seed * 7919 + 1) {}

  void run() {
    const auto wall_start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < options_.nodes; ++i) add_node();
    log("built {} nodes in {:.1f} s of wall time", options_.nodes, wall_seconds_since(wall_start));
    // Warm-up minutes may be fractional; they are converted to the loop clock's duration before
    // running.
    sim_.run_for(std::chrono::duration_cast<common::LoopClock::duration>(std::chrono::duration<double>(options_.warmup_minutes * 60)));
    log("warm-up of {} min done after {:.1f} s of wall time", options_.warmup_minutes, wall_seconds_since(wall_start));

    // The counters are copied before measuring, so the warm-up's traffic is subtracted out at the
    // end.
    const auto counters_before = sim_.network.counters();
    const auto measure_start = common::LoopClock::now();
    // This is used as the mean live count if no tick runs at all, for example with --minutes 0.
    const double live_before = static_cast<double>(live_.size());
    start_measurements();
    const auto end = measure_start + std::chrono::duration_cast<common::LoopClock::duration>(
                                         std::chrono::duration<double>(options_.minutes * 60));
    std::size_t ticks = 0;
    double live_sum = 0;
    // Each pass is 100 ms of virtual time, so tick_count_ advances 10 times per simulated second
    // and 600 times per minute.
    while (common::LoopClock::now() < end) {
      sim_.run_for(100ms);
      tick();
      live_sum += static_cast<double>(live_.size());
      ++ticks;
      // 600 ticks make one progress line per simulated minute.
      if (!options_.quiet && ticks % 600 == 0) {
        log("{:.0f} s measured, {} live nodes, {:.1f} s of wall time", seconds_since(measure_start), live_.size(),
            wall_seconds_since(wall_start));
      }
    }
    const auto& counters = sim_.network.counters();
    const double minutes = seconds_since(measure_start) / 60;
    const double live_mean = ticks ? live_sum / static_cast<double>(ticks) : live_before;
    // Traffic per node per minute is the measured difference divided by the mean live count and by
    // the minutes. For example, 1,200,000 datagrams among 1000 nodes over 10 minutes gives 120.
    const double datagrams = static_cast<double>(counters.sent - counters_before.sent) / live_mean / minutes;
    const double bytes = static_cast<double>(counters.bytes_delivered - counters_before.bytes_delivered) / live_mean / minutes;
    const double wall = wall_seconds_since(wall_start);

    // join20_n adds finished joins to those still pending. The max with 1.0 keeps delivered_share
    // at 0 when nothing was sent.
    std::printf(
        "result nodes=%zu churn=%.2f loss=%.3f seed=%llu warmup_min=%.1f measured_min=%.1f "
        "join20_n=%zu join20_reached=%zu join20_p50_s=%.1f join20_p90_s=%.1f "
        "dht_value=%zu/%zu dht_peer=%zu/%zu dht_rounds_mean=%.2f "
        "circ1=%zu/%zu circ1_p50_s=%.2f circ3=%zu/%zu circ3_p50_s=%.2f "
        "hidden=%zu/%zu hidden_p50_s=%.1f "
        "datagrams_per_node_min=%.1f bytes_per_node_min=%.0f delivered_share=%.4f "
        "wall_s=%.1f peak_rss_mib=%.0f\n",
        options_.nodes, options_.churn, options_.loss, static_cast<unsigned long long>(options_.seed),
        options_.warmup_minutes, minutes, join_times_.values.size() + joins_pending_.size(), join_times_.values.size(),
        join_times_.percentile(0.5), join_times_.percentile(0.9), dht_value_.successes, dht_value_.tries,
        dht_peer_.successes, dht_peer_.tries, dht_rounds_.mean(), circuits_[1].successes, circuits_[1].tries,
        circuit_times_[1].percentile(0.5), circuits_[3].successes, circuits_[3].tries, circuit_times_[3].percentile(0.5),
        hidden_.successes, hidden_.tries, hidden_times_.percentile(0.5), datagrams, bytes,
        static_cast<double>(counters.delivered - counters_before.delivered) /
            std::max<double>(1.0, static_cast<double>(counters.sent - counters_before.sent)),
        wall, static_cast<double>(peak_rss_kib()) / 1024.0);
    // The flush is needed because main ends with std::_Exit, which does not flush stdio buffers.
    std::fflush(stdout);
  }

 private:
  template <typename... Args>
  void log(fmt::format_string<Args...> format, Args&&... args) {
    // Logs go to stderr, leaving stdout to the result line.
    if (!options_.quiet) std::cerr << fmt::format(format, std::forward<Args>(args)...) << std::endl;
  }
  double seconds_since(common::LoopClock::time_point start) const {
    return std::chrono::duration<double>(common::LoopClock::now() - start).count();
  }
  // Callers must pass a nonzero size; pick_idle, churn and lookups all pick from live_.
  std::size_t pick(std::size_t size) { return std::uniform_int_distribution<std::size_t>(0, size - 1)(random_); }
  double uniform() { return std::uniform_real_distribution<double>(0, 1)(random_); }

  // A node behind NAT is, with equal chance, full cone or port restricted. Bootstrap addresses
  // come from up to three independent picks among live nodes without NAT, so duplicates are
  // possible. If none qualify, the first live node is used whatever its NAT, and the very first
  // node gets none.
  SimulatedNode* add_node() {
    vorn::SimulatedNodeOptions node;
    node.tunnel = options_.tunnels;
    node.exit = options_.tunnels && uniform() < options_.exits;
    if (uniform() < options_.nat) node.nat = uniform() < 0.5 ? vorn::NatType::full_cone : vorn::NatType::port_restricted;
    // Every node knows a few others to start from, as if from a saved peer list or servers.
    for (int i = 0; i < 3 && !live_.empty(); ++i) {
      auto* known = live_[pick(live_.size())];
      if (known->endpoint->nat() == vorn::NatType::none) node.bootstrap.push_back(known->address());
    }
    if (node.bootstrap.empty() && !live_.empty()) node.bootstrap.push_back(live_.front()->address());
    node.tunnel_settings.max_time = 0;
    auto made = std::make_unique<SimulatedNode>(sim_, node);
    auto* pointer = made.get();
    // nodes_ owns each node, while live_ holds the pointers used for random picks.
    nodes_.emplace(pointer, std::move(made));
    live_.push_back(pointer);
    return pointer;
  }

  // The node leaves live_ at once and its stop runs on the loop. It stays owned in nodes_ via
  // left_ until tick() frees it.
  void remove_node(std::size_t index) {
    auto* node = live_[index];
    live_.erase(live_.begin() + static_cast<std::ptrdiff_t>(index));
    common::spawn_detached(sim_.io.get_executor(), node->stop(), "stop a node");
    left_.push_back({node, common::LoopClock::now()});
  }

  bool busy(SimulatedNode* node) const { return busy_.count(node) != 0; }
  // Gives up after 20 random tries and returns nullptr, so callers skip that measurement when most
  // nodes are busy.
  SimulatedNode* pick_idle() {
    for (int attempt = 0; attempt < 20; ++attempt) {
      auto* node = live_[pick(live_.size())];
      if (!busy(node)) return node;
    }
    return nullptr;
  }

  // Up to 10 keys are stored, each by an idle node with a DHT, so keys_ may hold fewer. A key
  // enters keys_ before its store completes, and the storing node is busy only until the store
  // finishes.
  void start_measurements() {
    // Values that lookups go for, stored by a few nodes.
    for (int i = 0; i < 10; ++i) {
      auto* node = pick_idle();
      if (!node || !node->dht) continue;
      const std::string key = vorn::sha1("bench key " + std::to_string(i));
      keys_.push_back(key);
      busy_.insert(node);
      common::spawn_detached(sim_.io.get_executor(), [](Driver* self, SimulatedNode* node, std::string key) -> common::awaitable<void> {
        auto pending = node->dht->store_value(key, std::string("value of ") + vorn::to_hex(key));
        co_await std::move(pending);
        self->busy_.erase(node);
      }(this, node, key), "store a bench value");
    }
    // Hidden services: a few seeders with an introduction point each.
    if (options_.tunnels) {
      // Seeders are put in busy_ and never taken out, so for the whole run they are never churned
      // out or picked for other measurements.
      for (int i = 0; i < 3; ++i) {
        auto* node = pick_idle();
        if (!node) continue;
        const std::string info_hash = vorn::sha1("bench swarm " + std::to_string(i));
        busy_.insert(node);
        node->tunnel->join_swarm(info_hash, 1, nullptr, true);
        node->tunnel->create_introduction_point(info_hash, 1);
        seeders_.push_back({node, info_hash});
      }
    }
  }

  // Runs after every 100 ms step. Work is spread by tick_count_ modulo: churn each second, DHT
  // lookups at multiples of 20, circuits at 10 past them, and hidden-service rounds at 300 past
  // each 600.
  void tick() {
    const auto now = common::LoopClock::now();
    const bool every_second = ++tick_count_ % 10 == 0;

    if (every_second) {
      // Nodes that left a while ago are freed: nothing of theirs is in flight any more.
      while (!left_.empty() && now - left_.front().second > 3min && left_.front().first->stopped()) {
        nodes_.erase(left_.front().first);
        left_.pop_front();
      }
      // Churn: nodes leave and as many new ones join, spread over the minute.
      churn_debt_ += options_.churn * static_cast<double>(options_.nodes) / 60.0;
      while (churn_debt_ >= 1.0) {
        churn_debt_ -= 1.0;
        // If 20 tries find only busy nodes, nobody leaves, yet a node still joins below, so the
        // live count can grow.
        for (int attempt = 0; attempt < 20; ++attempt) {
          const auto index = pick(live_.size());
          if (!busy(live_[index])) {
            remove_node(index);
            break;
          }
        }
        joins_pending_.push_back({add_node(), now});
      }
      // Without churn, a newcomer joins every 30 s (and leaves after measuring).
      if (options_.churn == 0 && tick_count_ % 300 == 0) {
        auto* node = add_node();
        probes_.insert(node);
        joins_pending_.push_back({node, now});
      }
    }

    // Newcomers that reached 20 peers.
    for (auto it = joins_pending_.begin(); it != joins_pending_.end();) {
      auto* node = it->first;
      const double waited = std::chrono::duration<double>(now - it->second).count();
      if (node->stopped()) {
        it = joins_pending_.erase(it);
      } else if (node->discovery_peers() >= 20) {
        join_times_.add(waited);
        finish_probe(node);
        it = joins_pending_.erase(it);
      } else if (waited > 300) {
        finish_probe(node);
        ++join_timeouts_;
        it = joins_pending_.erase(it);
      } else {
        ++it;
      }
    }

    // A DHT lookup every 2 s: a stored value and a live node by member ID.
    if (tick_count_ % 20 == 0 && !keys_.empty()) {
      auto* asker = pick_idle();
      auto* wanted = live_[pick(live_.size())];
      // The wanted node is marked busy too, so it is not churned out before lookup() reads its
      // identity.
      if (asker && wanted != asker) {
        busy_.insert(asker);
        busy_.insert(wanted);
        common::spawn_detached(sim_.io.get_executor(), lookup(asker, wanted, keys_[pick(keys_.size())]), "bench lookup");
      }
    }

    // A circuit every 2 s, 1 and 3 hops in turn.
    if (options_.tunnels && tick_count_ % 20 == 10) {
      auto* node = pick_idle();
      if (node) {
        // Tries are counted even when create_circuit returns nothing, so a refusal counts as a
        // failure.
        const std::size_t hops = (circuit_turn_++ % 2 == 0) ? 1 : 3;
        ++circuits_[hops].tries;
        auto circuit = node->tunnel->create_circuit(hops);
        if (circuit) {
          busy_.insert(node);
          pending_circuits_.push_back({node, circuit, now});
        }
      }
    }
    for (auto it = pending_circuits_.begin(); it != pending_circuits_.end();) {
      auto& [node, circuit, started] = *it;
      const double waited = std::chrono::duration<double>(now - started).count();
      // A circuit is settled once its ready state is done or after 60 s, and counts only if it is
      // ready then. It is removed from a node still running so that it does not linger as
      // background traffic.
      if (circuit->ready.done() || waited > 60) {
        if (circuit->is_ready()) {
          ++circuits_[circuit->goal_hops].successes;
          circuit_times_[circuit->goal_hops].add(waited);
        }
        if (!node->stopped()) node->tunnel->remove_circuit(circuit->circuit_id, "measured");
        busy_.erase(node);
        it = pending_circuits_.erase(it);
      } else {
        ++it;
      }
    }

    // Hidden services: every 60 s, a new downloader for each seeder.
    if (options_.tunnels && tick_count_ % 600 == 300) {
      for (auto& seeder : seeders_) {
        if (seeder.downloader) continue;
        auto* node = pick_idle();
        if (!node || node == seeder.node) continue;
        busy_.insert(node);
        seeder.downloader = node;
        seeder.asked = now;
        seeder.reached = false;
        ++hidden_.tries;
        // seeders_ is filled only in start_measurements, so this pointer into an element stays
        // valid for the callback.
        auto* reached = &seeder.reached;
        node->tunnel->join_swarm(seeder.info_hash, 1, [reached](const vorn::Address&) { *reached = true; }, false);
      }
    }
    for (auto& seeder : seeders_) {
      if (!seeder.downloader) continue;
      const double waited = std::chrono::duration<double>(now - seeder.asked).count();
      // The downloader gets 120 s; either way it leaves the swarm and becomes idle again.
      if (seeder.reached || waited > 120) {
        if (seeder.reached) {
          ++hidden_.successes;
          hidden_times_.add(waited);
        }
        seeder.downloader->tunnel->leave_swarm(seeder.info_hash);
        busy_.erase(seeder.downloader);
        seeder.downloader = nullptr;
      }
    }
  }

  // Only probes, the newcomers added when there is no churn, are removed. A probe already gone
  // from live_ is just forgotten.
  void finish_probe(SimulatedNode* node) {
    if (!probes_.erase(node)) return;
    auto found = std::find(live_.begin(), live_.end(), node);
    if (found != live_.end()) remove_node(static_cast<std::size_t>(found - live_.begin()));
  }

  // The wanted node's identity and liveness are read before the first await, and it is released
  // right away, so churn may remove it during the value lookup. A peer lookup counts as a success
  // only if its first result has the wanted public key. Both lookup kinds feed dht_rounds_.
  common::awaitable<void> lookup(SimulatedNode* asker, SimulatedNode* wanted, std::string key) {
    const std::string mid = wanted->peer->mid();
    const std::string public_key = wanted->peer->public_key_bin();
    const bool wanted_alive = !wanted->stopped();
    busy_.erase(wanted);
    auto finding = asker->dht->find_values(key);
    auto values = co_await std::move(finding);
    ++dht_value_.tries;
    dht_value_.successes += values.empty() ? 0 : 1;
    dht_rounds_.add(static_cast<double>(asker->dht->last_lookup_rounds()));
    if (wanted_alive) {
      auto connecting = asker->dht->connect_peer(mid);
      auto peers = co_await std::move(connecting);
      ++dht_peer_.tries;
      dht_peer_.successes += (!peers.empty() && peers.front()->public_key_bin() == public_key) ? 1 : 0;
      dht_rounds_.add(static_cast<double>(asker->dht->last_lookup_rounds()));
    }
    busy_.erase(asker);
  }

  // A downloader of nullptr means no hidden-service attempt is in progress for this seeder.
  struct Seeder {
    SimulatedNode* node;
    std::string info_hash;
    SimulatedNode* downloader = nullptr;
    common::LoopClock::time_point asked;
    bool reached = false;
  };
  struct PendingCircuit {
    SimulatedNode* node;
    std::shared_ptr<vorn::Circuit> circuit;
    common::LoopClock::time_point started;
  };

  Options options_;
  vorn::Simulation sim_;
  std::mt19937_64 random_;
  // Holds every node, including stopped ones that are still waiting in left_.
  std::unordered_map<SimulatedNode*, std::unique_ptr<SimulatedNode>> nodes_;
  std::deque<std::pair<SimulatedNode*, common::LoopClock::time_point>> left_;  // stopped, not yet freed
  std::vector<SimulatedNode*> live_;
  std::set<SimulatedNode*> busy_;  // in a measurement: not churned out meanwhile
  std::set<SimulatedNode*> probes_;
  // Each newcomer with the virtual time it joined; from that time the wait for 20 peers is
  // measured.
  std::deque<std::pair<SimulatedNode*, common::LoopClock::time_point>> joins_pending_;
  std::vector<std::string> keys_;
  std::vector<Seeder> seeders_;
  std::vector<PendingCircuit> pending_circuits_;
  // The scheduling clock for tick(): one count per 100 ms step.
  std::size_t tick_count_ = 0;
  std::size_t circuit_turn_ = 0;
  // Carries the fractional number of nodes still owed to churn.
  double churn_debt_ = 0;
  std::size_t join_timeouts_ = 0;
  Stats join_times_, dht_rounds_, hidden_times_;
  // Keyed by hop count, 1 and 3. operator[] creates entries on first use, including in the result
  // line.
  std::map<std::size_t, Rate> circuits_;
  std::map<std::size_t, Stats> circuit_times_;
  Rate dht_value_, dht_peer_, hidden_;
};

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  // The kit logs every refused or timed-out step; at this scale only errors are worth a line.
  spdlog::set_level(spdlog::level::err);
  // Allocated and never freed: with std::_Exit below, neither the Driver nor its nodes are
  // destroyed.
  auto* driver = new Driver(options);
  driver->run();
  // Tearing down thousands of nodes measures nothing.
  std::_Exit(0);
}
