// The core's diagnostics as the debug window meets them over REST: resource history, open
// files, sockets and threads, the log tail, the profiler and the test error.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>

#include <fstream>
#include <set>
#include <thread>

#include "harness/core.hpp"
#include "harness/files.hpp"
#include "harness/process.hpp"

using namespace e2e;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

// One core serves every test in this suite: it is created once in SetUpTestSuite, and later tests
// see what earlier ones left, such as the GUI log file and the profiler state. The config sets a
// poll interval of 1 for the resource monitor so its history grows during a short sleep. It also
// sets 3 random and 2 competing circuit slots, which the slots check relies on.
class Diagnostics : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TestDirectory("diagnostics");
    core_ = new CoreProcess({.root_state_dir = dir_->path(),
                             .config_text = "[resource_monitor]\npoll_interval = 1\n[tunnel_community]\nrandom_slots = 3\n"
                                            "competing_slots = 2\n[libtorrent]\n" + ENGINE_QUIET});
    port_ = core_->wait_for_api_port();
  }
  static void TearDownTestSuite() {
    // core_ is deleted before dir_, the reverse of creation order.
    delete core_;
    delete dir_;
  }
  // Each call returns a fresh client for the shared core.
  static RestClient client() { return core_->client(); }
  static inline TestDirectory* dir_ = nullptr;
  static inline CoreProcess* core_ = nullptr;
  static inline int port_ = 0;
};

// Splits on '\n' without producing an empty last element for a trailing newline. For example,
// "x\ny\n" gives {"x","y"}: after "y", start is 4, which equals the size, so nothing more is
// pushed. An empty string gives no lines, and "a\n\nb" keeps the empty middle line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = text.find('\n', start);
    if (end == std::string::npos) {
      if (start < text.size()) lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace

TEST_F(Diagnostics, ResourceHistoryGrowsWithTimeStampedSamples) {
  // 2.5 s with the one-unit poll interval leaves room for at least two samples in each history.
  std::this_thread::sleep_for(2500ms);
  const auto cpu = client().get("/debug/cpu/history").json().at("cpu_history");
  const auto memory = client().get("/debug/memory/history").json().at("memory_history");
  ASSERT_GE(cpu.size(), 2u);
  ASSERT_GE(memory.size(), 2u);
  // Sample times must rise strictly from one sample to the next.
  for (std::size_t i = 1; i < cpu.size(); ++i) EXPECT_GT(cpu[i]["time"].get<double>(), cpu[i - 1]["time"].get<double>());
  for (const auto& sample : cpu) EXPECT_GE(sample["cpu"].get<double>(), 0.0);
  // A running core with its engine and databases holds megabytes of its own pages.
  EXPECT_GT(memory.back()["mem"].get<double>(), 4.0 * 1024 * 1024);
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Times are seconds since the Unix epoch, compared with the test's own wall clock within 5 s.
  EXPECT_NEAR(memory.back()["time"].get<double>(), now, 5.0);
}

TEST_F(Diagnostics, OpenFilesSocketsAndThreadsDescribeTheCoreProcess) {
  const auto files = client().get("/debug/open_files").json().at("open_files");
  bool log_file_open = false;
  for (const auto& file : files) {
    EXPECT_GE(file["fd"].get<int>(), 0);
    // The fixture's core has its info log open, so it must appear among the file descriptors by
    // its full path.
    if (file["path"].get<std::string>().ends_with("/corvane-core-info.log")) log_file_open = true;
  }
  EXPECT_TRUE(log_file_open) << files.dump();

  const auto sockets = client().get("/debug/open_sockets").json().at("open_sockets");
  bool api_listener = false;
  // The API listener is found by its loopback address and port, LISTEN status, numeric IPv4 and
  // stream constants, and "-" as the remote address of a socket with no peer.
  for (const auto& socket : sockets)
    if (socket["laddr"] == "127.0.0.1:" + std::to_string(port_) && socket["status"] == "LISTEN" &&
        socket["family"] == AF_INET && socket["type"] == SOCK_STREAM && socket["raddr"] == "-")
      api_listener = true;
  EXPECT_TRUE(api_listener) << sockets.dump();

  const auto threads = client().get("/debug/threads").json().at("threads");
  ASSERT_GT(threads.size(), 1u);
  bool main_thread_seen = false;
  for (const auto& thread : threads) {
    EXPECT_FALSE(thread["thread_name"].get<std::string>().empty());
    // On Linux the main thread's id equals the process id, so this picks out the main thread.
    if (thread["thread_id"] != core_->pid()) continue;
    main_thread_seen = true;
    // The loop thread answers this very request: its stack runs through the route's handler.
    const auto frames = thread["frames"].dump();
    EXPECT_NE(frames.find("debug_endpoint.cpp:"), std::string::npos) << frames;
  }
  EXPECT_TRUE(main_thread_seen);

  const auto slots = client().get("/debug/circuits/slots").json().at("slots");
  // The three random slots and two competing slots come from the fixture's config; all start
  // empty, and the competing entries are pairs whose second element is null.
  EXPECT_EQ(slots["random"], json::array({nullptr, nullptr, nullptr}));
  ASSERT_EQ(slots["competing"].size(), 2u);
  EXPECT_EQ(slots["competing"][0][1], nullptr);
}

TEST_F(Diagnostics, LogTailServesOnlyTheTwoProcessLogs) {
  const auto gui_log = dir_->path() / "corvane-gui-info.log";
  // The file is removed first because a rerun of the suite may have left it there. A missing log
  // yields empty content and max_lines 0, even with an unparsable max_lines.
  std::filesystem::remove(gui_log);
  EXPECT_EQ(client().get("/debug/log?process=gui&max_lines=abc").json(), (json{{"content", ""}, {"max_lines", 0}}));

  std::string text;
  for (int i = 1; i <= 150; ++i) text += "gui line " + std::to_string(i) + "\n";
  write_file(gui_log, text);
  write_file(dir_->path() / "secret.txt", "not for the API\n");

  struct Case {
    std::string query;
    int max_lines;
    std::string first_line;
  };
  const Case cases[] = {
      {"process=gui&max_lines=abc", 100, "gui line 51"},
      {"process=gui", 100, "gui line 51"},
      {"process=gui&max_lines=3", 3, "gui line 148"},
      {"process=gui&max_lines=0", 1, "gui line 150"},
      {"process=gui&max_lines=-7", 1, "gui line 150"},
      {"process=gui&max_lines=999999999", 10000, "gui line 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto answer = client().get("/debug/log?" + c.query).json();
    EXPECT_EQ(answer["max_lines"], c.max_lines);
    const auto lines = lines_of(answer["content"].get<std::string>());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), c.first_line);
    EXPECT_EQ(lines.back(), "gui line 150");
  }
  // Only the names core and gui are served. Traversal attempts, other names and the empty name all
  // get empty content and max_lines 0, so the secret.txt placed in the root stays out of reach.
  for (const std::string process : {"../secret.txt", "secret", "core/../gui", ""}) {
    SCOPED_TRACE(process);
    EXPECT_EQ(client().get("/debug/log?process=" + percent_encode(process) + "&max_lines=5").json(),
              (json{{"content", ""}, {"max_lines", 0}}));
  }

  // The core's own log is current up to the request that asks for it.
  const auto core_tail = client().get("/debug/log?process=core&max_lines=5").json();
  EXPECT_EQ(core_tail["max_lines"], 5);
  EXPECT_EQ(lines_of(core_tail["content"]).size(), 5u);
  // The handler logs this request before reading its own log, so the five-line tail includes that
  // line.
  EXPECT_NE(core_tail["content"].get<std::string>().find("Requested the log of process core"), std::string::npos);
}

