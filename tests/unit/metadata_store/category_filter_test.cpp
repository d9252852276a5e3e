// Category, family filter and stop-list, on small definitions and on the installed data files.
#include <gtest/gtest.h>

#include <fstream>

#include "core/components/metadata_store/category_filter/category.hpp"
#include "core/components/metadata_store/category_filter/family_filter.hpp"
#include "support/test_support.hpp"

namespace {

using namespace corvane;

// Each line of terms is one term; a leading '*' marks a term matched as a substring, as "*xyz"
// shows below.
FamilyFilter filter_with_terms(const testing_support::TemporaryDirectory& directory, const std::string& terms) {
  const auto path = directory / "terms.filter";
  std::ofstream(path) << terms;
  return FamilyFilter(path);
}

TEST(Category, KeywordOfWeightAboveOneHalfDecidesRegardlessOfFiles) {
  const auto categories = Category::parse_categories(R"(
[Video]
rank = 1
suffix = .mkv
matchpercentage = 0.5
*bluray = 0.6

[Documents]
rank = 2
suffix = .pdf
matchpercentage = 0.5
)");
  Category category(categories);
  // Video has rank 1, so it sorts first.
  const auto& video = category.categories()[0];
  // All bytes are documents, but the name carries the keyword.
  const std::vector<CategoryFile> documents = {{"manual.pdf", 900}};
  ASSERT_TRUE(category.judge(video, documents, "Some Film BluRay").has_value());
  // The keyword "*bluray" matches "BluRay" regardless of case, even though every byte belongs to a
  // .pdf file.
  EXPECT_NEAR(*category.judge(video, documents, "Some Film BluRay"), 0.6, 1e-9);  // 1 - (1 - 0.6)
  // Without the keyword, Video has no matching bytes, so judge returns no score at all.
  EXPECT_FALSE(category.judge(video, documents, "Some Film").has_value());
}

TEST(Category, SizeTestAndStrengthDecideTheWinner) {
  Category category(Category::parse_categories(R"(
[Compressed]
rank = 9
suffix = .zip, .rar
matchpercentage = 0.8
strength = 0.5

[Video]
rank = 1
minfilesize = 50
suffix = .mkv, .mp4
matchpercentage = 0.5

[Clips]
rank = -1
maxfilesize = 50
suffix = .mkv
matchpercentage = 0.5
)"));
  // Rank order: Video (1), Compressed (9), Clips (-1 after the others).
  ASSERT_EQ(category.categories().size(), 3u);
  EXPECT_EQ(category.categories()[0].name, "Video");
  EXPECT_EQ(category.categories()[1].name, "Compressed");
  EXPECT_EQ(category.categories()[2].name, "Clips");

  // About 710 MiB of .mkv passes Video's minimum size, so Video wins. The 700 MiB file is far
  // above Clips' maximum.
  TorrentForCategory movie{"Movie", std::nullopt, {{"movie.mkv", 700 << 20}, {"sample.mkv", 10 << 20}}};
  EXPECT_EQ(category.calculate_category(movie, "Movie"), "Video");
  TorrentForCategory clip{"Clip", std::nullopt, {{"clip.mkv", 10 << 20}}};
  // A lone 10 MiB clip fails Video's minimum size and fits Clips' maximum, so Clips wins even
  // though rank -1 puts it last.
  EXPECT_EQ(category.calculate_category(clip, "Clip"), "Clips");
  TorrentForCategory archive{"Backup", std::nullopt, {{"backup.zip", 100 << 20}}};
  // Only Compressed's suffix matches the .zip file.
  EXPECT_EQ(category.calculate_category(archive, "Backup"), "Compressed");
  TorrentForCategory unknown{"Notes", std::nullopt, {{"notes.xyz", 1 << 20}}};
  // When no category matches, the result is the literal "other".
  EXPECT_EQ(category.calculate_category(unknown, "Notes"), "other");
}

TEST(Category, InstalledDefinitionsClassifyRealisticNames) {
  // instance loads the installed definition files, so these cases check the data as well as the
  // code.
  const auto& category = Category::instance();
  struct Case {
    TorrentForCategory torrent;
    std::string expected;
  } cases[] = {
      {{"ubuntu-22.04.3-desktop-amd64.iso", std::nullopt, {{"ubuntu-22.04.3-desktop-amd64.iso", 4LL << 30}}},
       "CD/DVD/BD"},
      {{"Big.Buck.Bunny.2008.1080p.BluRay.x264", std::nullopt,
        {{"Big.Buck.Bunny.2008.1080p.BluRay.x264.mkv", 900LL << 20}, {"info.nfo", 4096}}},
       "Video"},
      {{"Some Artist - Album (2019) [FLAC]", std::nullopt,
        {{"01 - Opening.flac", 30 << 20}, {"02 - Second.flac", 28 << 20}, {"cover.jpg", 1 << 20}}},
       "Audio"},
      {{"Moby Dick", std::nullopt, {{"moby-dick.epub", 1 << 20}}}, "Books"},
      {{"Lecture notes", std::nullopt, {{"chapter1.pdf", 3 << 20}, {"chapter2.pdf", 4 << 20}}}, "Documents"},
      {{"holiday", std::nullopt, {{"holiday.7z", 500 << 20}}}, "Compressed"},
      {{"data", std::nullopt, {{"data.bin.unknownext", 5 << 20}}}, "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(category.calculate_category(c.torrent, c.torrent.name), c.expected) << c.torrent.name;
  TorrentForCategory adult{"hot porn collection", std::nullopt, {{"a.mp4", 100 << 20}}};
  // The name alone puts an .mp4 torrent in "xxx" instead of "Video".
  EXPECT_EQ(category.calculate_category(adult, adult.name), "xxx");
}

TEST(FamilyFilter, PluralsOfTerms) {
  testing_support::TemporaryDirectory directory;
  const auto filter = filter_with_terms(directory, "term\nbox\n*substr\n");
  struct Case {
    const char* word;
    bool adult;
  } cases[] = {
      {"term", true}, {"terms", true}, {"termes", true}, {"termn", true}, {"termses", false},
      {"box", true},  {"boxes", true}, {"boxs", true},   {"other", false}, {"ter", false},
  };
  // A term matches itself and its s and es plurals. "termses" does not match, and neither does the
  // shorter "ter".
  for (const auto& c : cases) EXPECT_EQ(filter.is_xxx_term(c.word), c.adult) << c.word;
}

TEST(FamilyFilter, AudioAndDiscTagsNeedMoreThanTwoTerms) {
  testing_support::TemporaryDirectory directory;
  const auto filter = filter_with_terms(directory, "alpha\nbeta\ngamma\n");
  // For Audio and CD/DVD/BD, two matching terms are not enough and three are needed. For Video or
  // no category, one term is enough. Empty text never matches.
  EXPECT_TRUE(filter.is_xxx_torrent_metadata("alpha beta gamma", "Audio"));
  EXPECT_FALSE(filter.is_xxx_torrent_metadata("alpha beta", "Audio"));
  EXPECT_FALSE(filter.is_xxx_torrent_metadata("alpha beta", "CD/DVD/BD"));
  EXPECT_TRUE(filter.is_xxx_torrent_metadata("alpha beta", "Video"));
  EXPECT_TRUE(filter.is_xxx_torrent_metadata("alpha", ""));
  EXPECT_FALSE(filter.is_xxx_torrent_metadata("", ""));
}

TEST(FamilyFilter, SearchTermsAudioFilesAndPairs) {
  testing_support::TemporaryDirectory directory;
  const auto filter = filter_with_terms(directory, "*xyz\nadult video\nsingle\n");
  EXPECT_TRUE(filter.is_xxx("abcxyzdef"));
  EXPECT_FALSE(filter.is_xxx("abcxyzdef.mp3"));       // audio files skip search terms
  EXPECT_TRUE(filter.is_xxx("some adult video here", false));
  // A single term matches when it is the whole text, regardless of case.
  EXPECT_TRUE(filter.is_xxx("Single"));                 // the whole text is a term
  EXPECT_FALSE(filter.is_xxx("my single song.mp3"));  // audio file names need three
  EXPECT_FALSE(filter.is_xxx(""));
  // A tracker URL containing a substring term marks the torrent even when its name is clean.
  EXPECT_TRUE(filter.is_xxx_torrent({}, "clean name", "http://xyz.example/announce"));
  // A tag that is a term marks the torrent on its own.
  EXPECT_TRUE(filter.is_xxx_torrent({"single"}, "clean name", ""));
  EXPECT_FALSE(filter.is_xxx_torrent({}, "clean name", "http://tracker.example/announce"));
}

TEST(FamilyFilter, MissingTermFileIsAnError) {
  try {
    FamilyFilter filter("/nonexistent/terms.filter");
    FAIL();
  } catch (const std::runtime_error& error) {
    // The exact message is asserted, including the path that failed.
    EXPECT_STREQ(error.what(), "Could not open /nonexistent/terms.filter, initTerms failed.");
  }
}

TEST(StopList, InstalledExpressionMatchesCaseInsensitivelyAnywhere) {
  // instance uses the installed stop-list expression, which matches regardless of case anywhere in
  // the text.
  const auto& list = StopList::instance();
  EXPECT_TRUE(list.is_forbidden("Some PTHC collection"));
  EXPECT_TRUE(list.is_forbidden("xx child porn xx"));
  EXPECT_FALSE(list.is_forbidden("Ubuntu 22.04 desktop"));
  EXPECT_FALSE(list.is_forbidden("Pedometer app"));
  EXPECT_FALSE(list.is_forbidden(""));
  const auto custom = StopList::from_expression("\\bbad(word)?\\b");
  // A custom expression also ignores case, so "BADWORD" matches. The \b boundaries keep "badger"
  // out.
  EXPECT_TRUE(custom.is_forbidden("a BADWORD here"));
  EXPECT_FALSE(custom.is_forbidden("badger"));
  // An expression that does not compile throws at construction.
  EXPECT_THROW(StopList::from_expression("(unclosed"), std::runtime_error);
}

}  // namespace
