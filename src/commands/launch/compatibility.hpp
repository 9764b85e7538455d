// The compatibility declaration of a managed start or a managed mod
// operation: what the program is about to do and what it knows of the
// installation, the runtime and the items involved. Its evaluation is a
// pure function: malformed facts become blockers (invalid_artifact,
// unknown_install), never failures; the state is blocked when any blocker
// remains, warning when a warning does, else allowed. The digest is the
// SHA-256 of "ridod.block.compatibility.v1", one NUL and the declaration's
// compact JSON with its members in declaration order (absent members as
// null, sets as arrays in their order, items by id in byte order), so it
// names exactly the declared facts, whatever the evaluation finds.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "games/managed_plan_entries.hpp"

namespace ridod::launch {

using payload::BlockerKind;

enum class LaunchIntent : std::uint8_t { install, launch_managed, launch_vanilla };
enum class BuildCheck : std::uint8_t { verify, disabled };
enum class WarningKind : std::uint8_t { unverified_build, missing_d3d12_core };
enum class CompatibilityState : std::uint8_t { allowed, warning, blocked };

struct FileStampEvidence {
  std::uint64_t size_bytes = 0;
  std::uint64_t modified_filetime = 0;
};
struct Sha256Evidence {
  std::string digest;
};
using LaunchEvidence = std::variant<FileStampEvidence, Sha256Evidence>;

struct RuntimeChannelRef {
  std::string channel_id;
  std::string version;
  std::string artifact_id;
  std::string artifact_sha256;
};

struct InstallBuildRef {
  std::string install_id;
  std::string version_id;
  std::optional<RuntimeChannelRef> installed;
  std::optional<std::string> build_id;
  LaunchEvidence executable;
};

struct GraphicsFacts {
  std::string binary_sha256;
  bool d3d12_core_missing = false;
  bool dlss_files_missing = false;
  std::optional<std::string> saved_upscaler;
  bool has_language_choice = false;
  std::optional<std::string> pipeline_cache_dir;
};

struct RuntimeVersionEvidence {
  std::string version;
  std::string artifact_sha256;
  std::string evidence_sha256;
  std::set<std::string> verified_builds;
  std::set<std::string> incompatible_builds;
  std::optional<std::string> expected_exe_sha256;
  std::set<BlockerKind> blockers;
};

struct CompatibilityDeclaration {
  LaunchIntent intent = LaunchIntent::launch_managed;
  std::string game_key;
  std::string declaration_sha256;
  std::optional<std::string> selected_channel_id;
  std::optional<InstallBuildRef> installation;
  BuildCheck build_check = BuildCheck::disabled;
  std::string preflight_sha256;
  std::optional<GraphicsFacts> vantle_runtime;
  std::set<BlockerKind> blockers;
  std::map<std::string, RuntimeVersionEvidence> items;
  bool vanilla_ready = false;
};

struct KindItems {
  std::string kind;
  std::vector<std::string> item_ids;
  friend bool operator==(const KindItems&, const KindItems&) = default;
};

struct CompatibilityResult {
  std::vector<KindItems> warnings;
  std::vector<KindItems> blockers;
  CompatibilityState state = CompatibilityState::allowed;
  std::string digest;
};

CompatibilityResult evaluate_compatibility_declaration(const CompatibilityDeclaration& declaration);

// The text a blocker kind is written as ("invalid_artifact", ...).
std::string_view blocker_name(BlockerKind kind);
// The compact JSON text the digest is taken over.
std::string write_compatibility_declaration(const CompatibilityDeclaration& declaration);

}  // namespace ridod::launch
