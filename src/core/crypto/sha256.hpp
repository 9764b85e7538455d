// SHA-256 digests of bytes, whole or streamed.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/crypto/hex.hpp"

namespace ridod::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view bytes);

// The digest as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);

// A digest fed piece by piece (a file read in chunks). After `finish` or
// `finish_hex` the object starts over with no bytes.
class Sha256 {
public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  Sha256Digest finish();
  std::string finish_hex();
  // The digest of the bytes so far, leaving the running state as it is.
  std::string peek_hex() const;

private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace ridod::crypto
