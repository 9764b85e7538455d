// A minisign signer for tests: key pairs made at test time and signature
// texts in the minisign file format (untrusted comment, signature line,
// trusted comment, global signature), so that fixtures are signed by the
// test that uses them and no key is kept in the tree.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace ridod::testing {

class TestSigningKey {
public:
  // A fresh Ed25519 key pair with a random 8-byte key id.
  static TestSigningKey generate();

  // The public key as minisign writes its key line: Base64 of "Ed", the
  // key id and the 32 key bytes (56 characters).
  std::string public_key_base64() const;
  // The whole public key file: comment line and key line.
  std::string public_key_file() const;

  struct Options {
    std::string untrusted_comment = "signature from test key";
    // Ed25519 over the BLAKE2b-512 digest ("ED"); false signs the bytes
    // themselves ("Ed", the legacy kind).
    bool prehashed = true;
  };
  // A signature file for `data` with that trusted comment.
  std::string sign(std::string_view data, std::string_view trusted_comment) const;
  std::string sign(std::string_view data, std::string_view trusted_comment, const Options& options) const;

  const std::array<std::uint8_t, 8>& key_id() const { return key_id_; }

  // The whole key pair as one line of Base64 (key id, then the 64-byte
  // secret key that holds the public half), for a stand-in that must sign
  // with the same key across runs; and back. A text of another shape gives
  // false and leaves `out` as it was.
  std::string secret_text() const;
  static bool from_secret_text(std::string_view text, TestSigningKey& out);

private:
  std::array<std::uint8_t, 8> key_id_{};
  std::array<std::uint8_t, 32> public_key_{};
  std::array<std::uint8_t, 64> secret_key_{};
};

// Standard Base64 with padding.
std::string base64_encode(std::string_view bytes);

}  // namespace ridod::testing
