/*
 * Reads minisign public keys and signatures and verifies data against them. Both come as the usual
 * text file or as that file wrapped once more in base64, and a key also as its bare line; each
 * form is reduced to a struct of fixed-size byte arrays. Verification then works on the structs:
 * key id, algorithm, the signature over the data's hash, and last the global signature that covers
 * the trusted comment. Only after that does verify_minisign_file_signature read a file name out of
 * the trusted comment.
 */
#include "content_rules/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdio>

#include "content_rules/text_basics.hpp"
#include "core/crypto/sha256.hpp"
#include "core/text/unicode.hpp"

namespace ridod::content_rules {
namespace {

constexpr std::string_view comment_prefix = "untrusted comment:";
constexpr std::string_view trusted_prefix = "trusted comment: ";

bool sodium_ready() {
  // sodium_init returns 0 the first time, 1 when already done and -1 on failure. The static runs
  // it once, and a failure is remembered for the rest of the process.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

bool starts_with_comment_prefix(std::string_view text) {
  return text.size() > 17 && text.substr(0, 18) == comment_prefix;
}

// Splits at "\n", dropping a "\r" right before it.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t newline = text.find('\n', start);
    std::string_view line =
        text.substr(start, newline == std::string_view::npos ? std::string_view::npos : newline - start);
    // A "\r" is dropped only where a "\n" follows. The result has at least one line, and the lines
    // are views into `text`, which must outlive them.
    if (newline != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (newline == std::string_view::npos) return lines;
    start = newline + 1;
  }
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::optional<MinisignPublicKey> key_from_line(std::string_view line, bool exact_ed) {
  const auto bytes = decode_base64_strict(line);
  // The 42 bytes are 2 of algorithm, 8 of key id and 32 of key. The second letter must be "d" when
  // `exact_ed` is set; otherwise "D" is taken too.
  if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E') return std::nullopt;
  const std::uint8_t second = (*bytes)[1];
  if (second != 'd' && (exact_ed || second != 'D')) return std::nullopt;
  MinisignPublicKey key;
  std::copy_n(bytes->begin(), 2, key.algorithm.begin());
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.key.begin());
  return key;
}

// A key file: line 1 the comment, line 2 the key line.
std::optional<MinisignPublicKey> key_from_file(std::string_view text) {
  const auto lines = split_lines(text);
  if (lines.size() < 2) return std::nullopt;
  auto key = key_from_line(lines[1], false);
  if (key) key->untrusted_comment = std::string(lines[0].substr(comment_prefix.size()));
  return key;
}

std::optional<MinisignSignature> signature_from_file(std::string_view text) {
  const auto lines = split_lines(text);
  if (lines.size() < 4) return std::nullopt;
  MinisignSignature sig;
  sig.untrusted_comment = std::string(lines[0]);
  const auto body = decode_base64_strict(lines[1]);
  // The 74 bytes are 2 of algorithm, 8 of key id and 64 of signature. Both "Ed" and "ED" decode,
  // but verify_with_key goes on only with "ED".
  if (!body || body->size() != 74 || (*body)[0] != 'E') return std::nullopt;
  if ((*body)[1] != 'd' && (*body)[1] != 'D') return std::nullopt;
  std::copy_n(body->begin(), 2, sig.algorithm.begin());
  std::copy_n(body->begin() + 2, 8, sig.key_id.begin());
  std::copy_n(body->begin() + 10, 64, sig.signature.begin());
  if (!lines[2].starts_with(trusted_prefix)) return std::nullopt;
  sig.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
  const auto global = decode_base64_strict(lines[3]);
  if (!global || global->size() != 64) return std::nullopt;
  std::copy(global->begin(), global->end(), sig.global_signature.begin());
  return sig;
}

bool verify_with_key(const MinisignPublicKey& key, const MinisignSignature& sig, std::span<const std::uint8_t> data) {
  if (sig.key_id != key.key_id) return false;
  if (sig.algorithm[0] != 'E' || sig.algorithm[1] != 'D') return false;
  if (!sodium_ready()) return false;
  // "ED" signs the 64-byte BLAKE2b hash of the data, not the data itself, so the hash is what the
  // check below receives.
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  if (crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0) != 0) return false;
  if (crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(), key.key.data()) != 0) {
    return false;
  }
  // The global signature covers the first signature followed by the trusted comment. This ties the
  // comment to this signature, so callers may rely on the comment's text only when this check has
  // passed too.
  std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  return crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(), key.key.data()) == 0;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> decode_base64_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    // The length is a multiple of four, so the last group is always full. Empty text has no group
    // and gives an empty result, not none.
    const bool last = i + 4 == text.size();
    int values[4];
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + static_cast<std::size_t>(k)];
      if (c == '=') {
        // Padding only at the end of the last group, one or two of them.
        if (!last || k < 2) return std::nullopt;
        values[k] = 0;
        ++padding;
      } else {
        if (padding > 0) return std::nullopt;
        values[k] = base64_value(c);
        if (values[k] < 0) return std::nullopt;
      }
    }
    const std::uint32_t group = (static_cast<std::uint32_t>(values[0]) << 18) |
                                (static_cast<std::uint32_t>(values[1]) << 12) |
                                (static_cast<std::uint32_t>(values[2]) << 6) | static_cast<std::uint32_t>(values[3]);
    // Bits that padding throws away must be zero, so that one byte string has one spelling. "TWE="
    // ends in E = 4, whose low two bits are 0, and gives "Ma"; "TWF=" ends in F = 5, leaves a 1
    // and is refused.
    if (padding == 2 && (values[1] & 0x0F) != 0) return std::nullopt;
    if (padding == 1 && (values[2] & 0x03) != 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    if (padding < 2) out.push_back(static_cast<std::uint8_t>(group >> 8));
    if (padding < 1) out.push_back(static_cast<std::uint8_t>(group));
  }
  return out;
}

