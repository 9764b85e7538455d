// Hand-built chunk streams shared by the codec tests and the comparison
// with the independent decoder.
#pragma once

#include <random>
#include <string>
#include <vector>

#include "games/poe_bundle/records.hpp"

namespace ridod::poe_bundle::test {

inline Bytes random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  Bytes bytes(n);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(gen());
  return bytes;
}

// Hand-built streams of every decoder: a stored block, a stored quantum
// and a run of one byte.
struct HandStream {
  std::string what;
  Bytes stream;
  Bytes decoded;
};

inline std::vector<HandStream> hand_streams() {
  std::vector<HandStream> streams;
  const std::pair<std::string, std::uint8_t> decoders[] = {{"kraken", 6}, {"mermaid/selkie", 10}, {"leviathan", 12}};
  for (const auto& [name, decoder] : decoders) {
    Bytes data = random_bytes(1000, decoder);
    Bytes stored{0xCC, decoder};
    stored.insert(stored.end(), data.begin(), data.end());
    streams.push_back({name + " stored block", stored, data});
    Bytes quantum{0x8C, decoder, 0x00, 0x03, 0xE7};  // compressed size 1000
    quantum.insert(quantum.end(), data.begin(), data.end());
    streams.push_back({name + " stored quantum", quantum, data});
    Bytes run{0x8C, decoder, 0x07, 0xFF, 0xFF, 0x41, 0x0C, decoder, 0x07, 0xFF, 0xFF, 0x42};
    Bytes run_decoded(262'144, 0x41);
    run_decoded.resize(300'000, 0x42);
    streams.push_back({name + " byte runs over two blocks", run, run_decoded});
    Bytes mixed{0x8C, decoder, 0x07, 0xFF, 0xFF, 0x00, 0x4C, decoder};
    Bytes tail = random_bytes(5, 9);
    mixed.insert(mixed.end(), tail.begin(), tail.end());
    Bytes mixed_decoded(262'144, 0x00);
    mixed_decoded.insert(mixed_decoded.end(), tail.begin(), tail.end());
    streams.push_back({name + " run then stored block", mixed, mixed_decoded});
  }
  return streams;
}

}  // namespace ridod::poe_bundle::test
