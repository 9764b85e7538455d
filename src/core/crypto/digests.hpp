// The small digests and encodings of the cloud-save transfer: MD5 (for the
// object store's Content-MD5 check, never for trust; whole or fed piece by
// piece, so a part is hashed as it is read), SHA-1 fed piece by
// piece (the save tool's file hashes, compared beside a SHA-256, never
// trusted alone), CRC-64/XZ fed piece by piece, and standard Base64 with
// "=" padding.
//
// CRC-64/XZ is the ECMA-182 polynomial 0x42F0E1EBA9EA3693 used
// bit-reflected, with initial value and final XOR 0xFFFFFFFFFFFFFFFF; the
// check value of "123456789" is 0x995DC9BBDF1939FA.
//
// The CRC-32 of ZIP entries lives here too, beside the other checksums:
// every entry the ZIP reader unpacks and every one its writer stores is
// checked with it (save snapshots, restores, managed installs, block
// releases, the cloud bundle's 256 MiB inner archive copied as a stored
// entry). It is the ZIP and zlib CRC-32 (polynomial 0x04C11DB7 reflected,
// initial value and final XOR 0xFFFFFFFF folded into the running value, so
// a new sum starts at 0 and pieces are fed one after the other); its values
// equal zlib's `crc32` for every input and split, and the check value of
// "123456789" is 0xCBF43926. It is computed by libdeflate rather than zlib
// because libdeflate uses the processor's carry-less multiply: 256 MiB took
// 0.026 s there against 0.074 s with zlib 1.2.13 on the build machine.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace ridod::crypto {

using Md5Digest = std::array<std::uint8_t, 16>;
Md5Digest md5(std::string_view bytes);

// MD5 fed piece by piece: any split of the bytes gives `md5` of the whole.
class Md5 {
public:
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  void update(std::string_view bytes);
  // The digest; the object is spent afterwards.
  Md5Digest finish();

private:
  struct State;
  std::unique_ptr<State> state_;
};

// Standard alphabet, padded with "=".
std::string base64_encode(std::string_view bytes);
// The Content-MD5 text of some bytes: Base64 of their MD5 (24 characters).
std::string content_md5(std::string_view bytes);
// The same text of a finished digest.
std::string content_md5_of(const Md5Digest& digest);

class Sha1 {
public:
  Sha1();
  ~Sha1();
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;
  void update(std::string_view bytes);
  // Forty lowercase hexadecimal digits; the object is spent afterwards.
  std::string finish_hex();

private:
  struct State;
  std::unique_ptr<State> state_;
};
std::string sha1_hex(std::string_view bytes);

class Crc64 {
public:
  void update(std::string_view bytes);
  std::uint64_t value() const { return ~state_; }

private:
  std::uint64_t state_ = ~std::uint64_t{0};
};
std::uint64_t crc64(std::string_view bytes);

// The running CRC-32 `crc` extended by `bytes`: 0 starts a new sum, and
// feeding the pieces of some bytes in order gives the sum of the whole (an
// empty piece, even one without a buffer, leaves the sum as it was).
std::uint32_t update_crc32(std::uint32_t crc, std::span<const std::byte> bytes);

}  // namespace ridod::crypto
