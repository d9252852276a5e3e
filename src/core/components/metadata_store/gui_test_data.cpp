// GUI test mode sample data.
#include "core/components/metadata_store/gui_test_data.hpp"

#include <array>

#include "common/files.hpp"
#include "core/components/metadata_store/db/store.hpp"
#include "core/logger/logger.hpp"
#include "core/utilities/db/corvane_database.hpp"

namespace corvane::metadata {
namespace {

// Each generated torrent takes one of these as its tags value.
constexpr std::array<const char*, 6> CATEGORIES = {"Video", "Audio", "Documents", "Compressed", "Books", "Science"};

// Syllables make pronounceable words that are plainly made up.
constexpr std::array<const char*, 24> SYLLABLES = {"ka", "lo", "mi", "ren", "ta", "vo",  "shi", "dal",
                                                   "nor", "pe", "quo", "ril", "sa", "tum", "ve",  "xan",
                                                   "yo", "zel", "bra", "cor", "dun", "fel", "gra", "hul"};

// All words and random numbers come from one FakeWords seeded at construction, so the same seed
// and the same call order repeat titles, sizes, tags and health values.
class Generator {
 public:
  Generator(MetadataStore& store, std::uint32_t seed) : store_(store), words_(seed) {}

  // A channel of another user with `collections` collections of three torrents each.
  void foreign_channel(const std::string& title, bool subscribed, int collections = 3) {
    // Each foreign channel gets a fresh key. Its collections and torrents are signed with that key
    // and chained by origin_id: channel, then collection, then torrent.
    const auto key = SodiumMetadataKey::generate();
    auto channel = signed_entry(*key, CHANNEL_TORRENT, title, 0, [&](ChannelNode& v) {
      v.infohash = random_infohash();
      v.num_entries = collections * 3;
      v.subscribed = subscribed;
      v.tags = words_.sentence(4);
    });
    for (int c = 0; c < collections; ++c) {
      auto collection = signed_entry(*key, COLLECTION_NODE, capitalise(words_.sentence(2)), channel.id_,
                                     [](ChannelNode& v) { v.num_entries = 3; });
      for (int t = 0; t < 3; ++t) torrent(key.get(), collection.id_, capitalise(words_.sentence(3)));
    }
    if (subscribed) {
      // A subscribed sample channel is shown as fully processed.
      channel.local_version = channel.timestamp;
      store_.save_entry(channel);
    }
  }

  // A channel of the user with `collections` generated collections.
  ChannelNode personal_channel(const std::string& title, int collections) {
    // The personal channel and its collections are created through the store's own creators;
    // torrents are passed a null key.
    auto channel = store_.create_channel(title, words_.sentence(4));
    for (int c = 0; c < collections; ++c) {
      auto collection = store_.create_collection(capitalise(words_.sentence(2)), channel.id_);
      for (int t = 0; t < 3; ++t) torrent(nullptr, collection.id_, capitalise(words_.sentence(3)));
    }
    return channel;
  }

  // A torrent entry; `key` null means the own key (a NEW entry of the personal channel).
  ChannelNode torrent(const MetadataKey* key, std::int64_t origin_id, const std::string& title) {
    EntryInit init;
    auto& v = init.values;
    v.metadata_type = REGULAR_TORRENT;
    v.title = title;
    v.tags = CATEGORIES[uniform(0, CATEGORIES.size() - 1)];
    v.infohash = random_infohash();
    // Sizes run from 1 to 40000 times 1024*1024 bytes, and dates go back up to 3*365 days of 86400
    // seconds each.
    v.size = static_cast<std::int64_t>(uniform(1, 40000)) * 1024 * 1024;
    v.torrent_date = unix_now() - static_cast<std::int64_t>(uniform(0, 3 * 365)) * 86400;
    v.tracker_info = "udp://tracker.example.org:6969";
    v.origin_id = origin_id;
    // Entries signed with a foreign key are COMMITTED; entries for the own key are NEW.
    v.status = key ? COMMITTED : NEW;
    init.sign_with = key;
    auto node = store_.create_entry(std::move(init));
    // A health record for the new infohash, with a last check one to twenty-four hours back, goes
    // through process_torrent_health like any checked result.
    HealthInfo health{node.infohash, 10, static_cast<std::int64_t>(uniform(0, 30)),
                      unix_now() - static_cast<std::int64_t>(uniform(3600, 24 * 3600)), true};
    store_.process_torrent_health(health);
    return node;
  }

