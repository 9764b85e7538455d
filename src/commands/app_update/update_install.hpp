// Putting a published build of the program in place of the running copy.
//
// Whether an offered version is newer than the running one is read by
// semantic-version precedence; a build is installed only after its
// minisign signature verified. Where the copy may be replaced at all is a
// question of who owns it: a copy whose file and folder belong to the
// user who runs it is replaced; a copy of the system (a package's, or any
// copy the superuser runs) is never touched, and the caller says that
// updates come through the system's package manager.
//
// What this unit promises:
// - Nothing of a downloaded build reaches the program's folder, and
//   nothing of it runs, before its signature verified with one of the
//   keys handed in; a cut, altered or unsigned download is refused and
//   the program is left as it was.
// - The replacement is one rename: the verified bytes go to a flushed
//   sibling in the program's folder, given the mode of the program it
//   replaces (without set-id bits) and runnable by its owner, and are
//   moved over the program with the folder flushed after the move. A cut
//   at any point leaves the old program or the new one (and at most the
//   sibling, which the next install replaces).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "content_rules/minisign.hpp"
#include "core/base/result.hpp"
#include "platform/program_location.hpp"

namespace ridod::app_update {

inline constexpr std::string_view version_invalid_text = "更新版本号无效";
inline constexpr std::string_view build_signature_refused_text = "更新包签名校验失败，未安装";
inline constexpr std::string_view system_copy_text = "此副本安装在系统位置，更新请通过系统的软件包管理器进行";
inline constexpr std::uint64_t build_size_cap = 1ull << 30;

enum class InstallPlace : std::uint8_t { user_owned, system };
// The chain of the program's file and the folders above it, file first.
InstallPlace install_place_of(const std::vector<platform::LocationWriter>& chain, bool superuser);

enum class UpdateOffer : std::uint8_t { newer, same, older };
Result<UpdateOffer, std::string> judge_offered_version(std::string_view running, std::string_view offered);

// The sibling the verified bytes are written to first.
std::filesystem::path staged_build_path(const std::filesystem::path& program);

// Verifies the downloaded build and renames it over the program.
Result<void, std::string> install_verified_build(const std::filesystem::path& program,
                                                 const std::filesystem::path& downloaded,
                                                 std::string_view signature_text,
                                                 std::span<const content_rules::MinisignPublicKey> keys);

}  // namespace ridod::app_update
