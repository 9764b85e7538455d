/*
 * Computes SHA-256 through OpenSSL, either in one call or through a context kept between pieces.
 * Results of the digest calls pass through one check that ends the process on failure, so callers
 * have no error to handle. A context is ready for input from its creation and again after each
 * finish.
 */
#include "core/crypto/sha256.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

namespace ridod::crypto {
namespace {

// OpenSSL fails here only when it cannot allocate or its provider is
// missing; no digest can be given then, and callers cannot do without one.
void require(int openssl_result, const char* what) {
  if (openssl_result != 1) {
    std::fprintf(stderr, "sha-256 %s failed\n", what);
    std::abort();
  }
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

struct Sha256::Context {
  EVP_MD_CTX* ctx = nullptr;

  Context() : ctx(EVP_MD_CTX_new()) {
    if (ctx == nullptr) {
      // Zero is not OpenSSL's success value, so this aborts before `reset` could use a null
      // context.
      require(0, "context");
    }
    reset();
  }
  ~Context() { EVP_MD_CTX_free(ctx); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  void reset() { require(EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr), "init"); }
};

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  Sha256Digest digest{};
  unsigned int length = 0;
  require(EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr), "digest");
  return digest;
}

Sha256Digest sha256(std::string_view bytes) { return sha256(as_bytes(bytes)); }

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return hex_lower(sha256(bytes)); }

std::string sha256_hex(std::string_view bytes) { return hex_lower(sha256(bytes)); }

Sha256::Sha256() : context_(std::make_unique<Context>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&& other) noexcept = default;
Sha256& Sha256::operator=(Sha256&& other) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  // A moved-from object has no context; it gets a new one here and starts with no bytes.
  if (!context_) {
    context_ = std::make_unique<Context>();
  }
  if (!bytes.empty()) {
    require(EVP_DigestUpdate(context_->ctx, bytes.data(), bytes.size()), "update");
  }
}

void Sha256::update(std::string_view bytes) { update(as_bytes(bytes)); }

Sha256Digest Sha256::finish() {
  if (!context_) {
    context_ = std::make_unique<Context>();
  }
  Sha256Digest digest{};
  unsigned int length = 0;
  require(EVP_DigestFinal_ex(context_->ctx, digest.data(), &length), "final");
  // OpenSSL takes no more input after the final step until the context is initialised again.
  context_->reset();
  return digest;
}

std::string Sha256::finish_hex() { return hex_lower(finish()); }

std::string Sha256::peek_hex() const {
  // The final step ends the state it works on, so it runs on a copy. Without a context to copy,
  // the new one gives the digest of no bytes.
  Context copy;
  if (context_) {
    require(EVP_MD_CTX_copy_ex(copy.ctx, context_->ctx), "copy");
  }
  Sha256Digest digest{};
  unsigned int length = 0;
  require(EVP_DigestFinal_ex(copy.ctx, digest.data(), &length), "final");
  return hex_lower(digest);
}

}  // namespace ridod::crypto