  template <typename Customise>
  ChannelNode signed_entry(const MetadataKey& key, std::int64_t kind, const std::string& title,
                           std::int64_t origin_id, Customise customise) {
    EntryInit init;
    init.values.metadata_type = kind;
    init.values.title = title;
    init.values.origin_id = origin_id;
    init.values.status = COMMITTED;
    customise(init.values);
    init.sign_with = &key;
    return store_.create_entry(std::move(init));
  }

  std::string capitalise(std::string text) {
    // Only an ASCII lowercase first letter changes; subtracting 32 turns 'k' into 'K'.
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 32);
    return text;
  }

  std::size_t uniform(std::size_t low, std::size_t high) {
    // Both bounds are inclusive, so uniform(0, 5) can return 5.
    return std::uniform_int_distribution<std::size_t>(low, high)(words_.random());
  }

  FakeWords& words() { return words_; }

 private:
  MetadataStore& store_;
  FakeWords words_;
};

}  // namespace

std::string FakeWords::word() {
  // Each word has two or three syllables, e.g. "lo", "dal" and "vo" give "lodalvo".
  const int syllables = std::uniform_int_distribution<int>(2, 3)(random_);
  std::string text;
  for (int i = 0; i < syllables; ++i)
    text += SYLLABLES[std::uniform_int_distribution<std::size_t>(0, SYLLABLES.size() - 1)(random_)];
  return text;
}

std::string FakeWords::sentence(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    if (i) text += ' ';
    text += word();
  }
  return text;
}

void generate_gui_test_data(MetadataStore& store, std::uint32_t seed) {
  Generator generator(store, seed);
  // Everything is written in one write transaction. If any step throws, commit below is never
  // reached.
  db::Transaction transaction(store.database(), db::TransactionMode::Write);

  // Ten channels with random titles, where those with an even index are subscribed; the fixed
  // names that follow give known titles to search for.
  for (int i = 0; i < 10; ++i) generator.foreign_channel(generator.capitalise(generator.words().sentence(3)), i % 2 == 0);
  generator.foreign_channel("nonrandom unsubscribed channel name", false);
  generator.foreign_channel("nonrandom subscribed channel name", true);

  auto personal = generator.personal_channel("personal channel with nonrandom name", 3);
  generator.torrent(nullptr, personal.id_, "Some torrent with nonrandom name");
  generator.torrent(nullptr, personal.id_, "Another torrent with nonrandom name");
  {
    EntryInit thumbnail;
    thumbnail.values.metadata_type = CHANNEL_THUMBNAIL;
    // The thumbnail bytes are read from the resources directory, and both extra entries are NEW
    // entries of the personal channel.
    thumbnail.values.binary_data = common::read_file(get_resources_path() / "gui_test_data" / "channel_thumbnail.png");
    thumbnail.values.data_type = "image/png";
    thumbnail.values.origin_id = personal.id_;
    thumbnail.values.status = NEW;
    store.create_entry(std::move(thumbnail));
    EntryInit description;
    description.values.metadata_type = CHANNEL_DESCRIPTION;
    description.values.json_text = R"({"description_text": "# Hi guys"})";
    description.values.origin_id = personal.id_;
    description.values.status = NEW;
    store.create_entry(std::move(description));
    // What committing the channel would record: it has a description and a thumbnail.
    store.update_properties(store.get_entry(personal.rowid),
                            {{"reserved_flags", CHANNEL_DESCRIPTION_FLAG | CHANNEL_THUMBNAIL_FLAG}});
  }
  // A second personal channel, with a random title and three collections.
  generator.personal_channel("personal channel " + generator.words().sentence(2), 3);
  generator.foreign_channel("Corvane corvane chan", true);
  transaction.commit();
}

}  // namespace corvane::metadata