TEST_F(Diagnostics, ProfilerStartsStopsAndWritesCallgrindStatistics) {
  // The profiler goes STOPPED, then STARTED on PUT, then STOPPED on DELETE. A DELETE while stopped
  // and a second PUT while started both end as 500 errors, each carrying a message.
  EXPECT_EQ(client().get("/debug/profiler").json(), (json{{"state", "STOPPED"}}));
  // Unhandled errors of a handler: 500 with the error's class, text and stack.
  const auto not_running = client().del("/debug/profiler");
  EXPECT_EQ(not_running.status, 500);
  EXPECT_NE(not_running.json()["error"]["message"].get<std::string>().find("Profiler is not running"), std::string::npos);

  EXPECT_EQ(client().put("/debug/profiler", json::object()).json(), (json{{"success", true}}));
  EXPECT_EQ(client().get("/debug/profiler").json(), (json{{"state", "STARTED"}}));
  const auto twice = client().put("/debug/profiler", json::object());
  EXPECT_EQ(twice.status, 500);
  EXPECT_NE(twice.json()["error"]["message"].get<std::string>().find("Profiler is already running"), std::string::npos);

  // Work for the sampler, which counts CPU time only: three seconds of back-to-back requests.
  const auto busy_until = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < busy_until) {
    client().get("/debug/open_sockets");
    client().get("/debug/threads");
    client().get("/settings");
  }
  const auto stopped = client().del("/debug/profiler").json();
  EXPECT_EQ(stopped["success"], true);
  // The stop answer names the written statistics file, which lies in the log folder under
  // state_dir() and ends in .stats.
  const std::filesystem::path file = stopped["profiler_file"].get<std::string>();
  EXPECT_EQ(file.parent_path(), core_->state_dir() / "log");
  EXPECT_TRUE(file.filename().string().ends_with(".stats")) << file;
  const auto text = read_file(file);
  // "events:" and "fn=" lines are part of the callgrind text format that the file must follow.
  EXPECT_NE(text.find("events: Samples"), std::string::npos);
  EXPECT_NE(text.find("fn="), std::string::npos) << text.substr(0, 2000);
  EXPECT_NE(text.find("src/core/"), std::string::npos) << "the core's own functions should show up in the samples";
  EXPECT_EQ(client().get("/debug/profiler").json(), (json{{"state", "STOPPED"}}));
}

