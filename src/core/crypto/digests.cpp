#include "core/crypto/digests.hpp"

#include <libdeflate.h>
#include <lzma.h>
#include <openssl/evp.h>

namespace ridod::crypto {
struct Sha1::State {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(context); }
};

Sha1::Sha1() : state_(std::make_unique<State>()) { EVP_DigestInit_ex(state_->context, EVP_sha1(), nullptr); }
Sha1::~Sha1() = default;

void Sha1::update(std::string_view bytes) { EVP_DigestUpdate(state_->context, bytes.data(), bytes.size()); }

std::string Sha1::finish_hex() {
  std::array<unsigned char, 20> digest{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(state_->context, digest.data(), &size);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (const auto byte : digest) {
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 15]);
  }
  return out;
}

std::string sha1_hex(std::string_view bytes) {
  Sha1 sha;
  sha.update(bytes);
  return sha.finish_hex();
}

Md5Digest md5(std::string_view bytes) {
  Md5Digest out{};
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &size, EVP_md5(), nullptr);
  return out;
}

struct Md5::State {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(context); }
};

Md5::Md5() : state_(std::make_unique<State>()) { EVP_DigestInit_ex(state_->context, EVP_md5(), nullptr); }
Md5::~Md5() = default;

void Md5::update(std::string_view bytes) { EVP_DigestUpdate(state_->context, bytes.data(), bytes.size()); }

Md5Digest Md5::finish() {
  Md5Digest out{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(state_->context, out.data(), &size);
  return out;
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const auto n = (std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16) |
                   (std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8) |
                   std::uint32_t{static_cast<unsigned char>(bytes[i + 2])};
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t n = std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
    if (rest == 2) n |= std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += rest == 2 ? alphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string content_md5(std::string_view bytes) { return content_md5_of(md5(bytes)); }

std::string content_md5_of(const Md5Digest& digest) {
  return base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// liblzma's CRC-64 (ECMA-182, reflected) uses the processor's carry-less
// multiply where there is one: several times the speed of a byte table,
// which would otherwise cost as much as the SHA-256 beside it. It takes
// and gives the finished value, the state kept here is its complement.
void Crc64::update(std::string_view bytes) {
  state_ = ~lzma_crc64(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), ~state_);
}

std::uint64_t crc64(std::string_view bytes) {
  Crc64 c;
  c.update(bytes);
  return c.value();
}

// libdeflate answers a null buffer with a new sum's 0, as zlib does; an
// empty span may carry one, and it must not reset a running sum.
std::uint32_t update_crc32(std::uint32_t crc, std::span<const std::byte> bytes) {
  if (bytes.empty()) return crc;
  return libdeflate_crc32(crc, bytes.data(), bytes.size());
}

}  // namespace ridod::crypto
