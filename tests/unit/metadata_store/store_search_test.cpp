// Local search on a real database: stemming and diacritics, rank order, filters, sorting,
// paging, completions, and received names and texts that never become SQL.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "store_fixture.hpp"

namespace {

using namespace metadata_testing;

class StoreSearch : public StoreFixture {
 protected:
  // A foreign torrent with health and a creation date `age_days` ago.
  ChannelNode torrent(const std::string& title, std::int64_t seeders = 0, std::int64_t age_days = 10,
                      std::uint16_t kind = REGULAR_TORRENT) {
    // foreign_record is given next_id_++ as the id, so every entry this helper makes has its own
    // id, counting up from 1 in call order.
    auto record = foreign_record(*other_key, kind, title, next_id_++, 10);
    // The creation date is `age_days` whole days before now, at 86400 seconds a day: age_days 1
    // gives about 86400 seconds ago, so it is newer than the default of 10 days (864000 seconds).
    record.torrent_date = static_cast<std::uint32_t>(corvane::unix_now() - age_days * 86400);
    // The record is signed only after torrent_date is set, so the signature is made over the final
    // contents of the record.
    sign_payload(record, *other_key);
    // at(0) throws std::out_of_range when processing yields no result, so a refused payload fails
    // the test here instead of returning an empty node.
    auto node = store->process_payload(record).at(0).md_obj;
    // Health is merged only for a non-zero seeder count on a torrent kind: zero leechers, a check
    // sixty seconds ago and false as the last field. Collections, channels and zero-seeder
    // torrents get no merged health.
    if (seeders && is_torrent(kind))
      store->process_torrent_health({node.infohash, seeders, 0, corvane::unix_now() - 60, false});
    return node;
  }

  // Titles are kept in the order get_entries returns them, so comparing the vector also checks the
  // rank or sort order.
  std::vector<std::string> titles(const EntriesQuery& query) {
    std::vector<std::string> result;
    for (const auto& entry : store->get_entries(query)) result.push_back(entry.title);
    return result;
  }

  // Builds a query with only the full-text expression set and every other field at its default,
  // which means no type filter and no paging.
  EntriesQuery text(const std::string& fts) {
    EntriesQuery query;
    query.txt_filter = fts;
    return query;
  }

