// The knowledge database on real SQLite files: counting of operations, visibility and
// suggestions, lookups by subject and object, intersections, clocks and the gossip sampler.
#include <gtest/gtest.h>

#include <set>

#include "core/components/knowledge/community/knowledge_payloads.hpp"
#include "core/components/knowledge/db/knowledge_db.hpp"
#include "core/components/knowledge/db/validation.hpp"
#include "support/test_support.hpp"
#include "vorn/crypto/keys.hpp"

namespace {

using namespace corvane::knowledge;

const std::string INFOHASH_A(40, 'a');
const std::string INFOHASH_B(40, 'b');
const std::string INFOHASH_C(40, 'c');

class KnowledgeDbTest : public ::testing::Test {
 protected:
  // Each test starts from an empty database in its own temporary directory. The reopening test
  // depends on this exact path to open the same file a second time.
  void SetUp() override { database = std::make_unique<KnowledgeDatabase>(directory / "knowledge.db"); }

  // A signed operation of `key` on (torrent, TAG, tag).
  bool tag(const vorn::PrivateKey& key, const std::string& torrent, const std::string& tag_name, std::int64_t op,
           std::int64_t clock, bool local = false) {
    // The creator key is taken from the same key that signs, and the signature covers the
    // `pack_operation` bytes. The gossip test later verifies signatures against exactly these
    // bytes.
    StatementOperation operation{TORRENT, torrent, TAG, tag_name, op, clock, key.pub().key_to_bin()};
    // The returned flag is false when the database ignores the operation, for example on an equal
    // or older clock. `local` marks the operation as the user's own, and a local operation decides
    // visibility regardless of the score.
    return database->add_operation(operation, key.signature(pack_operation(operation)), local);
  }
  std::vector<std::string> tags(const std::string& torrent) { return database->get_objects(TORRENT, torrent, TAG); }
  std::vector<std::string> suggestions(const std::string& torrent) {
    return database->get_suggestions(TORRENT, torrent, TAG);
  }

