// Sample channels, collections and torrents of the GUI test mode, so the window can be tried
// without a network.
#pragma once

#include <cstdint>
#include <random>
#include <string>

namespace corvane::metadata {

class MetadataStore;

// Deterministic made-up words (the same sequence for the same seed).
class FakeWords {
 public:
  explicit FakeWords(std::uint32_t seed) : random_(seed) {}
  std::string word();
  // `count` words joined by spaces.
  std::string sentence(int count);
  std::mt19937& random() { return random_; }

 private:
  std::mt19937 random_;
};

// Fills the store: ten random channels signed by fresh keys (every second one subscribed), the
// two channels with fixed names, the personal channels and the subscribed "Corvane corvane chan",
// each with collections of torrents that have health.
void generate_gui_test_data(MetadataStore& store, std::uint32_t seed = 5500);

}  // namespace corvane::metadata
