/*
 * Judges a description that has already been read: ranges, unique ids, and references between its
 * parts. parse_and_validate_game_description reads the bytes and hands the result to
 * validate_game_description, which goes through the parts in a fixed order and returns the path of
 * the first failing field. Tools and artifacts come before versions because launches, save
 * libraries and configurations refer to them, and the default version is looked up once the
 * version ids are known. The smaller checks return a path, or nothing on success, so callers pass
 * a failure straight on; a few answer yes or no and the caller supplies the path.
 */
#include "content_rules/game_description/description_validation.hpp"

#include <algorithm>
#include <set>

#include "content_rules/game_description/configuration/config_model.hpp"
#include "content_rules/game_description/description_reader.hpp"
#include "content_rules/game_description/description_rules.hpp"
#include "content_rules/game_description/value_domain.hpp"
#include "content_rules/identifier_rules.hpp"
#include "content_rules/text_basics.hpp"
#include "core/text/unicode.hpp"

namespace ridod::content_rules {
namespace {

using json::max_safe_integer;

bool is_positive_safe(std::uint64_t n) { return n >= 1 && n <= max_safe_integer; }

// Backslashes are refused here rather than read as "/", which is stricter than is_marker_path.
bool is_header_image_path(std::string_view text) {
  return text.find_first_of("%\\") == std::string_view::npos && is_portable_relative_path(text);
}

// Refusing backslashes matters for check_save_members as well: its overlap test knows "/" as the
// one separator.
bool is_save_member_path(std::string_view text) {
  return text.find_first_of("%\\") == std::string_view::npos && is_portable_relative_path(text);
}

// The folder part of a marker path, compared without regard to case: the
// game folders it describes live on case-insensitive file systems.
std::string marker_parent_folder_key(std::string_view path) {
  std::string folded(path);
  std::replace(folded.begin(), folded.end(), '\\', '/');
  const std::size_t cut = folded.rfind('/');
  // A path without a folder gives the empty key, so two files directly in the game folder count as
  // neighbours.
  if (cut == std::string::npos) return {};
  return text::to_lower(std::string_view(folded).substr(0, cut));
}

std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  // next_char advances i. A character above U+FFFF needs a surrogate pair and counts as two units.
  for (std::size_t i = 0; i < text.size();) units += next_char(text, i) > 0xFFFF ? 2 : 1;
  return units;
}

std::optional<std::string_view> check_save_members(const VersionSaveSync& save_sync) {
  if (save_sync.members.empty() || save_sync.members.size() > 16) return "versions.saveSync.members";
  // The set owns its strings because it holds lower-cased copies, not text from the declaration.
  // "Main" and "main" therefore clash.
  std::set<std::string> ids;
  for (std::size_t i = 0; i < save_sync.members.size(); ++i) {
    const SaveMember& member = save_sync.members[i];
    if (!is_valid_rule_id(member.memberId) || !ids.insert(ascii_lower(member.memberId)).second) {
      return "versions.saveSync.members.memberId";
    }
    if (!is_save_member_path(member.relativePath)) return "versions.saveSync.members.relativePath";
    if (member.owner && member.rootId != SaveRoot::gameRoot) return "versions.saveSync.members.owner";
    // Overlap is judged on lower-cased paths: on the player's file system
    // "Saves" and "saves/slot1" are the same folder.
    const std::string path = text::to_lower(member.relativePath);
    // Comparing with the earlier members covers each pair once; with 16 members that is at most
    // 120 comparisons.
    for (std::size_t j = 0; j < i; ++j) {
      const SaveMember& earlier = save_sync.members[j];
      // The same relative path under two different roots is not an overlap.
      if (earlier.rootId != member.rootId) continue;
      const std::string other = text::to_lower(earlier.relativePath);
      const auto inside = [](const std::string& longer, const std::string& shorter) {
        // The separator test keeps siblings with a common beginning apart: "saves/slot1" is inside
        // "saves", "saves2" is not. The size test comes first so that the index is within the
        // longer path.
        return longer.size() > shorter.size() && longer.starts_with(shorter) && longer[shorter.size()] == '/';
      };
      if (path == other || inside(path, other) || inside(other, path)) return "versions.saveSync.members";
    }
  }
  return std::nullopt;
}

bool check_content_marker(const Marker& marker, const std::vector<Marker>& group) {
  // The caller must have made sure that contentMatch is present, as check_folder does; it is
  // dereferenced without a test.
  const XmlTextMatch& match = marker.contentMatch->xml_text;
  if (marker.kind != MarkerKind::file) return false;
  if (match.keyPath.empty() || match.keyPath.size() > 8) return false;
  if (!std::all_of(match.keyPath.begin(), match.keyPath.end(),
                   [](const std::string& segment) { return is_xml_key_segment(segment); })) {
    return false;
  }
  if (!is_clean_display_text(match.expected)) return false;
  const std::string folder = marker_parent_folder_key(marker.path);
  // A content match needs company: the same group must hold a plain file marker for an executable
  // in the same folder. "Bin\info.xml" is accepted beside "bin/game.exe", since both give the key
  // "bin". The marker cannot vouch for itself, because markers with a content match are passed
  // over.
  return std::any_of(group.begin(), group.end(), [&](const Marker& other) {
    return other.kind == MarkerKind::file && !other.contentMatch && is_exe_file_name(last_path_component(other.path)) &&
           marker_parent_folder_key(other.path) == folder;
  });
}

std::optional<std::string_view> check_folder(const GameVersion& version) {
  const FolderRule& folder = version.folder;
  if (folder.anyOf.empty()) {
    // A version may do without folder markers unless one of its find rules scans folders.
    const bool scans = std::any_of(version.findRules.rules.begin(), version.findRules.rules.end(),
                                   [](const FinderRule& rule) { return rule.kind == "folderScan"; });
    if (scans) return "versions.folder.anyOf";
  }
  for (const auto& group : folder.anyOf) {
    if (group.empty()) return "versions.folder.anyOf";
    for (const Marker& marker : group) {
      if (!is_marker_path(marker.path)) return "versions.folder.anyOf";
      if (marker.contentMatch && !check_content_marker(marker, group)) return "versions.folder.anyOf";
    }
  }
  for (const Marker& marker : folder.exclude) {
    // Exclusion markers are judged by path alone, so a content match is refused here even if it is
    // well formed.
    if (marker.contentMatch || !is_marker_path(marker.path)) return "versions.folder.exclude";
  }
  return std::nullopt;
}

std::optional<std::string_view> check_launch(const Launch& launch, std::span<const ToolRegistration> tools) {
  if (const auto* executable = std::get_if<LaunchExecutable>(&launch.form)) {
    // The entry may lie in a subfolder, so the path rule applies to the whole text and the
    // executable rule to its last part: "bin/game.exe" passes, "bin/" does not.
    if (!is_marker_path(executable->entry) || !is_exe_file_name(last_path_component(executable->entry))) {
      return "versions.launch.entry";
    }
  } else if (const auto* tool = std::get_if<LaunchTool>(&launch.form)) {
    const bool registered = std::any_of(tools.begin(), tools.end(),
                                        [&](const ToolRegistration& r) { return r.toolId == tool->toolId; });
    if (!registered) return "versions.launch.toolId";
    // Form only: the launch's minimum is not compared with the one in the tool's registration.
    if (!is_tool_version(tool->minToolVersion)) return "versions.launch.minToolVersion";
  }
  return std::nullopt;
}

std::optional<std::string_view> check_save_sync_entry(const SaveSync& entry) {
  if (!is_clean_text(entry.directory)) return "saveSync.directory";
  // all_of accepts an empty list, so emptiness needs its own test. For exclude an empty list is
  // fine and that test is left out.
  if (entry.include.empty() || !std::all_of(entry.include.begin(), entry.include.end(),
                                            [](const std::string& s) { return is_clean_text(s); })) {
    return "saveSync.include";
  }
  if (!std::all_of(entry.exclude.begin(), entry.exclude.end(), [](const std::string& s) { return is_clean_text(s); })) {
    return "saveSync.exclude";
  }
  // Zero typical bytes are allowed. Together the two lines require typical <= peak <= the largest
  // safe integer; equal values pass.
  if (entry.typicalBytes > max_safe_integer) return "saveSync.typicalBytes";
  if (entry.peakBytes < entry.typicalBytes || entry.peakBytes > max_safe_integer) return "saveSync.peakBytes";
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> validate_tool_registrations(std::span<const ToolRegistration> tools) {
  std::set<std::string_view> tool_ids;
  for (const ToolRegistration& tool : tools) {
    if (!is_valid_tool_id(tool.toolId) || !tool_ids.insert(tool.toolId).second) return "tools.toolId";
    if (!is_tool_version(tool.minToolVersion)) return "tools.minToolVersion";
    // The set is made anew for each tool, so two tools may offer a view of the same name while one
    // tool may not list it twice.
    std::set<std::string_view> views;
    for (const ToolView& view : tool.views) {
      if (!is_tool_view_name(view.view) || !views.insert(view.view).second) return "tools.views.view";
      if (!is_tool_version(view.minToolVersion)) return "tools.views.minToolVersion";
    }
  }
  return std::nullopt;
}

// Covers the rules that need nothing beyond the version and the tools. The id, save library,
// configurations and logs are left to validate_game_description, which has the other versions, the
// game key and the artifacts at hand. The order of the checks decides which path is reported when
// several fields are wrong.
std::optional<std::string_view> validate_game_version(const GameVersion& version,
                                                      std::span<const ToolRegistration> tools) {
  if (!is_clean_display_text(version.label)) return "versions.label";
  if (!validate_launch_options(version.launchOptions)) return "versions.launchOptions";
  if (version.saveSync) {
    if (auto failed = check_save_members(*version.saveSync)) return failed;
  }
  if (auto failed = check_folder(version)) return failed;
  for (const std::string& name : version.processNames) {
    if (!is_exe_file_name(name)) return "versions.processNames";
  }
  return check_launch(version.launch, tools);
}

bool validate_save_library(std::string_view game_key, std::span<const SaveLibraryEntry> entries,
                           std::span<const DownloadArtifact> artifacts) {
  // An absent library is fine for any game; the game key matters once there is at least one entry.
  if (entries.empty()) return true;
  if (game_key != "gta6" || entries.size() > 128) return false;
  std::set<std::string_view> nodes;
  std::set<std::string_view> used_artifacts;
  for (const SaveLibraryEntry& entry : entries) {
    if (!is_description_id(entry.nodeId) || !nodes.insert(entry.nodeId).second) return false;
    // The title has to equal its trimmed self, so white space at either end is refused. The UTF-16
    // limit is the tighter one: 100 characters above U+FFFF pass the display rule but take 200
    // units and fail here.
    if (!is_clean_display_text(entry.title) || trim_white_space(entry.title) != entry.title ||
        utf16_units(entry.title) > 128) {
      return false;
    }
    if (entry.missionTitle && !is_clean_display_text(*entry.missionTitle)) return false;
    if (entry.progressPercent) {
      const double percent = entry.progressPercent->as_double();
      // Written as a negated range so that a NaN is refused too: every comparison with NaN is
      // false.
      if (!(percent >= 0.0 && percent <= 100.0)) return false;
    }
    // Two entries may not share one artifact.
    if (!used_artifacts.insert(entry.artifactId).second) return false;
    // The reference has to lead to a zip resource; an id that exists with another purpose or
    // format counts as not found.
    const bool held = std::any_of(artifacts.begin(), artifacts.end(), [&](const DownloadArtifact& a) {
      return a.artifactId == entry.artifactId && a.purpose == ArtifactPurpose::resource && a.format == "zip";
    });
    if (!held) return false;
  }
  return true;
}

// Checks the form of the source and its verification data. Nothing is fetched and no signature or
// hash is computed.
std::optional<std::string_view> validate_data_source(const DataSource& source) {
  if (!is_secure_url(source.url)) return "dataSources.url";
  if (!is_positive_safe(source.schemaVersion)) return "dataSources.schemaVersion";
  if (!is_positive_safe(source.maxAgeSeconds)) return "dataSources.maxAgeSeconds";
  if (const auto* signature = std::get_if<Signature>(&source.verification.form)) {
    if (const auto* envelope = std::get_if<EnvelopeSignature>(&signature->form)) {
      if (!is_clean_display_text(envelope->keyId)) return "dataSources.verification.keyId";
    } else {
      // std::get throws if the form holds another alternative, so a new kind of signature needs
      // its own branch before this one.
      const auto& detached = std::get<DetachedSignature>(signature->form);
      if (!is_clean_display_text(detached.keyId)) return "dataSources.verification.keyId";
      if (!is_secure_url(detached.signatureUrl)) return "dataSources.verification.signatureUrl";
    }
  } else if (!is_lower_hex_sha256(std::get<Sha256Pin>(source.verification.form).sha256)) {
    return "dataSources.verification.sha256";
  }
  return std::nullopt;
}

// Takes the description by value and gives the same object back on success, so a caller can move
// it in and go on with a validated one. On failure the description is dropped and the error alone
// remains.
Result<GameDescription, GameDescriptionError> validate_game_description(GameDescription d) {
  using E = GameDescriptionError;
  // The schema number is judged first and has an error of its own, so a document of another schema
  // is not reported as having a bad field.
  if (d.schema != 1) return fail(E::schema());
  if (!is_positive_safe(d.seq)) return fail(E::field("seq"));
  if (!is_game_key(d.gameKey)) return fail(E::field("gameKey"));
  if (!is_clean_display_text(d.displayName)) return fail(E::field("displayName"));
  if (d.headerImage && !is_header_image_path(*d.headerImage)) return fail(E::field("headerImage"));
  if (!is_version_triple(d.minPlatformVersion)) return fail(E::field("minPlatformVersion"));

  // This set and the other view sets below point into d, so d must not be changed or moved before
  // the checks are done.
  std::set<std::string_view> region_keys;
  for (const Region& region : d.regions) {
    if (!is_description_id(region.regionKey) || !region_keys.insert(region.regionKey).second) {
      return fail(E::field("regions.regionKey"));
    }
    if (!is_clean_display_text(region.label)) return fail(E::field("regions.label"));
  }

  if (auto failed = validate_tool_registrations(d.tools)) return fail(E::field(*failed));

  std::set<std::string_view> artifact_ids;
  // Collected here for the configuration check further down, which is given distribution artifacts
  // alone, not resources.
  std::vector<std::string> distribution_ids;
  for (const DownloadArtifact& artifact : d.artifacts) {
    if (auto failed = find_invalid_download_artifact_field(artifact)) return fail(E::field(*failed));
    // find_invalid_download_artifact_field sees one artifact at a time, so uniqueness has to be
    // settled here.
    if (!artifact_ids.insert(artifact.artifactId).second) return fail(E::field("artifacts.artifactId"));
    if (artifact.purpose == ArtifactPurpose::distribution) distribution_ids.push_back(artifact.artifactId);
  }

  // At least one version is required, whereas regions, tools, artifacts, data sources and save
  // entries may be empty.
  if (d.versions.empty()) return fail(E::field("versions"));
  std::set<std::string_view> version_ids;
  for (const GameVersion& version : d.versions) {
    if (!is_description_id(version.versionId) || !version_ids.insert(version.versionId).second) {
      return fail(E::field("versions.versionId"));
    }
    if (auto failed = validate_game_version(version, d.tools)) return fail(E::field(*failed));
    if (!validate_save_library(d.gameKey, version.saveLibrary, d.artifacts)) {
      return fail(E::field("versions.saveLibrary"));
    }
    if (!check_version_configurations(d.gameKey, version.configurations.builds, distribution_ids)) {
      return fail(E::field("versions.configurations"));
    }
    // A bad exit-code rule is reported under this path as well, since the check gives one answer
    // for both lists.
    if (!check_version_logs(d.gameKey, version.logSources, version.exitCodeRules)) {
      return fail(E::field("versions.logSources"));
    }
  }

  // Looked up after the loop because the default may name any version, including the last.
  if (d.defaultVersionId && !version_ids.contains(*d.defaultVersionId)) return fail(E::field("defaultVersionId"));

  std::set<std::string_view> source_ids;
  for (const DataSource& source : d.dataSources) {
    if (!is_description_id(source.sourceId) || !source_ids.insert(source.sourceId).second) {
      return fail(E::field("dataSources.sourceId"));
    }
    if (auto failed = validate_data_source(source)) return fail(E::field(*failed));
  }

  for (const SaveSync& entry : d.saveSync) {
    if (auto failed = check_save_sync_entry(entry)) return fail(E::field(*failed));
  }
  return d;
}

Result<GameDescription, GameDescriptionError> parse_and_validate_game_description(std::string_view bytes) {
  auto read = parse_game_description(bytes);
  // A reading failure is turned into its display text, and validation does not run on it.
  if (!read) return fail(GameDescriptionError::from_json(read.error().display()));
  return validate_game_description(std::move(*read));
}

// The declared default wins, then the first version in declared order. The declared id is returned
// without a lookup, and a description without versions gives nothing; after successful validation
// the id is known to exist and the list is not empty.
std::optional<std::string> effective_default_version_id(const GameDescription& description) {
  if (description.defaultVersionId) return description.defaultVersionId;
  if (description.versions.empty()) return std::nullopt;
  return description.versions.front().versionId;
}

}  // namespace ridod::content_rules
