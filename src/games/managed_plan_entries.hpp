// Plan entries of the managed mods feature (one per blocker or warning of a
// compatibility declaration, as a block page sees them) and the loop that
// keeps each artifact of a managed operation aside before the operation
// changes a game folder.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/json/json.hpp"

namespace ridod::payload {

enum class BlockerKind {
  invalid_artifact,
  unknown_install,
  known_incompatible,
  external_change,
  base_mismatch,
  vanilla_not_ready,
};
const json::EnumTable<BlockerKind>& json_enum(json::Tag<BlockerKind>);

// {kind, itemIds}: `item_ids` ascending by bytes, each text once.
struct PlanEntry {
  std::string kind;
  std::vector<std::string> item_ids;
  friend bool operator==(const PlanEntry&, const PlanEntry&) = default;
};
const json::RecordForm<PlanEntry>& json_record(json::Tag<PlanEntry>);

struct BlockerSource {
  BlockerKind kind = BlockerKind::invalid_artifact;
  std::vector<std::string> item_ids;
};
struct WarningSource {
  bool missing_d3d12_core = false;  // clear: "unverified_build"
  std::vector<std::string> item_ids;
};

PlanEntry make_blocker_entry(BlockerKind kind, std::vector<std::string> item_ids);
PlanEntry make_warning_entry(bool missing_d3d12_core, std::vector<std::string> item_ids);
std::vector<PlanEntry> make_blocker_entries(std::vector<BlockerSource> sources);
std::vector<PlanEntry> make_warning_entries(std::vector<WarningSource> sources);

// Keeps each artifact aside, in order, with the signed library's proof text
// (empty when the operation's library has no proof). `write_proof` is set
// only for a signed library with a proof; its failure ends the loop. The
// first retain outcome other than success ends the loop and is returned;
// later artifacts are not visited. None: every artifact was stored.
template <class Artifact, class Outcome>
std::optional<Outcome> retain_operation_artifacts(
    const std::function<Result<std::string, Outcome>()>& write_proof, std::span<const Artifact> artifacts,
    const std::function<std::optional<Outcome>(const Artifact&, std::string_view proof)>& retain) {
  std::string proof;
  if (write_proof) {
    auto written = write_proof();
    if (!written) return std::move(written).error();
    proof = std::move(*written);
  }
  for (const Artifact& artifact : artifacts) {
    if (auto outcome = retain(artifact, proof)) return outcome;
  }
  return std::nullopt;
}

}  // namespace ridod::payload