std::optional<std::string> decode_wrapped_minisign_text(std::string_view text) {
  std::string joined;
  joined.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    // next_char moves `i` past one whole character, which is why the loop has no step of its own.
    // White space is dropped everywhere, so base64 broken over several lines still decodes.
    if (!is_white_space(next_char(text, i))) joined.append(text.substr(start, i - start));
  }
  const auto bytes = decode_base64_strict(joined);
  if (!bytes) return std::nullopt;
  std::string decoded(bytes->begin(), bytes->end());
  if (!ridod::text::is_valid_utf8(decoded)) return std::nullopt;
  return decoded;
}

std::optional<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  if (starts_with_comment_prefix(trimmed)) return key_from_file(trimmed);
  // The bare line is tried before unwrapping because it is valid base64 itself. Text that doesn't
  // decode to a key of the right size and letters falls through to the wrapped form.
  if (auto key = key_from_line(trimmed, false)) return key;
  const auto unwrapped = decode_wrapped_minisign_text(trimmed);
  if (!unwrapped) return std::nullopt;
  const std::string_view inner = trim_white_space(*unwrapped);
  if (!starts_with_comment_prefix(inner)) return std::nullopt;
  return key_from_file(inner);
}

std::string minisign_key_id_text(std::span<const std::uint8_t, 8> key_id) {
  std::string out;
  char buffer[3];
  // The bytes are printed last to first, as minisign shows a little-endian id: 01 02 03 04 05 06
  // 07 08 becomes "0807060504030201". The buffer holds two digits and the closing zero.
  for (std::size_t i = 8; i-- > 0;) {
    std::snprintf(buffer, sizeof buffer, "%02X", key_id[i]);
    out += buffer;
  }
  return out;
}

