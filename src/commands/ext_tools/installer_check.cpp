#include "commands/ext_tools/installer_check.hpp"

#include <array>
#include <vector>

#include "core/crypto/sha256.hpp"
#include "platform/bounded_run.hpp"

namespace ridod::ext_tools {
namespace {

constexpr std::size_t digest_piece = 65536;

ToolInstallError download_error(std::string text) { return ToolInstallError::of(InstallErrorKind::download, std::move(text)); }

enum class StopRule : std::uint8_t { honoured, none };
enum class UnsignedRule : std::uint8_t { allowed, refused };

// Closes and deletes a refused file; its deletion error wins.
ToolInstallError refuse(platform::File file, const std::filesystem::path& path, ToolInstallError refusal) {
  (void)file.close();
  if (auto removed = platform::remove_file(path); !removed) return download_error(removed.error().display());
  return refusal;
}

struct Expected {
  std::uint64_t size = 0;
  std::string_view sha256;
  std::string_view thumbprint;
  std::string_view other_signer_text;
};

Result<platform::File, ToolInstallError> check_file(const std::filesystem::path& path, const Expected& expected,
                                                    const transfer::DownloadControl* stop, UnsignedRule unsigned_rule,
                                                    const SignerCheck& check) {
  auto stopped = [stop] { return stop != nullptr && stop->load() != 0; };
  auto opened = platform::File::open(path, {.mode = platform::OpenMode::read, .no_follow = true});
  if (!opened) return fail(download_error(opened.error().display()));
  auto status = opened->metadata();
  if (!status) return fail(download_error(status.error().display()));
  if (status->size != expected.size) {
    if (stopped()) return fail(ToolInstallError::of(InstallErrorKind::paused));
    return fail(refuse(std::move(*opened), path, ToolInstallError::of(InstallErrorKind::hash_mismatch)));
  }
  // The bytes checked below are a sealed copy that only this process holds,
  // and the copy is what runs: a write into the file after the check
  // changes nothing that starts. One byte past the size shows a file that
  // grew since.
  auto copy = platform::seal_program_copy(*opened, expected.size + 1);
  if (!copy) return fail(download_error(copy.error().display()));
  platform::File file = std::move(*copy);
  if (auto copied = file.metadata(); !copied || copied->size != expected.size) {
    if (!copied) return fail(download_error(copied.error().display()));
    return fail(refuse(std::move(*opened), path, ToolInstallError::of(InstallErrorKind::hash_mismatch)));
  }
  crypto::Sha256 hash;
  std::vector<std::byte> buffer(digest_piece);
  while (true) {
    if (stopped()) return fail(ToolInstallError::of(InstallErrorKind::paused));
    auto n = file.read(buffer);
    if (!n) return fail(download_error(n.error().display()));
    if (*n == 0) break;
    hash.update(std::span(reinterpret_cast<const std::uint8_t*>(buffer.data()), *n));
  }
  if (auto rewound = file.seek(0); !rewound) return fail(download_error(rewound.error().display()));
  const std::string digest = hash.finish_hex();
  if (stopped()) return fail(ToolInstallError::of(InstallErrorKind::paused));
  if (!equals_ignoring_ascii_case(digest, expected.sha256))
    return fail(refuse(std::move(file), path, ToolInstallError::of(InstallErrorKind::hash_mismatch)));

  auto signer = check ? check(file) : Result<std::string, SignerCheckError>(fail(SignerCheckError::of_text("missing trust provider")));
  if (auto rewound = file.seek(0); !rewound) return fail(download_error(rewound.error().display()));
  if (!signer) {
    if (unsigned_rule == UnsignedRule::allowed && signer.error().status == trust_e_nosignature) return file;
    return fail(refuse(std::move(file), path,
                       ToolInstallError::of(InstallErrorKind::bad_signature, signer.error().display())));
  }
  if (signer->size() == 40 && expected.thumbprint.size() == 40 && equals_ignoring_ascii_case(*signer, expected.thumbprint))
    return file;
  return fail(refuse(std::move(file), path,
                     ToolInstallError::of(InstallErrorKind::bad_signature, std::string(expected.other_signer_text))));
}

}  // namespace

bool may_install_unsigned(std::string_view tool_id) {
  return tool_id == "trellan-launcher" || tool_id == "trellan-saves" || tool_id == "trellan-doctor";
}

Result<platform::File, ToolInstallError> verify_installer_file(const std::filesystem::path& path,
                                                               const content_rules::PackageInfo& package,
                                                               std::string_view tool_id,
                                                               const transfer::DownloadControl& stop,
                                                               const InstallerSigner& signer) {
  return check_file(path, {package.size, package.sha256, signer.allowed_thumbprint, "signer not allowed"}, &stop,
                    may_install_unsigned(tool_id) ? UnsignedRule::allowed : UnsignedRule::refused, signer.check);
}

Result<platform::File, ToolInstallError> verify_pinned_installer_file(const std::filesystem::path& path,
                                                                      std::uint64_t size, std::string_view sha256,
                                                                      std::string_view thumbprint,
                                                                      const SignerCheck& check) {
  return check_file(path, {size, sha256, thumbprint, "publisher not allowed"}, nullptr, UnsignedRule::refused, check);
}

}  // namespace ridod::ext_tools