  // Members are destroyed in reverse order of declaration, so `database` is destroyed before
  // `directory`.
  testing_support::TemporaryDirectory directory;
  std::unique_ptr<KnowledgeDatabase> database;
  vorn::PrivateKey alice = vorn::PrivateKey::generate();
  vorn::PrivateKey bob = vorn::PrivateKey::generate();
  vorn::PrivateKey carol = vorn::PrivateKey::generate();
};

// Only each creator's latest operation counts toward the score. Alice +1 gives 1 and the tag is
// shown; Bob's later removal replaces his add, giving +1 - 1 = 0, which makes it a suggestion.
TEST_F(KnowledgeDbTest, TwoAddersShowATagAndOneRemovalTurnsItIntoASuggestion) {
  ASSERT_TRUE(tag(alice, INFOHASH_A, "linux", ADD, 1));
  EXPECT_EQ(tags(INFOHASH_A), std::vector<std::string>{"linux"});  // score 1 reaches the threshold
  ASSERT_TRUE(tag(bob, INFOHASH_A, "linux", ADD, 1));
  // Clock 2 is newer than Bob's clock-1 add, so his contribution flips from +1 to -1 instead of
  // both operations being counted.
  ASSERT_TRUE(tag(bob, INFOHASH_A, "linux", REMOVE, 2));
  EXPECT_TRUE(tags(INFOHASH_A).empty());
  EXPECT_EQ(suggestions(INFOHASH_A), std::vector<std::string>{"linux"});  // score 0

  // A second removal takes it to -1, still a suggestion; a third below the hide threshold.
  ASSERT_TRUE(tag(carol, INFOHASH_A, "linux", REMOVE, 1));
  EXPECT_EQ(suggestions(INFOHASH_A), std::vector<std::string>{"linux"});
  // Alice's clock-2 removal replaces her add, so all three creators now count -1 and the total is
  // -3.
  ASSERT_TRUE(tag(alice, INFOHASH_A, "linux", REMOVE, 2));
  EXPECT_TRUE(suggestions(INFOHASH_A).empty());
}

TEST_F(KnowledgeDbTest, TheLocalOperationDecidesWhateverTheScore) {
  tag(alice, INFOHASH_A, "popular", ADD, 1);
  tag(bob, INFOHASH_A, "popular", ADD, 1);
  tag(carol, INFOHASH_A, "popular", REMOVE, 1, /*local=*/true);
  EXPECT_TRUE(tags(INFOHASH_A).empty());  // score 1, but the user removed it
  EXPECT_TRUE(suggestions(INFOHASH_A).empty());

  tag(alice, INFOHASH_B, "unloved", REMOVE, 1);
  tag(bob, INFOHASH_B, "unloved", REMOVE, 1);
  tag(carol, INFOHASH_B, "unloved", ADD, 1, /*local=*/true);
  EXPECT_EQ(tags(INFOHASH_B), std::vector<std::string>{"unloved"});  // score -1, but the user added it
}

// A second operation from the same creator on the same statement needs a strictly higher clock.
// Both the equal clock 5 and the older clock 4 are refused and leave the add at clock 5 in place.
TEST_F(KnowledgeDbTest, AnOperationIsCountedOnceAndAnEqualOrOlderClockChangesNothing) {
  ASSERT_TRUE(tag(alice, INFOHASH_A, "linux", ADD, 5));
  EXPECT_FALSE(tag(alice, INFOHASH_A, "linux", REMOVE, 5));
  EXPECT_FALSE(tag(alice, INFOHASH_A, "linux", REMOVE, 4));
  EXPECT_EQ(tags(INFOHASH_A), std::vector<std::string>{"linux"});
  // `get_clock` finds the stored row by statement and creator. The probe's own operation kind and
  // clock of 0 play no part in the answer of 5.
  const StatementOperation probe{TORRENT, INFOHASH_A, TAG, "linux", ADD, 0, alice.pub().key_to_bin()};
  EXPECT_EQ(database->get_clock(probe), 5);
  // Re-adding with a higher clock keeps the count at one.
  ASSERT_TRUE(tag(alice, INFOHASH_A, "linux", ADD, 6));
  // Alice's clock-6 add still counts +1, not +2, so Bob's removal brings the total to 0 and hides
  // the tag.
  ASSERT_TRUE(tag(bob, INFOHASH_A, "linux", REMOVE, 1));
  EXPECT_TRUE(tags(INFOHASH_A).empty());  // 1 - 1
  auto unknown = probe;
  unknown.object = "never";
  // A statement nobody has touched reports clock 0, so a creator's first operation gets clock 1.
  EXPECT_EQ(database->get_clock(unknown), 0);
  unknown = probe;
  unknown.creator_public_key = carol.pub().key_to_bin();
  // The same statement under a creator who never touched it is also 0, because clocks are kept per
  // creator.
  EXPECT_EQ(database->get_clock(unknown), 0);
}

// `add_auto_generated` reports whether it stored anything, so the repeated call returns false.
TEST_F(KnowledgeDbTest, AutomaticStatementsAreShownAtOnceAndAddingThemAgainChangesNothing) {
  EXPECT_TRUE(database->add_auto_generated(TORRENT, INFOHASH_A, CONTENT_ITEM, "ubuntu 22.04"));
  EXPECT_FALSE(database->add_auto_generated(TORRENT, INFOHASH_A, CONTENT_ITEM, "ubuntu 22.04"));
  EXPECT_EQ(database->get_objects(TORRENT, INFOHASH_A, CONTENT_ITEM), std::vector<std::string>{"ubuntu 22.04"});
  // One removal by a peer hides it again only to a suggestion.
  StatementOperation removal{TORRENT, INFOHASH_A, CONTENT_ITEM, "ubuntu 22.04", REMOVE, 1, bob.pub().key_to_bin()};
  // This call passes no local flag, unlike `tag()` in the fixture.
  database->add_operation(removal, bob.signature(pack_operation(removal)));
  EXPECT_TRUE(database->get_objects(TORRENT, INFOHASH_A, CONTENT_ITEM).empty());
  // Automatic operations never travel.
  EXPECT_EQ(database->get_operations_for_gossip(10).size(), 1u);
}

TEST_F(KnowledgeDbTest, LookupsBySubjectAndObjectOrderByScore) {
  tag(alice, INFOHASH_A, "one", ADD, 1);
  for (const auto* key : {&alice, &bob, &carol}) tag(*key, INFOHASH_A, "three", ADD, 1);
  tag(alice, INFOHASH_A, "two", ADD, 1);
  tag(bob, INFOHASH_A, "two", ADD, 1);
  tag(alice, INFOHASH_B, "two", ADD, 1);
  EXPECT_EQ(tags(INFOHASH_A), (std::vector<std::string>{"three", "two", "one"}));
  // Subject A carries "two" with score 2 and B with score 1, so this order follows the score.
  EXPECT_EQ(database->get_subjects(TORRENT, TAG, "two"), (std::vector<std::string>{INFOHASH_A, INFOHASH_B}));
  // The same object under another predicate is a different statement and finds no subjects.
  EXPECT_TRUE(database->get_subjects(TORRENT, CONTENT_ITEM, "two").empty());

  const auto statements = database->get_statements(TORRENT, INFOHASH_A);
  ASSERT_EQ(statements.size(), 3u);
  // The first statement of A is "three" because it has the highest score, 3.
  EXPECT_EQ(statements[0], (SimpleStatement{TORRENT, INFOHASH_A, TAG, "three"}));
}

TEST_F(KnowledgeDbTest, IntersectionReturnsOnlyTorrentsShownWithEveryTag) {
  tag(alice, INFOHASH_A, "a", ADD, 1);  // "a" is too short for the endpoint, but the database takes any name
  tag(alice, INFOHASH_A, "b", ADD, 1);
  tag(alice, INFOHASH_B, "a", ADD, 1);
  tag(alice, INFOHASH_C, "a", ADD, 1);
  tag(alice, INFOHASH_C, "b", ADD, 1);
  // On C, Alice's add and Bob's removal of "b" sum to 0, so C drops out of the intersection.
  tag(bob, INFOHASH_C, "b", REMOVE, 1);  // not shown on C any more
  EXPECT_EQ(database->get_subjects_intersection({"a", "b"}, TAG), std::set<std::string>{INFOHASH_A});
  EXPECT_EQ(database->get_subjects_intersection({"a"}, TAG), (std::set<std::string>{INFOHASH_A, INFOHASH_B, INFOHASH_C}));
  // An empty list of names gives an empty set, not every subject.
  EXPECT_TRUE(database->get_subjects_intersection({}, TAG).empty());
  EXPECT_TRUE(database->get_subjects_intersection({"a", "missing"}, TAG).empty());
  // Case-insensitive: the given texts and the stored names meet in lower case.
  EXPECT_EQ(database->get_subjects_intersection({"A", "B"}, TAG, false), std::set<std::string>{INFOHASH_A});
  // With the last argument true, the upper-case texts must match exactly and therefore find
  // nothing.
  EXPECT_TRUE(database->get_subjects_intersection({"A", "B"}, TAG, true).empty());
}

TEST_F(KnowledgeDbTest, CaseInsensitiveLookupFindsNamesWithNonAsciiCapitals) {
  tag(alice, INFOHASH_A, "ÜBERSETZUNG", ADD, 1);
  tag(alice, INFOHASH_B, "Фильм", ADD, 1);
  // Case folding covers non-ASCII letters as well, here "Ü" matched by "ü".
  EXPECT_EQ(database->get_subjects(TORRENT, TAG, "übersetzung", false), std::vector<std::string>{INFOHASH_A});
  EXPECT_TRUE(database->get_subjects(TORRENT, TAG, "übersetzung", true).empty());
  EXPECT_EQ(database->get_subjects_intersection({"ФИЛЬМ"}, TAG, false), std::set<std::string>{INFOHASH_B});
  // The subject is matched case-insensitively too: forty 'A's find the tags stored under
  // `INFOHASH_A`.
  EXPECT_EQ(database->get_objects(TORRENT, std::string(40, 'A'), TAG, false), std::vector<std::string>{"ÜBERSETZUNG"});
}

TEST_F(KnowledgeDbTest, GossipSamplesDistinctSignedOperationsAsTheyWereSigned) {
  // These 30 automatic operations carry no signature, so none of them may appear in the sample.
  for (int i = 0; i < 30; ++i) database->add_auto_generated(TORRENT, INFOHASH_A, TAG, "auto" + std::to_string(i));
  for (int i = 0; i < 15; ++i) tag(alice, INFOHASH_B, "tag" + std::to_string(i), ADD, 1);
  const auto sample = database->get_operations_for_gossip(10);
  ASSERT_GT(sample.size(), 5u);  // 100 random draws over 15 rows find most of them
  ASSERT_LE(sample.size(), 10u);
  std::set<std::string> objects;
  for (const auto& [operation, signature] : sample) {
    objects.insert(operation.object);
    EXPECT_EQ(operation.subject, INFOHASH_B);
    EXPECT_TRUE(alice.pub().verify(signature, pack_operation(operation))) << operation.to_string();
  }
  // A set of objects the same size as the sample shows that no operation was drawn twice.
  EXPECT_EQ(objects.size(), sample.size());
  // An empty database yields an empty sample rather than failing.
  EXPECT_TRUE(KnowledgeDatabase(directory / "empty.db").get_operations_for_gossip(10).empty());
}

TEST_F(KnowledgeDbTest, StatementsAndMiscValuesSurviveReopening) {
  tag(alice, INFOHASH_A, "kept", ADD, 1);
  database->set_misc("position", "42");
  // Resetting first closes the file before the same path is opened again.
  database.reset();
  database = std::make_unique<KnowledgeDatabase>(directory / "knowledge.db");
  EXPECT_EQ(tags(INFOHASH_A), std::vector<std::string>{"kept"});
  EXPECT_EQ(database->get_misc("position"), "42");
  // A missing key returns the given default.
  EXPECT_EQ(database->get_misc("missing", "default"), "default");
}

TEST(KnowledgeValidation, OperationsAreCheckedForLengthKindAndCharacters) {
  const std::string key(74, 'k');
  const StatementOperation good{TORRENT, INFOHASH_A, TAG, "linux", ADD, 1, key};
  EXPECT_NO_THROW(validate_operation(good));
  struct Case {
    const char* what;
    StatementOperation operation;
  };
  // `with` copies the valid operation and applies one change, so each bad case breaks exactly one
  // rule.
  auto with = [&](auto change) {
    auto operation = good;
    change(operation);
    return operation;
  };
  const std::vector<Case> bad = {
      {"one character", with([](auto& o) { o.object = "a"; })},
      {"51 characters", with([](auto& o) { o.object = std::string(51, 'x'); })},
      {"unknown operation", with([](auto& o) { o.operation = 3; })},
      {"unknown predicate", with([](auto& o) { o.predicate = 100; })},
      {"unknown subject type", with([](auto& o) { o.subject_type = 0; })},
      {"short infohash", with([](auto& o) { o.subject = "abcd"; })},
      {"upper-case infohash", with([](auto& o) { o.subject = std::string(40, 'A'); })},
      {"white space in a tag", with([](auto& o) { o.object = "two words"; })},
      {"control character", with([](auto& o) { o.object = "bad\x01tag"; })},
      {"invalid UTF-8", with([](auto& o) { o.object = "bad\xff"; })},
  };
  // `what` is printed with a failing expectation so the broken case can be identified.
  for (const auto& [what, operation] : bad) EXPECT_THROW(validate_operation(operation), ValidationError) << what;
  // Length counts characters, not bytes: 50 two-byte characters are fine.
  std::string fifty;
  for (int i = 0; i < 50; ++i) fifty += "é";
  EXPECT_NO_THROW(validate_operation(with([&](auto& o) { o.object = fifty; })));
  // Content items may contain spaces and dots, which are refused in a tag.
  EXPECT_NO_THROW(validate_operation(with([](auto& o) {
    o.predicate = CONTENT_ITEM;
    o.object = "ubuntu 22.04";
  })));
  // If nothing throws, the lambda returns an empty string and the check on the next statement
  // fails.
  const auto error = [&] {
    try {
      validate_operation(with([](auto& o) { o.object = "a"; }));
    } catch (const ValidationError& e) {
      return std::string(e.what());
    }
    return std::string();
  }();
  EXPECT_EQ(error, "Tag length should be in range [2..50]");
}

}  // namespace
