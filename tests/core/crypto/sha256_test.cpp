/*
 * Checks SHA-256 against fixed digests, both in one call and through a running object, and the hex
 * writer that turns digest bytes into text. One table of vectors serves the one-call and the
 * streaming tests, so both ways must agree on the same inputs. A running object takes any number
 * of updates; peeking leaves its state alone, while finishing gives the digest and resets it for
 * the next input.
 */
#include "core/crypto/sha256.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ridod::crypto {
namespace {

// FIPS 180-4 example vectors.
struct Vector {
  std::string input;
  const char* digest;
};

// The lengths matter: nothing at all, less than one 64-byte block, 56 bytes, where the padding no
// longer fits and needs a second block, and a million bytes over many blocks.
std::vector<Vector> known_vectors() {
  return {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
}

TEST(Sha256Hex, KnownVectors) {
  for (const auto& v : known_vectors()) {
    EXPECT_EQ(sha256_hex(v.input), v.digest) << v.input.size();
    const auto bytes = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(v.input.data()),
                                                     v.input.size());
    EXPECT_EQ(sha256_hex(bytes), v.digest);
  }
}

TEST(Sha256Stream, PiecesGiveTheSameDigestAndTheObjectStartsOver) {
  for (const auto& v : known_vectors()) {
    Sha256 hasher;
    // The empty vector never enters the loop, so finishing without an update is covered too. The
    // million bytes end in a short piece of 576.
    for (std::size_t at = 0; at < v.input.size(); at += 8192) {
      hasher.update(std::string_view(v.input).substr(at, 8192));
    }
    EXPECT_EQ(hasher.finish_hex(), v.digest);
    // Finished: the next digest begins from nothing.
    hasher.update("abc");
    EXPECT_EQ(hasher.finish_hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  }
  Sha256 first;
  first.update("ab");
  // The "ab" already fed must travel with the move, or the digest would be that of "c".
  Sha256 moved = std::move(first);
  moved.update("c");
  EXPECT_EQ(hex_lower(moved.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, PeekGivesTheDigestSoFarWithoutDisturbingTheRunningState) {
  Sha256 running;
  EXPECT_EQ(running.peek_hex(), sha256_hex(std::string_view()));
  running.update("ab");
  EXPECT_EQ(running.peek_hex(), sha256_hex(std::string_view("ab")));
  running.update("c");
  EXPECT_EQ(running.peek_hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(running.finish_hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(HexLower, TwoDigitsPerByteHighNibbleFirst) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff, 0x10};
  EXPECT_EQ(hex_lower(bytes), "000fa5ff10");
  // A byte of 0x80 or more must not be sign-extended where char is signed: 0xAB gives "ab".
  EXPECT_EQ(hex_lower(std::string_view("\x01\xAB", 2)), "01ab");
  EXPECT_EQ(hex_lower(std::string_view()), "");
}

}  // namespace
}  // namespace ridod::crypto