  // Per-fixture counter behind the distinct entry ids; each test starts again from 1.
  std::uint64_t next_id_ = 1;
};

// A quoted word matches other forms of the same stem ("running" finds "run") and matches letters
// without their accents ("cafe" finds "Café"). A trailing star matches by prefix, and a lone star
// yields no rows instead of raising an error.
TEST_F(StoreSearch, StemmingAndDiacriticsMatch) {
  torrent("How to run fast");
  torrent("Café de Flore live");
  torrent("Unrelated thing");
  EXPECT_EQ(titles(text("\"running\"")), std::vector<std::string>{"How to run fast"});
  EXPECT_EQ(titles(text("\"cafe\"")), std::vector<std::string>{"Café de Flore live"});
  EXPECT_EQ(titles(text("unrel*")), std::vector<std::string>{"Unrelated thing"});
  EXPECT_TRUE(titles(text("*")).empty());
}

// Renaming must replace the indexed words and deleting must remove them, so the old title stops
// matching and the deleted entry no longer appears in the index.
TEST_F(StoreSearch, RenamedEntriesStopMatchingTheirOldTitle) {
  auto entry = own_torrent("Original title");
  store->update_properties(entry, {{"title", "Different words"}});
  EXPECT_TRUE(titles(text("\"original\"")).empty());
  EXPECT_EQ(titles(text("\"different\"")), std::vector<std::string>{"Different words"});
  store->delete_entry(store->find_entry(entry.public_key, entry.id_).value());
  EXPECT_TRUE(titles(text("\"different\"")).empty());
}

// Six titles that all match, checked against the rank order: the channel first, then the
// collection, then the exact torrent titles ordered by seeders and then by age, and the reordered
// words last.
TEST_F(StoreSearch, RankOrder) {
  torrent("desktop ubuntu", 10, 10);             // reordered words
  torrent("ubuntu desktop", 10, 10);             // exact
  torrent("ubuntu desktop", 500, 10);            // exact, more seeders
  torrent("ubuntu desktop", 10, 1);              // exact, newer
  torrent("ubuntu desktop collection", 0, 10, COLLECTION_NODE);
  torrent("ubuntu desktop channel", 0, 10, CHANNEL_TORRENT);
  // Two quoted terms separated by a space must both match, so every one of the six entries
  // qualifies.
  const auto results = store->get_entries(text("\"ubuntu\" \"desktop\""));
  ASSERT_EQ(results.size(), 6u);
  EXPECT_EQ(results[0].metadata_type, CHANNEL_TORRENT);
  EXPECT_EQ(results[1].metadata_type, COLLECTION_NODE);
  EXPECT_EQ(results[2].title, "ubuntu desktop");
  EXPECT_EQ(results[2].health_row->seeders, 500);
  EXPECT_EQ(results[3].title, "ubuntu desktop");
  // results[3] is the one-day-old entry and results[4] is the ten-day-old one, and both have 10
  // seeders, so only the date separates them.
  EXPECT_GT(results[3].torrent_date, results[4].torrent_date);  // newer first
  EXPECT_EQ(results[4].title, "ubuntu desktop");
  EXPECT_EQ(results[5].title, "desktop ubuntu");
}

// A page of a text search is ordered on the rowids and read afterwards: the pages join up into
// the whole ordered list, every entry with its health.
TEST_F(StoreSearch, PagesOfATextSearchFollowTheWholeOrder) {
  // Six title patterns are used in turn, and the index is added to each title, so all 36 titles
  // are distinct even when a pattern repeats.
  const std::vector<std::string> titles = {"night train", "train at night", "the night mail train", "night",
                                           "a train", "night train collection"};
  // Seeders are (i*7)%11, in the range 0 to 10, and the age is i%5+1 days, from 1 to 5.
  // Collections are made where i%12 == 5, which is i = 5, 17 and 29, so there are three
  // collections among 33 torrents.
  for (int i = 0; i < 36; ++i)
    torrent(titles[static_cast<std::size_t>(i) % titles.size()] + " " + std::to_string(i), (i * 7) % 11, i % 5 + 1,
            i % 12 == 5 ? COLLECTION_NODE : REGULAR_TORRENT);
  // Each of the six patterns has "night" or "train", so the OR expression matches all 36 entries
  // and this unpaged result is the reference order.
  const auto whole = store->get_entries(text("\"night\" OR \"train\""));
  ASSERT_EQ(whole.size(), 36u);
  std::vector<ChannelNode> paged;
  // first and last are 1-based and inclusive: the pages are 1–10, 11–20, 21–30 and 31–40, and the
  // last page returns only the remaining six entries.
  for (std::int64_t first = 1; first <= 36; first += 10) {
    auto query = text("\"night\" OR \"train\"");
    query.first = first;
    query.last = first + 9;
    for (auto& entry : store->get_entries(query)) paged.push_back(std::move(entry));
  }
  ASSERT_EQ(paged.size(), whole.size());
  for (std::size_t i = 0; i < whole.size(); ++i) {
    // The index is streamed into each failure message, so a mismatch names the position where the
    // pages and the whole list part.
    EXPECT_EQ(paged[i].rowid, whole[i].rowid) << i;
    EXPECT_EQ(paged[i].title, whole[i].title) << i;
    // Whether a health row is present must also agree, so a page must read health in the same way
    // the unpaged query does.
    EXPECT_EQ(paged[i].health_row.has_value(), whole[i].health_row.has_value()) << i;
    if (paged[i].health_row && whole[i].health_row) {
      EXPECT_EQ(paged[i].health_row->seeders, whole[i].health_row->seeders) << i;
    }
  }
  // Collections rank above regular torrents, so the first paged entry must be one of the three
  // collections.
  EXPECT_EQ(paged.front().metadata_type, COLLECTION_NODE);
}

// Text search keeps its candidates by a seeders table that triggers maintain: after every kind
// of change of entries and health rows it holds what joining the entries with their health gives,
// and a file from before the table gets it filled at the next opening.
TEST_F(StoreSearch, SeedersTableFollowsEntriesAndHealth) {
  using Rows = std::vector<std::pair<std::int64_t, std::int64_t>>;
  // Runs the SQL in a read transaction and collects the first two integer columns of every row it
  // returns.
  const auto rows = [&](const std::string& sql) {
    Rows result;
    db::Transaction transaction(store->database());
    auto statement = transaction->prepare(sql);
    while (statement.step()) result.emplace_back(statement.get_int(0), statement.get_int(1));
    return result;
  };
  // Compares the trigger-maintained table with the join it must mirror. The join keeps only
  // entries linked to a health row whose seeders are non-zero, with NULL counted as zero. The step
  // label names the change that broke it.
  const auto expect_consistent = [&](const char* step) {
    EXPECT_EQ(rows("SELECT rowid, seeders FROM SearchSeeders ORDER BY rowid"),
              rows("SELECT n.rowid, h.seeders FROM ChannelNode n JOIN TorrentState h ON h.rowid = n.health "
                   "WHERE coalesce(h.seeders, 0) != 0 ORDER BY n.rowid"))
        << step;
  };
  // Starting state: a has 5 seeders, b has none, c has 7 and delta has 3, so three rows are
  // expected in the table.
  const auto a = torrent("alpha", 5);
  const auto b = torrent("beta");
  const auto c = torrent("gamma", 7);
  torrent("delta", 3);
  expect_consistent("inserted");
  EXPECT_EQ(rows("SELECT rowid, seeders FROM SearchSeeders WHERE rowid = " + std::to_string(c.rowid)),
            (Rows{{c.rowid, 7}}));

  // b gains a health row with 9 seeders, and a drops to 0 seeders, so a must leave the table while
  // b enters it.
  store->process_torrent_health({b.infohash, 9, 1, corvane::unix_now() - 30, false});
  store->process_torrent_health({a.infohash, 0, 3, corvane::unix_now() - 30, false});
  expect_consistent("health merged");
  {
    // Raw SQL that bypasses the store: a is pointed at b's health row and c's health row is
    // deleted. Only the triggers can keep the table right after these changes.
    db::Transaction transaction(store->database(), db::TransactionMode::Write);
    transaction->execute("UPDATE ChannelNode SET health = (SELECT health FROM ChannelNode WHERE rowid = ?) WHERE rowid = ?",
                         {b.rowid, a.rowid});
    transaction->execute("DELETE FROM TorrentState WHERE rowid = (SELECT health FROM ChannelNode WHERE rowid = ?)",
                         {c.rowid});
    transaction.commit();
  }
  expect_consistent("links changed, a health row deleted");
  // Deleting b's entry must drop its row from the table, even though the health row that a now
  // shares remains.
  store->delete_entry(store->find_entry(b.public_key, b.id_).value());
  expect_consistent("entry deleted");

  {
    // Removes the table and all four of its triggers, which puts the file back in the form it had
    // before the table existed.
    db::Transaction transaction(store->database(), db::TransactionMode::Write);
    transaction->execute("DROP TABLE SearchSeeders");
    for (const char* trigger : {"search_seeders_ai", "search_seeders_au", "search_seeders_ad", "search_seeders_health_au"})
      transaction->execute(std::string("DROP TRIGGER ") + trigger);
    transaction.commit();
  }
  // epsilon is added while no triggers exist, so only the fill done when the store opens can bring
  // its 4 seeders into the table.
  torrent("epsilon", 4);
  // The store is closed before it is opened again, so the next open reads the file again and runs
  // its startup work.
  store.reset();
  store = open_store();
  expect_consistent("reopened");
  // a (9 seeders, through b's former health row), delta (3) and epsilon (4) remain; c has no
  // health row and b is gone, which gives 3 rows and a sum of 16.
  EXPECT_EQ(rows("SELECT count(*), sum(seeders) FROM SearchSeeders"), (Rows{{3, 9 + 3 + 4}}));
}

TEST_F(StoreSearch, FiltersSortingAndPaging) {
  // Each "Item i" gets i seeders, from 0 to 59, and the ids 1 to 60 in order.
  for (int i = 0; i < 60; ++i) torrent("Item " + std::to_string(i), i);
  // The title alone makes the entry adult with an xxx score of 1.0, so it counts among regular
  // torrents but hides under hide_xxx.
  auto adult = torrent("porn clip");
  EXPECT_EQ(adult.xxx, 1.0);

  EntriesQuery page;
  page.metadata_type = {{REGULAR_TORRENT}};
  page.first = 1;
  page.last = 50;
  EXPECT_EQ(store->get_entries(page).size(), 50u);
  // A first of 0 returns the same 50 rows as a first of 1.
  page.first = 0;
  EXPECT_EQ(store->get_entries(page).size(), 50u);
  // Rows 51–100 of 61 regular torrents (60 items plus the adult clip) leave 11.
  page.first = 51;
  page.last = 100;
  EXPECT_EQ(store->get_entries(page).size(), 11u);
  // The total count ignores first and last and counts every match: 61.
  EXPECT_EQ(store->get_total_count(page), 61);

  EntriesQuery clean;
  clean.metadata_type = {{REGULAR_TORRENT}};
  clean.hide_xxx = true;
  EXPECT_EQ(store->get_total_count(clean), 60);

  EntriesQuery by_health;
  // HEALTH sorts descending by default, so the highest seeder counts, 59 and 58, come first.
  by_health.sort_by = "HEALTH";
  by_health.last = 2;
  EXPECT_EQ(titles(by_health), (std::vector<std::string>{"Item 59", "Item 58"}));
  // Ascending order needs hide_xxx as well, because the adult clip also has zero seeders and would
  // tie with Item 0.
  by_health.sort_desc = false;
  by_health.metadata_type = {{REGULAR_TORRENT}};
  by_health.hide_xxx = true;
  EXPECT_EQ(titles(by_health), (std::vector<std::string>{"Item 0", "Item 1"}));

  EntriesQuery by_title;
  // Titles compare as strings, so "Item 10" sorts before "Item 2".
  by_title.sort_by = "title";
  by_title.sort_desc = false;
  by_title.last = 3;
  EXPECT_EQ(titles(by_title), (std::vector<std::string>{"Item 0", "Item 1", "Item 10"}));

  EntriesQuery ranged;
  // The range 10 to 13 counts ids 10, 11 and 12: the lower bound is inclusive and the upper bound
  // is exclusive.
  ranged.attribute_ranges = {{"id_", RangeValue(std::int64_t{10}), RangeValue(std::int64_t{13})}};
  EXPECT_EQ(store->get_total_count(ranged), 3);

  EntriesQuery popular;
  popular.metadata_type = {{REGULAR_TORRENT}};
  // Popular with the torrent type returns the highest seeder counts first, the same order HEALTH
  // sorting gives here.
  popular.popular = true;
  popular.last = 3;
  EXPECT_EQ(titles(popular), (std::vector<std::string>{"Item 59", "Item 58", "Item 57"}));
}

TEST_F(StoreSearch, ReceivedNamesAndTextsNeverBecomeSql) {
  torrent("Something");
  struct Case {
    const char* name;
    EntriesQuery query;
  };
  // Each case here uses a name or a combination that the query builder must reject with
  // InvalidQueryError before any SQL is run: an injected sort term, an unknown column, an injected
  // range attribute, and popular without a torrent type.
  std::vector<Case> refused;
  {
    EntriesQuery q;
    q.sort_by = "title; DROP TABLE ChannelNode";
    refused.push_back({"sort_injection", q});
  }
  {
    EntriesQuery q;
    q.sort_by = "no_such_column";
    refused.push_back({"sort_unknown", q});
  }
  {
    EntriesQuery q;
    q.attribute_ranges = {{"1=1) OR (1", RangeValue(std::int64_t{0}), std::nullopt}};
    refused.push_back({"range_injection", q});
  }
  {
    EntriesQuery q;
    q.popular = true;
    refused.push_back({"popular_without_torrents", q});
  }
  // The case name is streamed so that a failure shows which query was accepted.
  for (const auto& c : refused) EXPECT_THROW(store->get_entries(c.query), InvalidQueryError) << c.name;

  // Full-text and value parameters are bound: a broken expression is an error, nothing more.
  EXPECT_THROW(store->get_entries(text("'; DROP TABLE ChannelNode; --")), corvane::db::DatabaseError);
  EntriesQuery category;
  // The category is bound as a value, so the quotes only fail to match anything and no rows come
  // back.
  category.category = "x' OR '1'='1";
  EXPECT_TRUE(store->get_entries(category).empty());
  // The count of torrents is still 1, which shows the table survived every query above.
  EXPECT_EQ(store->get_num_torrents(), 1);
  // A broken full-text expression raised a database error but did not leave a corruption marker
  // file beside the database.
  EXPECT_FALSE(std::filesystem::exists(db_path().string() + ".is_corrupted"));
}

TEST_F(StoreSearch, JsonQueriesOfPeers) {
  torrent("Peer visible");
  // The JSON form of a query uses type 300, a quoted text term, paging, hide_xxx and a timestamp
  // range from 5 with no upper bound, given as null.
  auto query = EntriesQuery::from_json(nlohmann::json::parse(
      R"({"metadata_type": [300], "txt_filter": "\"peer\"", "first": 1, "last": 10, "hide_xxx": true,
          "attribute_ranges": [["timestamp", 5, null]]})"));
  EXPECT_EQ(titles(query), std::vector<std::string>{"Peer visible"});
  // Each of these must be rejected: an unknown key, a key that is not hex, a wrong type for
  // metadata_type, a range of two elements and a top-level array. Every one raises
  // std::invalid_argument.
  for (const char* bad : {R"({"unknown_key": 1})", R"({"channel_pk": "zz"})", R"({"metadata_type": "x"})",
                          R"({"attribute_ranges": [["a", 1]]})", R"([1, 2])"})
    EXPECT_THROW(EntriesQuery::from_json(nlohmann::json::parse(bad)), std::invalid_argument) << bad;
}

TEST_F(StoreSearch, FreeForAllKeyAndOtherFilters) {
  store->add_ffa_from_dict({{"infohash", to_hex(random_infohash())}, {"title", "ffa entry"}});
  auto channel = torrent("channel", 0, 1, CHANNEL_TORRENT);
  torrent("inside", 0, 1);
  EntriesQuery ffa;
  // A one-byte zero key as channel_pk selects, among these three entries, only the one added with
  // add_ffa_from_dict.
  ffa.channel_pk = std::string(1, '\0');
  EXPECT_EQ(titles(ffa), std::vector<std::string>{"ffa entry"});

  EntriesQuery complete;
  // A complete_channel query finds nothing until the channel is subscribed and its local_version
  // equals its timestamp, and both are saved.
  complete.complete_channel = true;
  EXPECT_TRUE(store->get_entries(complete).empty());
  channel.local_version = channel.timestamp;
  channel.subscribed = true;
  store->save_entry(channel);
  EXPECT_EQ(titles(complete), std::vector<std::string>{"channel"});

  EntriesQuery subscribed;
  subscribed.subscribed = false;  // given at all: subscribed channels
  EXPECT_EQ(titles(subscribed), std::vector<std::string>{"channel"});

  EntriesQuery by_infohash;
  // The infohash filter matches the channel's infohash exactly.
  by_infohash.infohash = channel.infohash;
  EXPECT_EQ(titles(by_infohash), std::vector<std::string>{"channel"});
}

TEST_F(StoreSearch, CompletionsAndThreadedQueries) {
  torrent("Ubuntu 22.04 Desktop", 5);
  torrent("ubuntu-server 20.04", 50);
  torrent("Debian", 1);
  // A prefix of a word returns the terms found that start with it, in this order, and no more than
  // the limit of 5.
  EXPECT_EQ(store->get_auto_complete_terms("ubu", 5), (std::vector<std::string>{"ubuntu-server", "ubuntu"}));
  EXPECT_EQ(store->get_auto_complete_terms("ubuntu", 5), (std::vector<std::string>{"ubuntu-server", "ubuntu 22.04"}));
  // Empty input, and input with only punctuation, return no terms instead of raising an error.
  EXPECT_TRUE(store->get_auto_complete_terms("", 5).empty());
  EXPECT_TRUE(store->get_auto_complete_terms("--", 5).empty());

  boost::asio::io_context loop;
  std::vector<ChannelNode> found;
  // run_to_completion drives the io_context until the coroutine is done, so found is filled when
  // the next line reads it.
  testing_support::run_to_completion(loop, [&]() -> common::awaitable<void> {
    found = co_await store->get_entries_threaded(text("\"debian\""));
  }());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].title, "Debian");
}

}  // namespace
