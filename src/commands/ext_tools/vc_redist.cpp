/*
 * Checks a runtime installer against a pinned size, digest and signer, and reports a refusal as
 * one of four reasons. The path test comes first, then the shared installer check, whose wider set
 * of error kinds is folded into those reasons. One entry point hands back the checked file still
 * open; the other is built on it and returns the path.
 */
#include "commands/ext_tools/vc_redist.hpp"

#include <utility>

#include "commands/ext_tools/installer_check.hpp"
#include "core/fs/path_safety.hpp"

#ifndef RIDOD_VC_REDIST_SHA256
#define RIDOD_VC_REDIST_SHA256 ""
#endif
#ifndef RIDOD_VC_REDIST_THUMBPRINT
#define RIDOD_VC_REDIST_THUMBPRINT ""
#endif

namespace ridod::ext_tools {

PinnedInstaller vc_redist_pin() { return PinnedInstaller{vc_redist_size, RIDOD_VC_REDIST_SHA256, RIDOD_VC_REDIST_THUMBPRINT}; }

std::string_view vc_redist_refusal_word(VcRedistRefusal refusal) {
  switch (refusal) {
    case VcRedistRefusal::unsafe_path: return "unsafePath";
    case VcRedistRefusal::download: return "download";
    case VcRedistRefusal::hash_mismatch: return "hashMismatch";
    case VcRedistRefusal::bad_signature: return "badSignature";
  }
  return "download";
}

Result<platform::File, VcRedistRefusal> open_pinned_vc_redist(const std::filesystem::path& installer,
                                                              const PinnedInstaller& pin, const SignerCheck& check) {
  // This must come before the file check: that check deletes a file it refuses, and it must not do
  // so through a link.
  if (auto refused = fs::refuse_link_or_reparse_path(installer); !refused) return fail(VcRedistRefusal::unsafe_path);
  auto file = verify_pinned_installer_file(installer, pin.size, pin.sha256, pin.thumbprint, check);
  if (!file) {
    switch (file.error().kind) {
      case InstallErrorKind::hash_mismatch: return fail(VcRedistRefusal::hash_mismatch);
      case InstallErrorKind::bad_signature: return fail(VcRedistRefusal::bad_signature);
      // Any other error kind counts as a download failure, so callers only ever handle the four
      // reasons.
      default: return fail(VcRedistRefusal::download);
    }
  }
  // The open file moves to the caller, who then owns it.
  return std::move(*file);
}

Result<std::filesystem::path, VcRedistRefusal> verify_vc_redist_file(const std::filesystem::path& installer,
                                                                    const PinnedInstaller& pin,
                                                                    const SignerCheck& check) {
  auto file = RIDOD_TRY(open_pinned_vc_redist(installer, pin, check));
  (void)file.close();
  return installer;
}

}  // namespace ridod::ext_tools