std::optional<MinisignKeyInfo> describe_minisign_public_key(std::string_view text) {
  auto key = parse_minisign_public_key(text);
  if (!key) return std::nullopt;
  const std::string_view trimmed = trim_white_space(text);
  std::string key_line;
  if (starts_with_comment_prefix(trimmed)) {
    key_line = std::string(split_lines(trimmed)[1]);
  } else if (key_from_line(trimmed, true)) {
    key_line = std::string(trimmed);
  } else {
    const auto unwrapped = decode_wrapped_minisign_text(trimmed);
    if (!unwrapped) return std::nullopt;
    const auto lines = split_lines(trim_white_space(*unwrapped));
    if (lines.size() < 2) return std::nullopt;
    key_line = std::string(lines[1]);
  }
  if (key_line.empty()) return std::nullopt;
  // Stricter than the parser: a key whose second letter is "D" parses but gets no description.
  const auto exact = key_from_line(trim_white_space(key_line), true);
  if (!exact) return std::nullopt;
  MinisignKeyInfo info;
  info.key_id = minisign_key_id_text(exact->key_id);
  // The hash covers the 32 key bytes alone, so comment, key id and wrapping don't change the
  // fingerprint.
  info.fingerprint = "sha256:" + crypto::sha256_hex(std::span<const std::uint8_t>(exact->key));
  info.key = std::move(*key);
  return info;
}

std::optional<MinisignSignature> decode_minisign_signature(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  if (starts_with_comment_prefix(trimmed)) return signature_from_file(trimmed);
  const auto unwrapped = decode_wrapped_minisign_text(trimmed);
  if (!unwrapped) return std::nullopt;
  return signature_from_file(trim_white_space(*unwrapped));
}

std::optional<MinisignSignature> verify_minisign_text_with_keys(std::span<const MinisignPublicKey> keys,
                                                                std::span<const std::uint8_t> data,
                                                                std::string_view signature_text) {
  auto sig = decode_minisign_signature(signature_text);
  if (!sig) return std::nullopt;
  // Keys with another id are passed over cheaply inside verify_with_key. An empty key list gives
  // none, just as a bad signature does.
  for (const MinisignPublicKey& key : keys) {
    if (verify_with_key(key, *sig, data)) return sig;
  }
  return std::nullopt;
}

bool verify_minisign_text(std::span<const MinisignPublicKey> keys, std::span<const std::uint8_t> data,
                          std::string_view signature_text) {
  return verify_minisign_text_with_keys(keys, data, signature_text).has_value();
}

std::optional<std::string_view> FileFieldCursor::next_file_field() {
  while (!done_) {
    const std::size_t tab = rest_.find('\t');
    const std::string_view field = rest_.substr(0, tab);
    if (tab == std::string_view::npos) {
      done_ = true;
    } else {
      rest_ = rest_.substr(tab + 1);
    }
    // Other fields are skipped: "timestamp:1\tfile:a.zip\thashed" yields "a.zip", then none. A
    // bare "file:" yields an empty name, which isn't the same as none.
    if (field.starts_with("file:")) return field.substr(5);
  }
  return std::nullopt;
}

FileSignatureOutcome verify_minisign_file_signature(const MinisignPublicKey& key, std::string_view file_name,
                                                    std::span<const std::uint8_t> data,
                                                    std::string_view signature_text) {
  const auto sig = verify_minisign_text_with_keys(std::span<const MinisignPublicKey>(&key, 1), data, signature_text);
  if (!sig) return FileSignatureOutcome::invalid;
  FileFieldCursor cursor(sig->trusted_comment);
  const auto first = cursor.next_file_field();
  if (!first || *first != file_name) return FileSignatureOutcome::file_name_mismatch;
  // Exactly one "file:" field is accepted. A second one is a mismatch even when it repeats the
  // right name.
  if (cursor.next_file_field()) return FileSignatureOutcome::file_name_mismatch;
  return FileSignatureOutcome::valid;
}

}  // namespace ridod::content_rules
