// Key pairs and minisign signatures made inside the tests, so that every
// signed fixture is signed by a key the test owns.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "content_rules/minisign.hpp"

namespace ridod::content_rules::testing {

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

class TestSigner {
public:
  TestSigner();

  // "untrusted comment: ...\n<key line>\n"
  std::string public_key_file() const;
  std::string bare_key_line() const;
  MinisignKeyInfo info() const;
  const std::array<std::uint8_t, 8>& key_id() const { return key_id_; }

  // A four-line signature file; `prehashed` false makes the legacy form.
  std::string sign(std::span<const std::uint8_t> data, std::string_view trusted_comment, bool prehashed = true) const;
  std::string sign(std::string_view data, std::string_view trusted_comment, bool prehashed = true) const {
    return sign(as_bytes(data), trusted_comment, prehashed);
  }
  // A signature whose trusted comment names `file_name` after a timestamp.
  std::string sign_file(std::string_view data, std::string_view file_name) const {
    return sign(data, "timestamp:1760000000\tfile:" + std::string(file_name));
  }

private:
  std::array<std::uint8_t, 32> public_key_{};
  std::array<std::uint8_t, 64> secret_key_{};
  std::array<std::uint8_t, 8> key_id_{};
};

// Runs a shell command; gives its exit code and what it printed.
struct CommandRun {
  int code = -1;
  std::string output;
};
CommandRun run_command(const std::string& command);
std::string shell_quote(std::string_view text);

}  // namespace ridod::content_rules::testing
