/*
 * Makes Ed25519 key pairs with libsodium and writes keys and signatures as minisign text. A key
 * comes from generate or from_secret_text and is then used by sign and the text methods, which
 * read it without changing it. Each binary part is first joined into one string of raw bytes and
 * then encoded as a whole by base64_encode, so field order and sizes decide the result.
 */
#include "support_signing/test_signing.hpp"

#include <sodium.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace ridod::testing {
namespace {

void ensure_sodium() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
}

std::string as_text(const std::uint8_t* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  ensure_sodium();
  // The length macro counts a terminating zero: the 42 bytes of a public key line need room for
  // 57, and the resize below leaves 56 characters.
  const std::size_t room = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(room, '\0');
  sodium_bin2base64(out.data(), room, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(room - 1);  // the terminating zero
  return out;
}

TestSigningKey TestSigningKey::generate() {
  ensure_sodium();
  TestSigningKey key;
  crypto_sign_keypair(key.public_key_.data(), key.secret_key_.data());
  randombytes_buf(key.key_id_.data(), key.key_id_.size());
  return key;
}

std::string TestSigningKey::public_key_base64() const {
  std::string raw = "Ed";
  raw += as_text(key_id_.data(), key_id_.size());
  raw += as_text(public_key_.data(), public_key_.size());
  return base64_encode(raw);
}

std::string TestSigningKey::public_key_file() const {
  return "untrusted comment: minisign public key of a test\n" + public_key_base64() + "\n";
}

std::string TestSigningKey::secret_text() const {
  return base64_encode(as_text(key_id_.data(), key_id_.size()) + as_text(secret_key_.data(), secret_key_.size()));
}

bool TestSigningKey::from_secret_text(std::string_view text, TestSigningKey& out) {
  ensure_sodium();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  std::array<std::uint8_t, 8 + 64> raw{};
  std::size_t length = 0;
  // The null end pointer makes decoding fail unless the whole text is consumed, and with no ignore
  // set an inner space or line break is an error. More than 72 bytes do not fit and fail too;
  // fewer are caught by the length check.
  if (sodium_base642bin(raw.data(), raw.size(), text.data(), text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      length != raw.size()) {
    return false;
  }
  // Filled as a local and assigned last, so that no failure can leave the caller's key half
  // written.
  TestSigningKey key;
  std::copy_n(raw.begin(), 8, key.key_id_.begin());
  std::copy_n(raw.begin() + 8, 64, key.secret_key_.begin());
  // The public key is the secret key's second half in libsodium's layout.
  std::copy_n(raw.begin() + 8 + 32, 32, key.public_key_.begin());
  out = key;
  return true;
}

std::string TestSigningKey::sign(std::string_view data, std::string_view trusted_comment) const {
  return sign(data, trusted_comment, Options{});
}

std::string TestSigningKey::sign(std::string_view data, std::string_view trusted_comment,
                                 const Options& options) const {
  ensure_sodium();
  std::array<std::uint8_t, 64> signature{};
  if (options.prehashed) {
    std::array<std::uint8_t, 64> digest{};
    // Without a key this is plain BLAKE2b with a 64-byte result. The digest is then signed as an
    // ordinary message, not with the separate Ed25519ph scheme.
    crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(data.data()),
                       data.size(), nullptr, 0);
    crypto_sign_detached(signature.data(), nullptr, digest.data(), digest.size(), secret_key_.data());
  } else {
    crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(data.data()),
                         data.size(), secret_key_.data());
  }
  std::string line = options.prehashed ? "ED" : "Ed";
  line += as_text(key_id_.data(), key_id_.size());
  line += as_text(signature.data(), signature.size());

  // The global signature covers the 64 raw signature bytes followed by the trusted comment,
  // without its "trusted comment: " prefix or line end. Altering either the signature or the
  // comment therefore breaks it.
  std::vector<std::uint8_t> global_input(signature.begin(), signature.end());
  global_input.insert(global_input.end(), trusted_comment.begin(), trusted_comment.end());
  std::array<std::uint8_t, 64> global{};
  crypto_sign_detached(global.data(), nullptr, global_input.data(), global_input.size(), secret_key_.data());

  std::string text = "untrusted comment: " + options.untrusted_comment + "\n";
  text += base64_encode(line) + "\n";
  text += "trusted comment: " + std::string(trusted_comment) + "\n";
  text += base64_encode(as_text(global.data(), global.size())) + "\n";
  return text;
}

}  // namespace ridod::testing