TEST_F(Diagnostics, TestExceptionReachesTheEventStreamAsAStopRequest) {
  // The stream is opened and events_start awaited first, so the exception is raised while a
  // listener is connected.
  auto events = core_->events();
  ASSERT_TRUE(events.wait_for_topic("events_start", 20s));
  EXPECT_EQ(client().post("/debug/core_test_exception", json::object()).json(), (json{{"success", true}}));
  // A stream that connects gets the errors reported while none was connected first.
  nlohmann::json error = nlohmann::json::object();
  // At most five corvane_exception events are read, so earlier queued errors are skipped until the
  // test exception arrives. Each wait has a 20 s limit.
  for (int i = 0; i < 5 && error.value("type", "") != "CorvaneCoreTestException"; ++i) {
    const auto event = events.wait_for_topic("corvane_exception", 20s);
    ASSERT_TRUE(event);
    error = (*event)["kwargs"]["error"];
  }
  EXPECT_EQ(error["type"], "CorvaneCoreTestException");
  EXPECT_EQ(error["text"], "Corvane Core Test Exception");
  // should_stop marks this error as one that asks the GUI to stop the core.
  EXPECT_EQ(error["should_stop"], true);

  // Its report event: what the core logged before it, and where it was thrown as frames.
  const auto& crumbs = error["event"]["breadcrumbs"];
  ASSERT_FALSE(crumbs.empty()) << error["event"].dump(2);
  bool rest_started = false;
  // Every breadcrumb is checked: none is at debug level, and none comes from the exception handler
  // itself. At least one must show that the REST server started.
  for (const auto& crumb : crumbs) {
    rest_started |= crumb["message"].get<std::string>().starts_with("HTTP REST API server started on port");
    EXPECT_NE(crumb["level"], "debug");
    EXPECT_NE(crumb["category"], "CoreExceptionHandler") << crumb;
  }
  EXPECT_TRUE(rest_started) << crumbs.dump(2);
  // Among the newest: other threads may log in between.
  bool triggered = false;
  // The scan starts at max(size-5, 0); for 12 crumbs it looks at indexes 7 to 11.
  for (std::size_t i = crumbs.size() > 5 ? crumbs.size() - 5 : 0; i < crumbs.size(); ++i)
    triggered |= crumbs[i]["message"] == "Test Corvane Core exception was triggered";
  EXPECT_TRUE(triggered) << crumbs.dump(2);
  const auto& frames = error["event"]["exception"]["values"][0]["stacktrace"]["frames"];
  ASSERT_TRUE(frames.is_array() && !frames.empty()) << error["event"].dump(2);
  // The last frame is expected to be the throwing handler, marked as the core's own code and
  // located in debug_endpoint.cpp.
  EXPECT_NE(frames.back()["function"].get<std::string>().find("DebugEndpoint::test_exception"), std::string::npos)
      << frames.dump(2);
  EXPECT_TRUE(frames.back()["in_app"].get<bool>());
  EXPECT_TRUE(frames.back()["filename"].get<std::string>().ends_with("debug_endpoint.cpp")) << frames.back();
}

namespace {

// Collects download names from /downloads into a set, so order does not matter and duplicate names
// collapse.
std::set<std::string> download_names(const RestClient& client) {
  std::set<std::string> names;
  const auto listed = client.get("/downloads").json();
  for (const auto& download : listed.at("downloads")) names.insert(download.at("name").get<std::string>());
  return names;
}

}  // namespace

