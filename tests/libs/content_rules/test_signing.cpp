/*
 * Builds minisign key files and signature files with libsodium from a key pair made at run time,
 * and runs shell commands for the tests. A signer draws its keys and key id once, in the
 * constructor; its const methods read those same members, so the key file and the signatures of
 * one signer carry the same key id. Binary parts are packed into byte vectors and leave through
 * base64_encode, because both file forms are lines of text.
 */
#include "test_signing.hpp"

#include <sodium.h>

#include <cstdio>
#include <stdexcept>

namespace ridod::content_rules::testing {

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Writing the bound as i + 3 keeps inputs under three bytes from wrapping the unsigned size, and
  // leaves i on the first byte not yet encoded. "Man" gives "TWFu".
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  // One byte left over fills two characters, so "M" gives "TQ=="; an empty input takes neither
  // branch.
  if (bytes.size() - i == 1) {
    const std::uint32_t n = bytes[i] << 16;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += "==";
  } else if (bytes.size() - i == 2) {
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += "=";
  }
  return out;
}

std::string base64_encode(std::string_view bytes) { return base64_encode(as_bytes(bytes)); }

TestSigner::TestSigner() {
  // libsodium returns 1 when it is already started, so only a negative result is a failure and
  // several signers can live in one process.
  if (sodium_init() < 0) throw std::runtime_error("libsodium did not start");
  crypto_sign_keypair(public_key_.data(), secret_key_.data());
  randombytes_buf(key_id_.data(), key_id_.size());
}

std::string TestSigner::bare_key_line() const {
  std::vector<std::uint8_t> bytes = {'E', 'd'};
  bytes.insert(bytes.end(), key_id_.begin(), key_id_.end());
  bytes.insert(bytes.end(), public_key_.begin(), public_key_.end());
  return base64_encode(bytes);
}

std::string TestSigner::public_key_file() const {
  return "untrusted comment: minisign public key " + minisign_key_id_text(key_id_) + "\n" + bare_key_line() + "\n";
}

MinisignKeyInfo TestSigner::info() const {
  auto described = describe_minisign_public_key(public_key_file());
  if (!described) throw std::runtime_error("test key does not describe");
  return *described;
}

std::string TestSigner::sign(std::span<const std::uint8_t> data, std::string_view trusted_comment,
                             bool prehashed) const {
  std::array<std::uint8_t, 64> signature{};
  if (prehashed) {
    std::array<std::uint8_t, 64> digest{};
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    crypto_sign_detached(signature.data(), nullptr, digest.data(), digest.size(), secret_key_.data());
  } else {
    crypto_sign_detached(signature.data(), nullptr, data.data(), data.size(), secret_key_.data());
  }
  // The second letter tells a verifier whether the signature covers the BLAKE2b digest or the data
  // itself, so it must follow the branch taken above.
  std::vector<std::uint8_t> line2 = {'E', static_cast<std::uint8_t>(prehashed ? 'D' : 'd')};
  line2.insert(line2.end(), key_id_.begin(), key_id_.end());
  line2.insert(line2.end(), signature.begin(), signature.end());
  // The global signature covers the 64 raw signature bytes and then the comment text, without its
  // label or newline.
  std::vector<std::uint8_t> global_input(signature.begin(), signature.end());
  global_input.insert(global_input.end(), trusted_comment.begin(), trusted_comment.end());
  std::array<std::uint8_t, 64> global{};
  crypto_sign_detached(global.data(), nullptr, global_input.data(), global_input.size(), secret_key_.data());
  return "untrusted comment: signature from test key\n" + base64_encode(line2) + "\ntrusted comment: " +
         std::string(trusted_comment) + "\n" + base64_encode(global) + "\n";
}

CommandRun run_command(const std::string& command) {
  CommandRun run;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
  const int status = ::pclose(pipe);
  // A command ended by a signal has no exit code and gives -1, as does a pipe that could not be
  // opened.
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    // A single quote cannot stand inside single quotes, so the quoting is closed, an escaped quote
    // added and the quoting opened again.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace ridod::content_rules::testing
