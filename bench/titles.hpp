// Made-up but realistic torrent titles for the benchmarks: films, episodes, music, software and
// books, the same sequence for the same seed.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace bench {

// Word lists for the generator; pick() draws a uniformly random element from one of them.
inline const std::vector<std::string> ADJECTIVES = {
    "Silent", "Broken", "Golden", "Hidden", "Last", "Dark", "Electric", "Frozen", "Wild", "Lost", "Crimson", "Distant",
    "Burning", "Quiet", "Endless", "Secret", "Iron", "Velvet", "Northern", "Little", "Brave", "Strange", "Bitter",
    "Hollow", "Shining", "Restless", "Paper", "Savage", "Gentle", "Midnight", "Scarlet", "Forgotten", "Emerald"};
inline const std::vector<std::string> NOUNS = {
    "Harbor", "River", "Kingdom", "Garden", "Empire", "Signal", "Mountain", "Machine", "Letter", "Winter", "Horizon",
    "Station", "Forest", "Promise", "Island", "Circle", "Shadow", "Voyage", "Storm", "Mirror", "Frontier", "Orchard",
    "Lantern", "Desert", "Bridge", "Engine", "Canyon", "Theory", "Academy", "Mission", "Covenant", "Parade", "Echo"};
inline const std::vector<std::string> NAMES = {
    "Alice Morgan", "The Velvet Owls", "Marco Bellini", "Nadia Petrova", "Johnny Reyes", "Blue Lantern Trio",
    "Sofia Lindqvist", "Kenji Watanabe", "The Paper Kites", "Amara Okafor", "DJ Nightshift", "Elena Varga",
    "Tomasz Nowak", "Grace Whitfield", "Los Caminantes", "Ingrid Solberg", "Ravi Menon", "The Quiet Hours"};
inline const std::vector<std::string> SOFTWARE = {"LibreOffice", "GIMP", "Blender", "Inkscape", "Krita", "Audacity",
                                           "Ubuntu", "Debian", "Fedora", "Linux Mint", "Arch Linux", "FreeBSD",
                                           "VLC media player", "Kdenlive", "Thunderbird", "Firefox", "OBS Studio"};
inline const std::vector<std::string> RESOLUTIONS = {"720p", "1080p", "2160p", "480p"};
inline const std::vector<std::string> SOURCES = {"BluRay", "WEB-DL", "WEBRip", "HDTV", "DVDRip"};
inline const std::vector<std::string> CODECS = {"x264", "x265", "HEVC", "AV1", "XviD"};
inline const std::vector<std::string> GROUPS = {"NTb", "FLUX", "GalaxyRG", "YTS", "RARBG", "SPARKS", "EDITH", "Tigole"};
inline const std::vector<std::string> CATEGORIES = {"Video", "VideoClips", "Audio", "Books", "Documents", "Software", "other"};

// Every draw goes through the one mt19937 seeded in the constructor, so the same seed and the same
// order of calls give the same titles with the same standard library.
class Titles {
 public:
  explicit Titles(std::uint32_t seed) : random_(seed) {}

  std::string title() {
    // kind is 0 to 9: 0 to 3 give films (40%), 4 and 5 episodes (20%), 6 and 7 music (20%), 8
    // software (10%), and 9 books via default (10%).
    const auto kind = pick_index(10);
    // The name and year are drawn before the switch for every kind, so each title consumes those
    // draws even when a branch ignores the year.
    std::string name = pick(ADJECTIVES) + " " + pick(NOUNS);
    // One title in a hundred thousand carries a rare word, for the rare-term queries.
    if (pick_index(100000) == 0) name += " Zephyrine";
    // pick_index(65) gives 0 to 64, so years run from 1960 to 2024.
    const auto year = 1960 + pick_index(65);
    switch (kind) {
      case 0: case 1: case 2: case 3:
        return fmt::format("{} {} {} {} {}-{}", name, year, pick(RESOLUTIONS), pick(SOURCES), pick(CODECS), pick(GROUPS));
      case 4: case 5:
        // Season is 1 to 12 and episode 1 to 24, zero-padded to two digits, e.g. S03E07.
        return fmt::format("{} S{:02}E{:02} {} {} {}", name, 1 + pick_index(12), 1 + pick_index(24), pick(RESOLUTIONS),
                           pick(SOURCES), pick(CODECS));
      case 6: case 7:
        return fmt::format("{} - {} ({}) [{}]", pick(NAMES), name, year, pick_index(2) ? "FLAC" : "MP3 320kbps");
      case 8:
        // Version is 1 to 30, 0 to 19 and 0 to 9, e.g. "Blender 4.0.9 amd64 iso".
        return fmt::format("{} {}.{}.{} {}", pick(SOFTWARE), 1 + pick_index(30), pick_index(20), pick_index(10),
                           pick_index(2) ? "amd64 iso" : "x86_64 portable");
      default:
        // Reached only for kind 9.
        return fmt::format("{} - The {} of the {} ({}) epub", pick(NAMES), pick(NOUNS), pick(NOUNS), year);
    }
  }
  // Returns a reference into the static CATEGORIES list, valid for the whole run.
  const std::string& category() { return pick(CATEGORIES); }
  // Bounds are inclusive, so the result lies in 0 to count-1; count must be at least 1.
  std::size_t pick_index(std::size_t count) { return std::uniform_int_distribution<std::size_t>(0, count - 1)(random_); }
  // Exposes the engine so callers can draw from it directly, advancing the same sequence the
  // titles use.
  std::mt19937& random() { return random_; }

 private:
  // The list must not be empty.
  const std::string& pick(const std::vector<std::string>& list) { return list[pick_index(list.size())]; }
  std::mt19937 random_;
};

}  // namespace bench
