// The check a downloaded installer passes before it runs: its length and
// SHA-256 digest against the signed catalogue's package (or a caller's
// pinned values), then its Authenticode signer against the one allowed
// thumbprint, a setting of the build. Three tools' installers may carry no
// signature at all; for every other tool, and for pinned installers, an
// unsigned file is refused.
//
// The file is opened once and that open file is what comes back on
// success: the installer is later run from this very descriptor, so the
// bytes that were checked are the bytes that run. A refused file is
// deleted (when that deletion fails the caller learns the deletion's
// error instead); an unreadable file is left alone; a check stopped by
// the install's stop byte (looked at before every 64 KiB read and once
// after the digest) ends "paused" and leaves the file for a resume.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "commands/ext_tools/authenticode.hpp"
#include "commands/ext_tools/install_registry.hpp"
#include "content_rules/tools_manifest.hpp"
#include "core/base/result.hpp"
#include "core/transfer/control.hpp"
#include "platform/fs.hpp"

namespace ridod::ext_tools {

// The tools whose installers may come unsigned.
bool may_install_unsigned(std::string_view tool_id);

// Who may sign: the thumbprint allowed, and the check that reads a file's
// signer.
struct InstallerSigner {
  std::string allowed_thumbprint;
  SignerCheck check;
};

Result<platform::File, ToolInstallError> verify_installer_file(const std::filesystem::path& path,
                                                               const content_rules::PackageInfo& package,
                                                               std::string_view tool_id,
                                                               const transfer::DownloadControl& stop,
                                                               const InstallerSigner& signer);

// The same for an installer fixed by its caller; no stop, no unsigned
// exception, "publisher not allowed" for another signer.
Result<platform::File, ToolInstallError> verify_pinned_installer_file(const std::filesystem::path& path,
                                                                      std::uint64_t size, std::string_view sha256,
                                                                      std::string_view thumbprint,
                                                                      const SignerCheck& check);

}  // namespace ridod::ext_tools
