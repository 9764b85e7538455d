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

// Bytes of random stretches between runs of one byte (which repeat at
// any distance), for streams that compress.
inline Bytes patterned_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  Bytes bytes;
  bytes.reserve(n);
  while (bytes.size() < n) {
    std::size_t noise = gen() % 200;
    for (std::size_t i = 0; i < noise && bytes.size() < n; ++i) bytes.push_back(static_cast<std::uint8_t>(gen()));
    std::size_t run = 4 + gen() % 400;
    auto value = static_cast<std::uint8_t>(gen());
    for (std::size_t i = 0; i < run && bytes.size() < n; ++i) bytes.push_back(value);
  }
  return bytes;
}

// A stream and the bytes it decodes to.
struct HandStream {
  std::string what;
  Bytes stream;
  Bytes decoded;
};

// The compressed forms. A compressed quantum is cut into sub-chunks of at
// most 131,072 decoded bytes, each with a three-byte big-endian header: with
// bit 23 clear the sub-chunk is one entropy block decoded straight to the
// output; with it set, bits 19 to 22 give the literal mode (0: each literal
// is added to the byte at the last match distance, 1: literals as they are)
// and the low 19 bits the sub-chunk's compressed size, and the sub-chunk is
// an LZ stream. An entropy block here uses the long header: the block kind
// in bits 4 to 6 of the first byte (0 stored, 3 byte run), then for a
// stored block an 18-bit size in three bytes, for a run the decoded size
// less one (18 bits over the first byte's low nibble and the top of the
// next four bytes) and the coded size (their low 18 bits).
inline Bytes entropy_stored(const Bytes& bytes) {
  Bytes b{static_cast<std::uint8_t>(bytes.size() >> 16 & 0x03), static_cast<std::uint8_t>(bytes.size() >> 8),
          static_cast<std::uint8_t>(bytes.size())};
  b.insert(b.end(), bytes.begin(), bytes.end());
  return b;
}

inline Bytes entropy_run(std::uint32_t decoded, std::uint8_t value) {
  std::uint32_t d = decoded - 1;
  std::uint32_t bits = (d & 0x3FFF) << 18 | 1;  // coded size 1: the byte
  return {static_cast<std::uint8_t>(0x30 | (d >> 14 & 0x0F)), static_cast<std::uint8_t>(bits >> 24),
          static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits),
          value};
}

// A first block (restart flag) of one compressed quantum.
inline Bytes compressed_block(std::uint8_t decoder, const Bytes& quantum) {
  std::uint32_t v = static_cast<std::uint32_t>(quantum.size()) - 1;
  Bytes b{0x8C, decoder, static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
  b.insert(b.end(), quantum.begin(), quantum.end());
  return b;
}

inline Bytes lz_subchunk(int mode, const Bytes& body) {
  std::uint32_t h = 0x800000u | static_cast<std::uint32_t>(mode) << 19 | static_cast<std::uint32_t>(body.size());
  Bytes b{static_cast<std::uint8_t>(h >> 16), static_cast<std::uint8_t>(h >> 8), static_cast<std::uint8_t>(h)};
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// An LZ stream's meaning, worked out apart from any decoder: the first
// eight bytes as they are, then per command its literals and a match of
// the bytes eight back (the starting distance of every decoder), then the
// remaining literals.
struct LzCommand {
  int literals;
  int match;
};

inline Bytes lz_meaning(const Bytes& head, const std::vector<LzCommand>& commands, const Bytes& literals, int mode) {
  Bytes out = head;
  std::size_t next = 0;
  auto literal = [&] {
    std::uint8_t v = literals[next++];
    out.push_back(mode == 0 ? static_cast<std::uint8_t>(v + out[out.size() - 8]) : v);
  };
  for (const auto& c : commands) {
    for (int i = 0; i < c.literals; ++i) literal();
    for (int i = 0; i < c.match; ++i) out.push_back(out[out.size() - 8]);
  }
  while (next < literals.size()) literal();
  return out;
}

// Each decoder's LZ layout, with literal and command streams stored and no
// new distances (every match reuses the last one):
// - Kraken: literals, commands, distances, lengths, then the distance
//   bits (one byte whose top bit says no long lengths follow); a command
//   is (distance slot << 6) | (match - 2) << 2 | literals.
// - Mermaid and Selkie: literals, commands, a 16-bit count of near
//   distances (0), three bytes of far-distance counts (0); a command is
//   0x80 (reuse the distance) | match << 3 | literals.
// - Leviathan: distances, lengths, literals, commands, then the distance
//   bits; a command is (distance slot << 5) | literals << 3 | (match - 2).
inline Bytes lz_body(std::uint8_t decoder, const Bytes& head, const std::vector<LzCommand>& commands,
                     const Bytes& literals) {
  Bytes codes;
  for (const auto& c : commands) {
    if (decoder == 6) codes.push_back(static_cast<std::uint8_t>((c.match - 2) << 2 | c.literals));
    if (decoder == 10) codes.push_back(static_cast<std::uint8_t>(0x80 | c.match << 3 | c.literals));
    if (decoder == 12) codes.push_back(static_cast<std::uint8_t>(c.literals << 3 | (c.match - 2)));
  }
  Bytes body = head;
  auto append = [&](const Bytes& part) { body.insert(body.end(), part.begin(), part.end()); };
  if (decoder == 6) {
    append(entropy_stored(literals));
    append(entropy_stored(codes));
    append(entropy_stored({}));
    append(entropy_stored({}));
    body.push_back(0x80);
  } else if (decoder == 10) {
    append(entropy_stored(literals));
    append(entropy_stored(codes));
    append({0, 0, 0, 0, 0});
  } else {
    append(entropy_stored({}));
    append(entropy_stored({}));
    append(entropy_stored(literals));
    append(entropy_stored(codes));
    body.push_back(0x80);
  }
  return body;
}

inline std::vector<HandStream> compressed_streams() {
  std::vector<HandStream> streams;
  const std::pair<std::string, std::uint8_t> decoders[] = {{"kraken", 6}, {"mermaid/selkie", 10}, {"leviathan", 12}};
  const Bytes head{1, 2, 3, 4, 5, 6, 7, 8};
  const Bytes literals{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
  for (const auto& [name, decoder] : decoders) {
    // Two sub-chunks, each one entropy-coded run.
    Bytes runs = entropy_run(131'072, 0x5A);
    Bytes second = entropy_run(131'072, 0xA5);
    runs.insert(runs.end(), second.begin(), second.end());
    Bytes runs_decoded(131'072, 0x5A);
    runs_decoded.resize(262'144, 0xA5);
    streams.push_back({name + " entropy-coded runs in two sub-chunks", compressed_block(decoder, runs), runs_decoded});
    // LZ matches with literals before them and after the last.
    int longest = decoder == 6 ? 16 : decoder == 10 ? 15 : 8;
    std::vector<LzCommand> commands{{1, longest}, {2, longest - 3}, {0, 5}, {1, longest}};
    for (int mode : {0, 1}) {
      Bytes quantum = lz_subchunk(mode, lz_body(decoder, head, commands, literals));
      streams.push_back({name + " LZ matches, literal mode " + std::to_string(mode),
                         compressed_block(decoder, quantum), lz_meaning(head, commands, literals, mode)});
    }
  }
  return streams;
}

// Hand-built streams of every decoder: a stored block, a stored quantum,
// a run of one byte, and the compressed quanta above.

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
  for (auto& s : compressed_streams()) streams.push_back(std::move(s));
  return streams;
}

}  // namespace ridod::poe_bundle::test
