// The game description: everything game-specific the program knows about
// one supported game (regions, versions with their folder markers,
// processes, launch and launch options, save members and save library,
// log sources and exit-code rules, data sources, save folders, tools and
// download artifacts).
//
// These are plain values; reading them (description_reader.hpp) checks
// form only, and the validation (description_validation.hpp) checks values
// and references. A description is used only after both succeeded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "content_rules/finder_rules.hpp"
#include "content_rules/game_description/configuration/config_model.hpp"
#include "core/json/value.hpp"

namespace ridod::content_rules {

// ---- Plain enumerations (written as their name) ----------------------------

enum class ExecutableIdentity { fileMetadata, sha256 };
enum class BuildCheck { verify, disabled };
enum class MarkerKind { file, directory };
enum class DataPurpose { version_catalog, bulletin, pc_status };
enum class SaveRoot { gameRoot, dataRoot };
enum class ArtifactPurpose { distribution, update, mod, resource };
enum class LaunchOptionScope { launch };
enum class LogRoot { launchLog, dataRoot, vantleRoot, localAppData, gameRoot };
enum class ReadMode { tail, append };
enum class StringFormat { rgbHex, keyBinding };

// ---- A JSON number kept in the form it was written --------------------------

// An unsigned integer, a signed (negative) integer or a double, as the
// JSON reader gave it. `value` always holds a number.
struct DescriptionNumber {
  json::Value value = json::Value(std::uint64_t{0});
  double as_double() const;
  friend bool operator==(const DescriptionNumber&, const DescriptionNumber&) = default;
};

// ---- Tagged values ------------------------------------------------------------

struct NoFields {
  friend bool operator==(const NoFields&, const NoFields&) = default;
};

struct LaunchExecutable {
  std::string entry;
  friend bool operator==(const LaunchExecutable&, const LaunchExecutable&) = default;
};
struct LaunchTool {
  std::string toolId;
  std::string minToolVersion;
  friend bool operator==(const LaunchTool&, const LaunchTool&) = default;
};
// Tag "kind": none, finder, executable, tool.
struct Launch {
  std::variant<NoFields, NoFields, LaunchExecutable, LaunchTool> form;
  bool is_none() const { return form.index() == 0; }
  bool is_finder() const { return form.index() == 1; }
  friend bool operator==(const Launch&, const Launch&) = default;
};

struct XmlTextMatch {
  std::vector<std::string> keyPath;
  std::string expected;
  friend bool operator==(const XmlTextMatch&, const XmlTextMatch&) = default;
};
// Tag "reader": xmlText.
struct MarkerContent {
  XmlTextMatch xml_text;
  friend bool operator==(const MarkerContent&, const MarkerContent&) = default;
};

// Tag "kind": steamUser (no further keys).
struct SaveOwner {
  friend bool operator==(const SaveOwner&, const SaveOwner&) = default;
};

struct EnvelopeSignature {
  std::string keyId;
  friend bool operator==(const EnvelopeSignature&, const EnvelopeSignature&) = default;
};
struct DetachedSignature {
  std::string keyId;
  std::string signatureUrl;
  friend bool operator==(const DetachedSignature&, const DetachedSignature&) = default;
};
// Tag "format": envelope, detached.
struct Signature {
  std::variant<EnvelopeSignature, DetachedSignature> form;
  friend bool operator==(const Signature&, const Signature&) = default;
};
struct Sha256Pin {
  std::string sha256;
  friend bool operator==(const Sha256Pin&, const Sha256Pin&) = default;
};
// Tag "kind": signature (the same object holds a Signature), sha256.
struct Verification {
  std::variant<Signature, Sha256Pin> form;
  friend bool operator==(const Verification&, const Verification&) = default;
};

// ---- Value domains ----------------------------------------------------------

struct ValueDomain;

struct EnumDomain {
  std::vector<std::string> allowedValues;
  friend bool operator==(const EnumDomain&, const EnumDomain&) = default;
};
// Integer and number domains share their form.
struct RangeDomain {
  DescriptionNumber min;
  DescriptionNumber max;
  std::optional<DescriptionNumber> step;
  friend bool operator==(const RangeDomain&, const RangeDomain&) = default;
};
struct UnionDomain {
  std::vector<ValueDomain> variants;
  friend bool operator==(const UnionDomain&, const UnionDomain&) = default;
};
struct LiteralDomain {
  json::Value value;
  friend bool operator==(const LiteralDomain&, const LiteralDomain&) = default;
};
struct StringDomain {
  StringFormat format = StringFormat::rgbHex;
  std::vector<std::string> allowedValues;
  std::optional<bool> multiple;   // absent is not false
  std::optional<bool> allowNone;  // absent is not false
  friend bool operator==(const StringDomain&, const StringDomain&) = default;
};

// Tag "kind": boolean, enum, integer, number, union, literal, string (in
// this order; the alternatives follow it).
struct ValueDomain {
  std::variant<NoFields, EnumDomain, RangeDomain, RangeDomain, UnionDomain, LiteralDomain, StringDomain> form;
  enum Kind { boolean = 0, enumeration, integer, number, union_of, literal, string };
  Kind kind() const { return static_cast<Kind>(form.index()); }
  friend bool operator==(const ValueDomain&, const ValueDomain&) = default;
};

// ---- Records of a version -----------------------------------------------------

struct Marker {
  std::string path;
  MarkerKind kind = MarkerKind::file;
  std::optional<MarkerContent> contentMatch;
  friend bool operator==(const Marker&, const Marker&) = default;
};

struct FolderRule {
  std::vector<std::vector<Marker>> anyOf;
  std::vector<Marker> exclude;
  friend bool operator==(const FolderRule&, const FolderRule&) = default;
};

// A version's `findRules`: the rows as written and the rules they gave.
struct FindRules {
  std::vector<FinderRule> rules;
  friend bool operator==(const FindRules&, const FindRules&) = default;
};

struct LaunchOption {
  std::string optionId;
  std::optional<std::string> slot;
  ValueDomain domain;
  std::optional<json::Value> defaultValue;  // a null default is a value
  std::optional<LaunchOptionScope> scope;
  friend bool operator==(const LaunchOption&, const LaunchOption&) = default;
};

struct SaveMember {
  std::string memberId;
  SaveRoot rootId = SaveRoot::gameRoot;
  std::string relativePath;
  std::optional<SaveOwner> owner;
  friend bool operator==(const SaveMember&, const SaveMember&) = default;
};

struct VersionSaveSync {
  std::vector<SaveMember> members;
  bool requireAllMembers = false;
  bool snapshotBeforeModdedLaunch = false;
  bool cloud = false;
  friend bool operator==(const VersionSaveSync&, const VersionSaveSync&) = default;
};

struct SaveLibraryEntry {
  std::string nodeId;
  std::string artifactId;
  std::string title;
  std::optional<std::string> missionTitle;
  std::optional<DescriptionNumber> progressPercent;
  friend bool operator==(const SaveLibraryEntry&, const SaveLibraryEntry&) = default;
};

struct LogSource {
  std::string sourceId;
  LogRoot rootId = LogRoot::launchLog;
  std::string relativeDirectory;
  std::vector<std::string> fileNames;
  std::uint8_t maxFiles = 0;
  std::uint32_t maxBytes = 0;
  std::uint8_t maxDepth = 0;
  ReadMode readMode = ReadMode::tail;

