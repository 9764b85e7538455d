// Who signed a Windows installer, answered without a Windows trust store.
//
// `read_authenticode_signer` reads a PE file's certificate table (the
// security data directory), takes the PKCS#7 SignedData it holds, checks
// that the SpcIndirectDataContent inside names the digest of this very
// image (the PE image hash, recomputed here over the file with the
// checksum field, the security directory entry and the certificate table
// left out), checks the signature over that content with the signer's own
// certificate, and answers the signer certificate's SHA-1 thumbprint as 40
// uppercase hexadecimal digits. Chains, expiry and revocation are not
// judged: there is no trust store to judge them against, and the caller
// compares the thumbprint with the one it pins, which decides.
//
// The failures are the statuses the Windows check gives for the same
// files: no certificate table (a file that is no PE at all included) is
// 0x800B0100, anything that does not verify is 0x80096010. The file is
// read from its start and left positioned at its start again.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "platform/fs.hpp"

namespace ridod::ext_tools {

inline constexpr std::int32_t trust_e_nosignature = static_cast<std::int32_t>(0x800B0100u);
inline constexpr std::int32_t trust_e_bad_digest = static_cast<std::int32_t>(0x80096010u);

// A status of the trust check, or one of the texts of a signer that could
// not be read.
struct SignerCheckError {
  std::optional<std::int32_t> status;
  std::string text;
  // The text, or "WinVerifyTrust: 0x" and the status as 8 uppercase digits.
  std::string display() const;
  static SignerCheckError of_status(std::int32_t status) { return {status, {}}; }
  static SignerCheckError of_text(std::string text) { return {std::nullopt, std::move(text)}; }
  friend bool operator==(const SignerCheckError&, const SignerCheckError&) = default;
};

// Bytes as uppercase hexadecimal, two digits per byte.
std::string hex_upper(std::span<const std::uint8_t> bytes);

// Where the parts of a PE image that the image hash leaves out lie.
struct PeSignatureLayout {
  std::uint64_t checksum_offset = 0;
  std::uint64_t security_entry_offset = 0;
  std::uint64_t table_offset = 0;  // 0: no certificate table
  std::uint64_t table_size = 0;
};
// Reads the layout from the first bytes of a file of `file_size` bytes;
// none when they are not a PE image (the header must lie within `head`).
std::optional<PeSignatureLayout> read_pe_signature_layout(std::span<const std::uint8_t> head,
                                                          std::uint64_t file_size);

// The signer's thumbprint, or the failure.
Result<std::string, SignerCheckError> read_authenticode_signer(platform::File& file);

// The seam the installer check goes through (tests give fixed answers).
using SignerCheck = std::function<Result<std::string, SignerCheckError>(platform::File& file)>;

}  // namespace ridod::ext_tools