// With the engine's vorn section disabled and zero hops, downloads start directly into
// dir/downloads. The watch folder is enabled but its directory starts empty, so the first pass
// must start nothing, not even a torrent placed in the state directory. After the setting points
// at the folder, only the real top-level and nested torrents start. A broken file is renamed with
// .corrupt and reported once, while a non-torrent file and both symlinked entries are left unused.
TEST(WatchFolder, StartsValidTorrentsAndRenamesBadOnes) {
  TestDirectory dir("watch");
  const auto watched = dir / "watched";
  const auto elsewhere = dir / "elsewhere";
  std::filesystem::create_directories(watched / "nested");
  std::filesystem::create_directories(elsewhere);
  auto core = std::make_unique<CoreProcess>(CoreOptions{
      .root_state_dir = dir.path(),
      .config_text = "[vorn]\nenabled = False\n[libtorrent]\n" + ENGINE_QUIET +
                     "[download_defaults]\nnumber_hops = 0\nsaveas = " + (dir / "downloads").string() +
                     "\n[watch_folder]\nenabled = True\ndirectory = \n"});
  // The start time is taken before the port wait, so the sleep below is measured from launch.
  const auto started = std::chrono::steady_clock::now();
  core->wait_for_api_port();
  const auto client = core->client();
  auto events = core->events();
  ASSERT_TRUE(events.wait_for_topic("events_start", 20s));

  // With no directory set, the state directory is not taken for the watched one.
  write_file(core->state_dir() / "in_state_dir.torrent", torrent_file("in_state_dir", 1000, 'a'));
  write_file(watched / "top.torrent", torrent_file("top", 1000, 'b'));
  write_file(watched / "nested" / "deep.torrent", torrent_file("deep", 1000, 'c'));
  write_file(watched / "broken.torrent", "d8:announce");
  write_file(watched / "notes.txt", "not a torrent");
  write_file(elsewhere / "linked.torrent", torrent_file("linked", 1000, 'd'));
  std::filesystem::create_directory_symlink(elsewhere, watched / "link");
  std::filesystem::create_symlink(elsewhere / "linked.torrent", watched / "file_link.torrent");

  // Let the first check pass over the unset directory, then point the setting at the folder.
  std::this_thread::sleep_until(started + 11s);
  EXPECT_TRUE(download_names(client).empty());
  ASSERT_EQ(client.post("/settings", {{"watch_folder", {{"directory", watched.string()}}}}).status, 200);

  const auto corrupt = events.wait_for_topic("watch_folder_corrupt_file", 30s);
  ASSERT_TRUE(corrupt);
  // The event names the file by its base name, in quotes in the JSON dump.
  EXPECT_NE(corrupt->dump().find("\"broken.torrent\""), std::string::npos) << corrupt->dump();
  EXPECT_FALSE(std::filesystem::exists(watched / "broken.torrent"));
  EXPECT_EQ(read_file(watched / "broken.torrent.corrupt"), "d8:announce");
  EXPECT_EQ(read_file(watched / "notes.txt"), "not a torrent");

  EXPECT_EQ(download_names(client), (std::set<std::string>{"top", "deep"}));
  // The started files stay where they are and start nothing more on the next pass; the
  // renamed one is not picked up again.
  EXPECT_FALSE(events.wait_for_topic("watch_folder_corrupt_file", 12s));
  EXPECT_TRUE(std::filesystem::exists(watched / "top.torrent"));
  EXPECT_EQ(client.get("/downloads").json()["downloads"].size(), 2u);
  core->terminate();
}

TEST(GuiProcessWatcher, CoreStopsByItselfWhenItsGuiIsKilled) {
  TestDirectory dir("gui_gone");
  // Any process stands in for the window: the core only watches its process id.
  ChildProcess gui("sleep", {"300"}, {}, dir / "gui.out");
  CoreProcess core({.root_state_dir = dir.path(),
                    .environment = {{"CORVANE_GUI_PID", std::to_string(gui.pid())}},
                    .config_text = "[vorn]\nenabled = False\n[libtorrent]\n" + ENGINE_QUIET});
  core.wait_for_api_port();
  EXPECT_TRUE(core.running());

  const auto killed_at = std::chrono::steady_clock::now();
  gui.stop(SIGKILL);
  // wait returns an empty optional when the core is still running after the limit, which the
  // ASSERT turns into a failure message.
  const auto exit_code = core.wait(20s);
  ASSERT_TRUE(exit_code) << "the core was still running 20 s after its window was killed";
  EXPECT_EQ(*exit_code, 0);
  // The elapsed time since the kill is measured separately from the wait limit.
  EXPECT_LE(std::chrono::steady_clock::now() - killed_at, 20s);
  EXPECT_NE(read_file(dir / "corvane-core-info.log").find("GUI process is not working, initiate Core shutdown"),
            std::string::npos);
}
