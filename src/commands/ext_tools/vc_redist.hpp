// The Visual C++ runtime's installer checked the way the tools' installers
// are: before it runs it must be exactly the pinned file (its size, its
// SHA-256 digest, the signer's thumbprint: the last two are settings of
// the build), reached through a path with no link in it. A refused file
// is deleted by the check; a path with a link is refused and left alone.
//
// The runtime step runs the installer it checked: `open_pinned_vc_redist`
// keeps the checked file open for that run, so the bytes that were checked
// are the bytes that run; `verify_vc_redist_file` checks a download and
// closes it again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "commands/ext_tools/authenticode.hpp"
#include "commands/ext_tools/install_registry.hpp"
#include "core/base/result.hpp"
#include "platform/fs.hpp"

namespace ridod::ext_tools {

inline constexpr std::uint64_t vc_redist_size = 18558944;

struct PinnedInstaller {
  std::uint64_t size = 0;
  std::string sha256;
  std::string thumbprint;
};
// The build's pins of the runtime installer.
PinnedInstaller vc_redist_pin();

// Why an installer was refused: a link on its path, or the check's own
// failure (a download failure, a size or digest mismatch, a signer that
// is not the pinned one or none).
enum class VcRedistRefusal : std::uint8_t { unsafe_path, download, hash_mismatch, bad_signature };
std::string_view vc_redist_refusal_word(VcRedistRefusal refusal);

Result<platform::File, VcRedistRefusal> open_pinned_vc_redist(const std::filesystem::path& installer,
                                                              const PinnedInstaller& pin, const SignerCheck& check);
// The path again once the file is the pinned one (the file is closed).
Result<std::filesystem::path, VcRedistRefusal> verify_vc_redist_file(const std::filesystem::path& installer,
                                                                    const PinnedInstaller& pin,
                                                                    const SignerCheck& check);

}  // namespace ridod::ext_tools