  // Whether `file_name` matches one of `fileNames` (ASCII case ignored).
  bool matches_file_name(std::string_view file_name) const;
  friend bool operator==(const LogSource&, const LogSource&) = default;
};

struct MatchLog {
  std::string sourceId;
  std::string fragment;
  std::optional<std::string> stage;
  friend bool operator==(const MatchLog&, const MatchLog&) = default;
};

struct ExitRule {
  std::int64_t code = 0;
  std::string diagnosisId;
  std::string zh;
  std::string action;
  std::optional<MatchLog> matchLog;
  std::vector<std::string> firstFrameOffsets;
  friend bool operator==(const ExitRule&, const ExitRule&) = default;
};

// The configuration files of a version. Their model and checks belong to
// the configuration rules; the description keeps the list as written, and
// the reader has already read it through those rules.
struct VersionConfigurations {
  json::Value raw = json::Value(json::Array{});  // as written
  std::vector<ConfigBuild> builds;                // as read from `raw`
  friend bool operator==(const VersionConfigurations& a, const VersionConfigurations& b) { return a.raw == b.raw; }
};

struct GameVersion {
  std::string versionId;
  std::string label;
  FindRules findRules;
  FolderRule folder;
  std::vector<std::string> processNames;
  Launch launch;
  ExecutableIdentity executableIdentity = ExecutableIdentity::fileMetadata;
  BuildCheck buildCheck = BuildCheck::verify;
  std::vector<LaunchOption> launchOptions;
  std::optional<VersionSaveSync> saveSync;
  VersionConfigurations configurations;
  std::vector<SaveLibraryEntry> saveLibrary;
  std::vector<LogSource> logSources;
  std::vector<ExitRule> exitCodeRules;
  friend bool operator==(const GameVersion&, const GameVersion&) = default;
};

// ---- Records of the document -------------------------------------------------

struct Region {
  std::string regionKey;
  std::string label;
  friend bool operator==(const Region&, const Region&) = default;
};

struct DataSource {
  std::string sourceId;
  DataPurpose purpose = DataPurpose::version_catalog;
  std::string url;
  std::uint64_t schemaVersion = 0;
  std::uint64_t maxAgeSeconds = 0;
  Verification verification;
  friend bool operator==(const DataSource&, const DataSource&) = default;
};

struct SaveSync {
  std::string directory;
  std::vector<std::string> include;
  std::vector<std::string> exclude;
  std::uint64_t typicalBytes = 0;
  std::uint64_t peakBytes = 0;
  friend bool operator==(const SaveSync&, const SaveSync&) = default;
};

struct ToolView {
  std::string view;
  std::string minToolVersion;
  friend bool operator==(const ToolView&, const ToolView&) = default;
};

struct ToolRegistration {
  std::string toolId;
  std::string minToolVersion;
  std::vector<ToolView> views;
  friend bool operator==(const ToolRegistration&, const ToolRegistration&) = default;
};

struct ComponentLicense {
  std::string name;
  std::string version;
  std::string evidenceUrl;
  std::string redistribution;
  friend bool operator==(const ComponentLicense&, const ComponentLicense&) = default;
};

struct UpstreamLicense {
  std::string source;
  std::string evidenceUrl;
  std::string redistribution;
  std::vector<ComponentLicense> bundledComponents;
  std::optional<std::string> repackage;  // null reads as absent
  friend bool operator==(const UpstreamLicense&, const UpstreamLicense&) = default;
};

struct DownloadArtifact {
  std::string artifactId;
  std::string version;
  ArtifactPurpose purpose = ArtifactPurpose::distribution;
  std::string format;
  std::string url;
  std::vector<std::string> redirectHosts;
  std::uint64_t size = 0;
  std::string sha256;
  UpstreamLicense upstreamLicense;
  std::optional<std::string> sourceArchiveSha256;  // null reads as absent
  friend bool operator==(const DownloadArtifact&, const DownloadArtifact&) = default;
};

struct GameDescription {
  std::uint64_t schema = 0;
  std::uint64_t seq = 0;
  std::string gameKey;
  std::string displayName;
  std::optional<std::string> headerImage;
  std::vector<Region> regions;
  std::vector<GameVersion> versions;
  std::optional<std::string> defaultVersionId;
  std::vector<DataSource> dataSources;
  std::vector<SaveSync> saveSync;
  std::string minPlatformVersion;
  std::vector<ToolRegistration> tools;
  std::vector<DownloadArtifact> artifacts;
  friend bool operator==(const GameDescription&, const GameDescription&) = default;
};

// The directory of a log source without its trailing "/" characters.
std::string_view log_source_directory(const LogSource& source);

}  // namespace ridod::content_rules
