// Download snapshots: status mapping, speeds, ratios, estimated time, availability.
#include <gtest/gtest.h>

#include "core/components/libtorrent/download_state.hpp"

using namespace corvane;

// Engine states 0 to 7 each map to one status (4 and 5 both give SEEDING, 7 gives HASHCHECKING),
// and a paused flag overrides any of them with STOPPED.
TEST(DownloadState, StatusFollowsTheEngineStateUnlessPaused) {
  const std::vector<std::pair<int, DownloadStatus>> table = {
      {0, DownloadStatus::WAITING_FOR_HASHCHECK}, {1, DownloadStatus::HASHCHECKING},
      {2, DownloadStatus::METADATA},              {3, DownloadStatus::DOWNLOADING},
      {4, DownloadStatus::SEEDING},               {5, DownloadStatus::SEEDING},
      {6, DownloadStatus::ALLOCATING_DISKSPACE},  {7, DownloadStatus::HASHCHECKING},
  };
  for (const auto& [state, expected] : table) {
    // The status is rebuilt on each pass, so the paused flag set below never carries into the next
    // state's unpaused check.
    TorrentStatus status;
    status.state = state;
    EXPECT_EQ(DownloadState(nullptr, status).get_status(), expected) << state;
    status.paused = true;
    EXPECT_EQ(DownloadState(nullptr, status).get_status(), DownloadStatus::STOPPED) << state;
  }
  // With no snapshot the download reads as STOPPED, and an error string passed alongside turns
  // that into STOPPED_ON_ERROR.
  EXPECT_EQ(DownloadState(nullptr, std::nullopt).get_status(), DownloadStatus::STOPPED);
  EXPECT_EQ(DownloadState(nullptr, std::nullopt, std::string("disk full")).get_status(),
            DownloadStatus::STOPPED_ON_ERROR);
  TorrentStatus with_error;
  with_error.error = "file not found";
  EXPECT_EQ(DownloadState(nullptr, with_error).get_error(), "file not found");
  EXPECT_EQ(status_name(DownloadStatus::EXIT_NODES), "EXIT_NODES");
}

TEST(DownloadState, SpeedsAndPeersOnlyWhileMoving) {
  TorrentStatus status;
  status.state = 3;
  status.download_rate = 1000;
  status.download_payload_rate = 900;
  status.upload_rate = 50;
  status.list_seeds = 2;
  status.list_peers = 7;
  status.total_download = 12345;
  DownloadState downloading(nullptr, status);
  EXPECT_EQ(downloading.get_current_speed(DOWNLOAD), 1000);
  EXPECT_EQ(downloading.get_current_payload_speed(DOWNLOAD), 900);
  EXPECT_EQ(downloading.get_current_speed(UPLOAD), 50);
  // The peer count leaves out seeds: 7 listed peers less 2 seeds gives 5.
  EXPECT_EQ(downloading.get_num_seeds_peers(), std::make_pair(2, 5));
  status.paused = true;
  DownloadState stopped(nullptr, status);
  // Pausing zeroes the live speeds and peer counts, but the cumulative total of 12345 bytes is
  // still reported.
  EXPECT_EQ(stopped.get_current_speed(DOWNLOAD), 0);
  EXPECT_EQ(stopped.get_num_seeds_peers(), std::make_pair(0, 0));
  EXPECT_EQ(stopped.get_total_transferred(DOWNLOAD), 12345);
}

TEST(DownloadState, RatioAndEstimatedTime) {
  TorrentStatus status;
  status.state = 3;
  status.total_done = 1000;
  status.all_time_upload = 2500;
  status.progress = 0.25;
  status.download_rate = 0;
  DownloadState state(nullptr, status);
  // The ratio is all-time upload over bytes done: 2500 / 1000 = 2.5.
  EXPECT_DOUBLE_EQ(state.get_seeding_ratio(), 2.5);
  // Without a download the torrent length is unknown (0): a stalled download shows 0 here;
  // with a length L it shows (1 - progress) * L * 1e6, checked against a real download elsewhere.
  EXPECT_DOUBLE_EQ(state.get_eta(), 0.0);
  TorrentStatus nothing_done;
  // With nothing done the ratio comes out as 0.
  EXPECT_DOUBLE_EQ(DownloadState(nullptr, nothing_done).get_seeding_ratio(), 0.0);
}

TEST(ComputeAvailability, CountsCompleteCopiesRarestPieceAndSpread) {
  PeerInfo seed;
  seed.completed = 1.0;
  PeerInfo first;
  first.have = {true, true, false, false};
  PeerInfo second;
  second.have = {false, true, true, false};
  // The 1.75 is one complete copy from the seed plus the partial peers' piece counts [1, 2, 1, 0]:
  // the rarest count is 0, and 3 of the 4 pieces lie above it.
  EXPECT_DOUBLE_EQ(compute_availability({seed, first, second}, 4), 1.75);

  PeerInfo all_pieces;
  all_pieces.have = {true, true, true, true};
  PeerInfo wrong_length;
  wrong_length.have = {true, false};
  // The have list of the wrong length adds nothing, so the rarest count is 1 and no piece is above
  // it, giving 1.0.
  EXPECT_DOUBLE_EQ(compute_availability({all_pieces, wrong_length}, 4), 1.0);
  EXPECT_DOUBLE_EQ(compute_availability({first, second}, 4), 0.75);
  // With zero pieces only complete copies count, so two seeds give 2.0.
  EXPECT_DOUBLE_EQ(compute_availability({seed, seed}, 0), 2.0);
}
