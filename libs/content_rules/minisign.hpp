// Minisign signature and key texts, and their verification.
//
// Everything the program trusts from the network arrives as a document and
// a detached minisign signature: Ed25519 over the BLAKE2b-512 digest of the
// data ("ED", prehashed), plus a global signature over the signature bytes
// and the trusted comment. Legacy signatures over the raw data ("Ed") are
// never accepted. Every refusal collapses into "nothing"; callers word
// their own messages.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ridod::content_rules {

struct MinisignPublicKey {
  std::array<std::uint8_t, 2> algorithm{};  // "Ed" (or "ED" in a key text)
  std::array<std::uint8_t, 8> key_id{};     // stored order
  std::array<std::uint8_t, 32> key{};       // Ed25519 public key
  std::optional<std::string> untrusted_comment;
};

struct MinisignKeyInfo {
  std::string key_id;       // 16 uppercase hex digits, as minisign prints it
  std::string fingerprint;  // "sha256:" + hex of the 32 key bytes
  MinisignPublicKey key;
};

struct MinisignSignature {
  std::string untrusted_comment;  // line 1
  std::array<std::uint8_t, 2> algorithm{};
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // line 3 after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

enum class FileSignatureOutcome { valid, invalid, file_name_mismatch };

// Key file (comment line, key line), bare key line, or a key file wrapped
// in Base64.
std::optional<MinisignPublicKey> parse_minisign_public_key(std::string_view text);
std::optional<MinisignKeyInfo> describe_minisign_public_key(std::string_view text);

// The key id bytes as minisign prints them: little-endian, 16 uppercase
// hexadecimal digits.
std::string minisign_key_id_text(std::span<const std::uint8_t, 8> key_id);

// The signature text decoded (signature file, or one wrapped in Base64)
// without verifying it.
std::optional<MinisignSignature> decode_minisign_signature(std::string_view text);

// Tries the keys in order; the first whose key id matches and whose
// signature and global signature verify gives the decoded signature.
std::optional<MinisignSignature> verify_minisign_text_with_keys(std::span<const MinisignPublicKey> keys,
                                                                std::span<const std::uint8_t> data,
                                                                std::string_view signature_text);
bool verify_minisign_text(std::span<const MinisignPublicKey> keys, std::span<const std::uint8_t> data,
                          std::string_view signature_text);

// Verifies with one key, then requires exactly one "file:" field in the
// trusted comment, equal to `file_name` byte for byte.
FileSignatureOutcome verify_minisign_file_signature(const MinisignPublicKey& key, std::string_view file_name,
                                                    std::span<const std::uint8_t> data,
                                                    std::string_view signature_text);

// Iterates the "file:" fields of a trusted comment (fields are separated
// by TAB; a file field starts with exactly "file:").
class FileFieldCursor {
public:
  explicit FileFieldCursor(std::string_view trusted_comment) : rest_(trusted_comment) {}
  // The value of the next file field, or none once the fields are used up.
  std::optional<std::string_view> next_file_field();

private:
  std::string_view rest_;
  bool done_ = false;
};

// White space removed, Base64 decoded, UTF-8 required.
std::optional<std::string> decode_wrapped_minisign_text(std::string_view text);

// Standard alphabet, "=" padding required and canonical, no stray bits.
std::optional<std::vector<std::uint8_t>> decode_base64_strict(std::string_view text);

// Bytes of a text, for the span-taking calls.
inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace ridod::content_rules
