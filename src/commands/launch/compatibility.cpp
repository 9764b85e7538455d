/*
 * Checks a set of declared launch facts and sorts the findings into blockers, which forbid the
 * action, and warnings, which do not. The evaluation looks at the declaration as a whole first,
 * then at the installation, then at the items, and collects blockers in a map from kind to item
 * ids. The state is derived from what was collected. The writer turns the same declaration into
 * one fixed JSON text, built by hand from small append helpers, and the evaluation hashes that
 * text into its digest. Nothing is kept between calls, so equal declarations give equal results.
 */
#include "commands/launch/compatibility.hpp"

#include <algorithm>

#include "core/crypto/sha256.hpp"
#include "core/json/escape.hpp"

namespace ridod::launch {
namespace compatibility_detail {

// Accepts exactly 64 lowercase hex digits. Uppercase is refused, so digests that pass can be
// compared as plain strings.
bool is_hex_digest(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// True for the empty text as well, since all_of holds on an empty range.
bool is_blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

void text(std::string& out, std::string_view value) { json::append_quoted(out, value); }
void optional_text(std::string& out, const std::optional<std::string>& value) {
  if (value) {
    text(out, *value);
  } else {
    out += "null";
  }
}
// Writes the separating comma itself, so the first member of each object must pass first = true or
// the text would open with "{,".
void key(std::string& out, std::string_view name, bool first = false) {
  if (!first) out += ',';
  text(out, name);
  out += ':';
}
// std::set iterates in sorted order, so the order in which builds were inserted cannot change the
// text or the digest.
void text_set(std::string& out, const std::set<std::string>& values) {
  out += '[';
  bool first = true;
  for (const auto& v : values) {
    if (!first) out += ',';
    first = false;
    text(out, v);
  }
  out += ']';
}
// Kinds come out in the order of their enum values, not by name, so reordering BlockerKind would
// change the digest of a declaration with several blockers.
void blocker_set(std::string& out, const std::set<BlockerKind>& kinds) {
  out += '[';
  bool first = true;
  for (const auto kind : kinds) {
    if (!first) out += ',';
    first = false;
    text(out, blocker_name(kind));
  }
  out += ']';
}

}  // namespace compatibility_detail

std::string_view blocker_name(BlockerKind kind) {
  switch (kind) {
    case BlockerKind::invalid_artifact: return "invalid_artifact";
    case BlockerKind::unknown_install: return "unknown_install";
    case BlockerKind::known_incompatible: return "known_incompatible";
    case BlockerKind::external_change: return "external_change";
    case BlockerKind::base_mismatch: return "base_mismatch";
    case BlockerKind::vanilla_not_ready: return "vanilla_not_ready";
  }
  // Reached only for a value outside the enumerators; the switch has no default, which lets a
  // compiler warn about a kind left out.
  return "invalid_artifact";
}

using namespace compatibility_detail;

// Key names, their order and the spelling of the values all feed the digest. Changing one of them
// changes the digest of declarations whose facts stayed the same.
std::string write_compatibility_declaration(const CompatibilityDeclaration& d) {
  std::string out = "{";
  key(out, "intent", true);
  text(out, d.intent == LaunchIntent::install          ? "install"
            : d.intent == LaunchIntent::launch_managed ? "launch_managed"
                                                       : "launch_vanilla");
  key(out, "game_key");
  text(out, d.game_key);
  key(out, "declaration_sha256");
  text(out, d.declaration_sha256);
  key(out, "selected_channel_id");
  optional_text(out, d.selected_channel_id);
  key(out, "installation");
  if (!d.installation) {
    out += "null";
  } else {
    const auto& i = *d.installation;
    out += '{';
    key(out, "install_id", true);
    text(out, i.install_id);
    key(out, "version_id");
    text(out, i.version_id);
    key(out, "installed");
    if (!i.installed) {
      out += "null";
    } else {
      out += '{';
      key(out, "channel_id", true);
      text(out, i.installed->channel_id);
      key(out, "version");
      text(out, i.installed->version);
      key(out, "artifact_id");
      text(out, i.installed->artifact_id);
      key(out, "artifact_sha256");
      text(out, i.installed->artifact_sha256);
      out += '}';
    }
    key(out, "build_id");
    optional_text(out, i.build_id);
    key(out, "executable");
    // The kind member keeps the two forms of evidence apart. The variant has just these two
    // alternatives, so std::get in the else branch cannot throw unless the variant is valueless.
    if (const auto* stamp = std::get_if<FileStampEvidence>(&i.executable)) {
      out += "{\"kind\":\"fileMetadata\",\"sizeBytes\":" + std::to_string(stamp->size_bytes) +
             ",\"modifiedFiletime\":" + std::to_string(stamp->modified_filetime) + "}";
    } else {
      out += "{\"kind\":\"sha256\",\"digest\":";
      text(out, std::get<Sha256Evidence>(i.executable).digest);
      out += '}';
    }
    out += '}';
  }
  key(out, "build_check");
  text(out, d.build_check == BuildCheck::verify ? "verify" : "disabled");
  key(out, "preflight_sha256");
  text(out, d.preflight_sha256);
  key(out, "vantle_runtime");
  if (!d.vantle_runtime) {
    out += "null";
  } else {
    const auto& g = *d.vantle_runtime;
    out += '{';
    key(out, "binary_sha256", true);
    text(out, g.binary_sha256);
    key(out, "d3d12_core_missing");
    out += g.d3d12_core_missing ? "true" : "false";
    key(out, "dlss_files_missing");
    out += g.dlss_files_missing ? "true" : "false";
    key(out, "saved_upscaler");
    optional_text(out, g.saved_upscaler);
    key(out, "has_language_choice");
    out += g.has_language_choice ? "true" : "false";
    key(out, "pipeline_cache_dir");
    optional_text(out, g.pipeline_cache_dir);
    out += '}';
  }
  key(out, "blockers");
  blocker_set(out, d.blockers);
  key(out, "items");
  out += '{';
  bool first = true;
  for (const auto& [id, item] : d.items) {
    if (!first) out += ',';
    first = false;
    text(out, id);
    out += ":{";
    key(out, "version", true);
    text(out, item.version);
    key(out, "artifact_sha256");
    text(out, item.artifact_sha256);
    key(out, "evidence_sha256");
    text(out, item.evidence_sha256);
    key(out, "verified_builds");
    text_set(out, item.verified_builds);
    key(out, "incompatible_builds");
    text_set(out, item.incompatible_builds);
    key(out, "expected_exe_sha256");
    optional_text(out, item.expected_exe_sha256);
    key(out, "blockers");
    blocker_set(out, item.blockers);
    out += '}';
  }
  out += '}';
  // Written for every intent, although the evaluation reads it only for launch_vanilla.
  key(out, "vanilla_ready");
  out += d.vanilla_ready ? "true" : "false";
  out += '}';
  return out;
}

CompatibilityResult evaluate_compatibility_declaration(const CompatibilityDeclaration& d) {
  std::map<BlockerKind, std::set<std::string>> blockers;
  // Indexing creates the entry, so a blocker declared for the whole action is reported even with
  // no item ids.
  for (const auto kind : d.blockers) blockers[kind];
  // Without an id this only ensures that the kind is present. Ids go into a set, so an item hit
  // twice by the same kind is listed once.
  const auto add = [&](BlockerKind kind, const std::string* id = nullptr) {
    auto& ids = blockers[kind];
    if (id != nullptr) ids.insert(*id);
  };
  if (d.game_key.empty() || !is_hex_digest(d.declaration_sha256) || !is_hex_digest(d.preflight_sha256) ||
      (d.vantle_runtime && !is_hex_digest(d.vantle_runtime->binary_sha256))) {
    add(BlockerKind::invalid_artifact);
  }
  // Stays null unless both ids are filled and the executable evidence is usable. A file stamp is
  // enough here, but it cannot satisfy an item that expects an executable digest further down.
  const InstallBuildRef* known = nullptr;
  if (d.installation && !d.installation->install_id.empty() && !d.installation->version_id.empty()) {
    const auto* sha = std::get_if<Sha256Evidence>(&d.installation->executable);
    if (sha == nullptr || is_hex_digest(sha->digest)) known = &*d.installation;
  }
  std::optional<std::string> build_id;
  if (known == nullptr) {
    add(BlockerKind::unknown_install);
  } else {
    // A blank build id counts as absent, which leads to an unverified warning instead of a lookup
    // that could not match.
    if (known->build_id && !is_blank(*known->build_id)) build_id = known->build_id;
    // A malformed installed channel blocks but leaves the installation known, so the item checks
    // still run and add their own findings.
    if (const auto& installed = known->installed;
        installed && (installed->channel_id.empty() || installed->version.empty() || installed->artifact_id.empty() ||
                      !is_hex_digest(installed->artifact_sha256))) {
      add(BlockerKind::invalid_artifact);
    }
  }
  const bool needs_verify = d.build_check == BuildCheck::verify && d.intent != LaunchIntent::launch_vanilla;
  // An unknown installation, or one with no installed channel, also counts as a mismatch once a
  // channel is selected. unknown_install and base_mismatch can therefore appear together.
  if (d.intent == LaunchIntent::launch_managed && d.selected_channel_id &&
      (known == nullptr || !known->installed || known->installed->channel_id != *d.selected_channel_id)) {
    add(BlockerKind::base_mismatch);
  }
  std::vector<std::string> unverified;
  // A vanilla launch ignores the items entirely, including the blockers they carry.
  if (d.intent == LaunchIntent::launch_vanilla) {
    if (!d.vanilla_ready) add(BlockerKind::vanilla_not_ready);
  } else {
    for (const auto& [id, item] : d.items) {
      for (const auto kind : item.blockers) add(kind, &id);
      // A build listed as both verified and incompatible contradicts itself. This makes the item
      // malformed, but only when builds are being verified.
      bool shared_build = false;
      for (const auto& b : item.verified_builds) shared_build = shared_build || item.incompatible_builds.contains(b);
      const bool well_formed =
          !id.empty() && !item.version.empty() && is_hex_digest(item.artifact_sha256) &&
          is_hex_digest(item.evidence_sha256) &&
          (!needs_verify || (!shared_build && (!item.expected_exe_sha256 || is_hex_digest(*item.expected_exe_sha256))));
      if (!well_formed) {
        add(BlockerKind::invalid_artifact, &id);
        // A malformed item is already blocked, so its build lists are not consulted and it adds no
        // warning.
        continue;
      }
      if (known == nullptr || !needs_verify) continue;
      if (!build_id) {
        // An item that carries its own blockers is not also listed as unverified. A known
        // incompatible build, by contrast, is reported even for such an item.
        if (item.blockers.empty()) unverified.push_back(id);
      } else if (item.incompatible_builds.contains(*build_id)) {
        add(BlockerKind::known_incompatible, &id);
      } else if (item.blockers.empty()) {
        const auto* sha = std::get_if<Sha256Evidence>(&known->executable);
        // With an expected digest, a file stamp never matches. For build "7", verified builds
        // {"7"}, an expected digest and only a stamp, the item ends up unverified, not blocked.
        const bool exe_matches = !item.expected_exe_sha256 || (sha != nullptr && sha->digest == *item.expected_exe_sha256);
        if (!item.verified_builds.contains(*build_id) || !exe_matches) unverified.push_back(id);
      }
    }
  }
  CompatibilityResult result;
  if (!unverified.empty()) {
    // At most one unverified_build warning is made: with the item ids if there are any, otherwise
    // with an empty list when the build itself is unknown.
    result.warnings.push_back({"unverified_build", unverified});
  } else if (known != nullptr && needs_verify && !build_id) {
    result.warnings.push_back({"unverified_build", {}});
  }
  if (d.game_key == "gta6" && d.intent == LaunchIntent::launch_managed && d.vantle_runtime &&
      d.vantle_runtime->d3d12_core_missing) {
    result.warnings.push_back({"missing_d3d12_core", {}});
  }
  for (const auto& [kind, ids] : blockers) {
    result.blockers.push_back({std::string(blocker_name(kind)), std::vector<std::string>(ids.begin(), ids.end())});
  }
  result.state = !blockers.empty()          ? CompatibilityState::blocked
                 : !result.warnings.empty() ? CompatibilityState::warning
                                            : CompatibilityState::allowed;
  std::string hashed("ridod.block.compatibility.v1");
  // Building the string from the literal stops before its terminating NUL, so the separator has to
  // be appended explicitly.
  hashed.push_back('\0');
  hashed += write_compatibility_declaration(d);
  result.digest = crypto::sha256_hex(hashed);
  return result;
}

}  // namespace ridod::launch
