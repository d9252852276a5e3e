// Fills a metadata store with signed torrent records of made-up but realistic titles, the way
// peers deliver them (LZ4 chunks with health, every signature checked, through the threaded
// ingest path), reports the rate and the latency of searches made during the ingest.
// Usage: metadata_fill <database path> [records, default 1000000] [channels, default 1000]
//        (CORVANE_BENCH_SEARCH_MS: a search every so many ms during the ingest, default 500, 0: none)
//        metadata_fill --query <database path> <full-text expression>...   (times the store alone)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/components/metadata_store/db/lz4_chunk.hpp"
#include "core/components/metadata_store/db/serialization.hpp"
#include "core/components/metadata_store/db/store.hpp"
#include "titles.hpp"

namespace {

using namespace corvane::metadata;
using bench::Titles;
using Clock = std::chrono::steady_clock;
// Answers being taken in at once, as from several peers.
constexpr std::size_t INGEST_IN_FLIGHT = 3;

// CPU time of the whole process: on a shared machine the wall-clock rate depends on what else
// runs, the CPU spent per record does much less.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

// Times each expression 20 times through the store's query builder, without the REST server.
int time_queries(const std::filesystem::path& path, const std::vector<std::string>& expressions) {
  MetadataStore::Options options;
  options.db_path = std::filesystem::absolute(path);
  options.my_key = SodiumMetadataKey::generate();
  options.check_tables = false;
  MetadataStore store(options);
  for (const auto& expression : expressions) {
    EntriesQuery query;
    query.txt_filter = expression;
    query.hide_xxx = true;
    query.last = 50;
    store.get_entries(query);  // warm the cache
    std::vector<double> times;
    for (int i = 0; i < 20; ++i) {
      const auto start = Clock::now();
      store.get_entries(query);
      times.push_back(seconds_since(start) * 1000);
    }
    std::sort(times.begin(), times.end());
    std::printf("%-30s median %.1f ms, slowest %.1f ms\n", expression.c_str(), times[10], times.back());
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--query")
    return time_queries(argv[2], std::vector<std::string>(argv + 3, argv + argc));
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <database path> [records] [channels]\n", argv[0]);
    return 2;
  }
  const std::filesystem::path path = std::filesystem::absolute(argv[1]);
  const std::size_t records = argc > 2 ? std::stoul(argv[2]) : 1000000;
  const std::size_t channel_count = argc > 3 ? std::stoul(argv[3]) : 1000;
  std::filesystem::create_directories(path.parent_path());

  // Records of `channel_count` authors, each a channel entry followed by its torrents.
  Titles titles(20261215);
  std::vector<std::unique_ptr<SodiumMetadataKey>> keys;
  for (std::size_t i = 0; i < channel_count; ++i) keys.push_back(SodiumMetadataKey::generate());
  const auto now = static_cast<std::uint64_t>(corvane::unix_now());
  const auto signing_started = Clock::now();
  std::vector<std::string> chunks;
  std::size_t made = 0;
  std::unique_ptr<MetadataCompressor> current;
  auto add = [&](const Payload& payload, const std::string& health) {
    const auto bytes = serialized(payload);
    if (!current || !current->put(bytes, health)) {
      if (current) chunks.push_back(current->close());
      current = std::make_unique<MetadataCompressor>(1u << 20, true);
      current->put(bytes, health);
    }
  };
  for (std::size_t c = 0; c < channel_count && made < records; ++c) {
    const auto& key = *keys[c];
    const std::size_t per_channel = records / channel_count + (c < records % channel_count ? 1 : 0);
    Payload channel;
    channel.metadata_type = CHANNEL_TORRENT;
    channel.public_key = key.record_public_key();
    channel.id_ = 1 + c;
    channel.timestamp = now * 1000;
    channel.infohash = random_infohash();
    channel.torrent_date = static_cast<std::uint32_t>(now);
    channel.title = titles.title() + " channel";
    channel.num_entries = per_channel;
    sign_payload(channel, key);
    add(channel, ";");
    for (std::size_t t = 0; t < per_channel && made < records; ++t, ++made) {
      Payload torrent;
      torrent.metadata_type = REGULAR_TORRENT;
      torrent.public_key = key.record_public_key();
      torrent.id_ = 1000000 + made;
      torrent.origin_id = 1 + c;
      torrent.timestamp = now * 1000 + 1 + t;
      torrent.infohash = random_infohash();
      torrent.size = (1 + titles.pick_index(8000)) * 1048576ull;
      torrent.torrent_date = static_cast<std::uint32_t>(now - titles.pick_index(3 * 365) * 86400);
      torrent.title = titles.title();
      torrent.tags = titles.category();
      torrent.tracker_info = "udp://tracker.example.org:6969";
      sign_payload(torrent, key);
      const auto seeders = titles.pick_index(3) ? titles.pick_index(500) : 0;
      add(torrent, seeders ? fmt::format("{},{},{};", seeders, titles.pick_index(200), now - titles.pick_index(86400)) : ";");
    }
  }
  if (current) chunks.push_back(current->close());
  const double signing = seconds_since(signing_started);
  std::printf("generated and signed %zu torrent records of %zu channels in %zu chunks: %.1f s (%.0f records/s)\n", made,
              channel_count, chunks.size(), signing, static_cast<double>(made) / signing);

  MetadataStore::Options options;
  options.db_path = path;
  options.my_key = SodiumMetadataKey::generate();
  MetadataStore store(options);
  // The chunks go in the way peers' answers do (decoded and checked on the worker pool, written
  // on the writer thread), a few at a time; meanwhile a search runs every 100 ms, as a user
  // typing would, and its latency is recorded.
  boost::asio::io_context loop;
  const auto ingest_started = Clock::now();
  std::size_t stored = 0, next_chunk = 0, in_flight = 0;
  bool ingesting = true;
  std::vector<double> search_times;
  std::function<void()> feed = [&] {
    while (in_flight < INGEST_IN_FLIGHT && next_chunk < chunks.size()) {
      ++in_flight;
      common::spawn_detached(
          loop.get_executor(),
          [](MetadataStore& store, std::string chunk, std::size_t& stored, std::size_t& in_flight,
             std::function<void()>& feed) -> common::awaitable<void> {
            auto pending = store.process_compressed_mdblob_threaded(std::move(chunk));
            auto results = co_await std::move(pending);
            stored += results.size();
            --in_flight;
            feed();
          }(store, std::move(chunks[next_chunk++]), stored, in_flight, feed),
          "ingest");
    }
    if (in_flight == 0 && next_chunk == chunks.size()) ingesting = false;
  };
  feed();
  // One search every `search_every` ms while records go in (0: none), as a user typing would.
  const char* interval = std::getenv("CORVANE_BENCH_SEARCH_MS");
  const int search_every = interval ? std::atoi(interval) : 500;
  if (search_every > 0)
  common::spawn_detached(
      loop.get_executor(),
      [](MetadataStore& store, bool& ingesting, std::vector<double>& times, int every) -> common::awaitable<void> {
        const std::vector<std::string> words = {"harbor", "1080p", "midn*", "flac", "kenji watanabe", "the"};
        auto executor = co_await boost::asio::this_coro::executor;
        boost::asio::steady_timer timer(executor);
        for (std::size_t round = 0; ingesting; ++round) {
          timer.expires_after(std::chrono::milliseconds(every));
          co_await timer.async_wait(boost::asio::use_awaitable);
          EntriesQuery query;
          query.txt_filter = words[round % words.size()];
          query.hide_xxx = true;
          query.last = 50;
          const auto start = Clock::now();
          auto pending = store.get_entries_threaded(std::move(query));
          co_await std::move(pending);
          times.push_back(seconds_since(start) * 1000);
        }
      }(store, ingesting, search_times, search_every),
      "searches");
  const double cpu_before = cpu_seconds();
  loop.run();
  const double ingest = seconds_since(ingest_started);
  const double cpu = cpu_seconds() - cpu_before;
  std::printf("ingested %zu records (signatures checked, health merged): %.1f s, %.0f records/s; "
              "%.1f CPU seconds (all threads), %.0f us of CPU per record\n",
              stored, ingest, static_cast<double>(stored) / ingest, cpu, cpu * 1e6 / static_cast<double>(stored));
  if (!search_times.empty()) {
    std::sort(search_times.begin(), search_times.end());
    std::printf("searches during ingest: %zu, p50 %.1f ms, p95 %.1f ms, slowest %.1f ms\n", search_times.size(),
                search_times[search_times.size() / 2], search_times[search_times.size() * 95 / 100],
                search_times.back());
  }
  store.shutdown();
  std::printf("database size: %.1f MiB\n",
              static_cast<double>(std::filesystem::file_size(path)) / (1024.0 * 1024.0));
  return 0;
}
