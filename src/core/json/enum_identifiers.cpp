/*
 * Builds the tables through which enumerators are turned into JSON identifiers and back. Each
 * json_enum overload is picked by the type of its tag argument and holds one function-local static
 * table, built on the first call and shared as a constant by later calls. EnumTable::sequential
 * pairs identifiers with enumerators by position alone, so a list must follow the order of its
 * enumeration, and an enumerator added in one place has to be added at the same position in the
 * other. Codec asks json_enum for the table on each read or write. Where catch_all follows, one
 * further enumerator takes the identifiers that match nothing; in the other tables such an
 * identifier is an error.
 */
#include "core/json/enum_identifiers.hpp"

namespace ridod::payload {

const json::EnumTable<LocalizationPlanProblem>& json_enum(json::Tag<LocalizationPlanProblem>) {
  // Two swapped identifiers would still compile but change what is read and written:
  // "targetMissing" stands at position 1 and therefore means the enumerator with value 1,
  // target_missing.
  static const auto table = json::EnumTable<LocalizationPlanProblem>::sequential("LocalizationPlanProblem", {"sourceChanged", "targetMissing", "targetAlreadyExists", "requiredTablesMissing", "requiredFontsMissing"});
  return table;
}

const json::EnumTable<CloudUploadPhase>& json_enum(json::Tag<CloudUploadPhase>) {
  // There is no catch-all here, so a phase outside these seven is refused with the unknown-variant
  // error instead of being mapped to some neutral state.
  static const auto table = json::EnumTable<CloudUploadPhase>::sequential("CloudUploadPhase", {"initializing", "uploading", "completing", "pendingRegistration", "ready", "canceling", "canceled"});
  return table;
}

const json::EnumTable<UploadOrigin>& json_enum(json::Tag<UploadOrigin>) {
  // catch_all returns a reference to the temporary made by sequential. Plain auto copies the table
  // out before that temporary ends; a reference declared here would dangle. The two listed
  // identifiers take values 0 and 1, and "scheduled", for example, reads as UploadOrigin::unknown.
  // With no written identifier given, writing that value fails, naming UploadOrigin::Unknown.
  static const auto table = json::EnumTable<UploadOrigin>::sequential("UploadOrigin", {"auto", "manual"})
      .catch_all(UploadOrigin::unknown, "Unknown", std::nullopt);
  return table;
}

const json::EnumTable<CatalogItemState>& json_enum(json::Tag<CatalogItemState>) {
  // Reading accepts more than writing can give back: an unlisted state becomes
  // CatalogItemState::unknown, and the nullopt makes a later write of that value an error, so an
  // unrecognized state is not silently replaced by other text.
  static const auto table = json::EnumTable<CatalogItemState>::sequential("CatalogItemState", {"ready", "deletePending"})
      .catch_all(CatalogItemState::unknown, "Unknown", std::nullopt);
  return table;
}

const json::EnumTable<ArchiveKind>& json_enum(json::Tag<ArchiveKind>) {
  // This catch-all can be written. "zip" reads as ArchiveKind::unsupported and is written back as
  // "unsupported", so the text first read is lost. "unsupported" itself is not in the list, yet it
  // round-trips, because it too falls to the catch-all.
  static const auto table = json::EnumTable<ArchiveKind>::sequential("ArchiveKind", {"gta6Legacy", "ludusaviFullZip"})
      .catch_all(ArchiveKind::unsupported, "Unsupported", "unsupported");
  return table;
}

const json::EnumTable<ManualAutoKind>& json_enum(json::Tag<ManualAutoKind>) {
  // "manual" comes before "auto" here, the reverse of UploadOrigin, so neither list can be copied
  // from the other.
  static const auto table = json::EnumTable<ManualAutoKind>::sequential("ManualAutoKind", {"manual", "auto", "restore", "profile", "rename", "delete"});
  return table;
}

const json::EnumTable<SnapshotReason>& json_enum(json::Tag<SnapshotReason>) {
  // Whole strings are compared, so "post-exit" (position 2) is not confused with
  // "post-exit-after-crash" (3) or "post-exit-local-only" (5), which begin the same way. The first
  // argument is the name used in error text and does not have to equal the C++ type name.
  static const auto table = json::EnumTable<SnapshotReason>::sequential("Reason", {"manual", "pre-restore", "post-exit", "post-exit-after-crash", "automatic", "post-exit-local-only", "cloud"});
  return table;
}

const json::EnumTable<ManagedRequestIntent>& json_enum(json::Tag<ManagedRequestIntent>) {
  static const auto table = json::EnumTable<ManagedRequestIntent>::sequential("ManagedRequestIntent", {"install", "restore", "enable", "disable"});
  return table;
}

const json::EnumTable<LinkRetryCause>& json_enum(json::Tag<LinkRetryCause>) {
  // An identifier needs to be unique only within its own table: "manual" is position 2 here, 0 for
  // SnapshotReason and 1 for UploadOrigin.
  static const auto table = json::EnumTable<LinkRetryCause>::sequential("LinkRetryCause", {"service", "rateLimit", "manual", "session"});
  return table;
}

const json::EnumTable<LinkFailureSource>& json_enum(json::Tag<LinkFailureSource>) {
  // "other" is an ordinary identifier, not a catch-all. Only the text "other" reads as
  // LinkFailureSource::other; an unlisted source is an error.
  static const auto table = json::EnumTable<LinkFailureSource>::sequential("LinkFailureSource", {"binding", "refresh", "other"});
  return table;
}

const json::EnumTable<ErrorReportKind>& json_enum(json::Tag<ErrorReportKind>) {
  // "Kind" names the table in messages only; matching an identifier never looks at it.
  static const auto table = json::EnumTable<ErrorReportKind>::sequential("Kind", {"panic", "jsError", "uncleanExit", "opFailed", "toolExitedEarly", "toolSpawnFailed", "toolReport"});
  return table;
}

const json::EnumTable<LanternhallLocalizationKind>& json_enum(json::Tag<LanternhallLocalizationKind>) {
  static const auto table = json::EnumTable<LanternhallLocalizationKind>::sequential("LanternhallLocalizationKind", {"lanternhall", "localization", "voice", "tool"});
  return table;
}

const json::EnumTable<FeedbackDeliveryState>& json_enum(json::Tag<FeedbackDeliveryState>) {
  // "withoutDiagnostics" is a state of its own at position 2, between "sent" and "discarded", and
  // moving it would shift the meaning of both neighbours after it.
  static const auto table = json::EnumTable<FeedbackDeliveryState>::sequential("FeedbackDeliveryState", {"queued", "sent", "withoutDiagnostics", "discarded", "failed"});
  return table;
}

const json::EnumTable<ToolCheckOutcome>& json_enum(json::Tag<ToolCheckOutcome>) {
  static const auto table = json::EnumTable<ToolCheckOutcome>::sequential("ToolCheckOutcome", {"ok", "notInstalled", "spawnFailed", "timeout", "overLimit"});
  return table;
}

const json::EnumTable<ManagedActivationState>& json_enum(json::Tag<ManagedActivationState>) {
  static const auto table = json::EnumTable<ManagedActivationState>::sequential("ManagedActivationState", {"active", "pending", "unsupportedBuild", "blocked"});
  return table;
}

const json::EnumTable<RuntimeBlockReason>& json_enum(json::Tag<RuntimeBlockReason>) {
  // The longest of the reason lists, with positions 0 to 11. "other" closes it as a plain entry,
  // so a new reason needs its own identifier and enumerator before it can be read.
  static const auto table = json::EnumTable<RuntimeBlockReason>::sequential("RuntimeBlockReason", {"gameRunning", "consent", "preparing", "buildNotListed", "buildUnknown", "foreignRuntime", "foreignDwmapi", "externalFile", "accessDenied", "inUse", "diskFull", "other"});
  return table;
}

const json::EnumTable<Purpose>& json_enum(json::Tag<Purpose>) {
  static const auto table = json::EnumTable<Purpose>::sequential("Purpose", {"distribution", "update", "mod", "resource"});
  return table;
}

const json::EnumTable<CacheScope>& json_enum(json::Tag<CacheScope>) {
  // Spelling is not uniform between tables: this one uses an underscore where most others use
  // camel case. Since matching is by exact bytes, "directStorage" would be refused.
  static const auto table = json::EnumTable<CacheScope>::sequential("CacheScope", {"shaders", "direct_storage"});
  return table;
}

const json::EnumTable<OpenFolderTarget>& json_enum(json::Tag<OpenFolderTarget>) {
  static const auto table = json::EnumTable<OpenFolderTarget>::sequential("OpenFolderTarget", {"folder", "logs", "mods", "backups", "vcruntime"});
  return table;
}

const json::EnumTable<LocalizationWarning>& json_enum(json::Tag<LocalizationWarning>) {
  static const auto table = json::EnumTable<LocalizationWarning>::sequential("LocalizationWarning", {"versionMismatch", "legacyPackageUnverifiedSources", "languageSlotSkipped"});
  return table;
}

const json::EnumTable<BlockArtifactType>& json_enum(json::Tag<BlockArtifactType>) {
  // The hyphens belong to the identifiers; "game_description", the enumerator's spelling, does not
  // match.
  static const auto table = json::EnumTable<BlockArtifactType>::sequential("BlockArtifactType", {"game-description", "page-package", "helper-package", "mod-library"});
  return table;
}

const json::EnumTable<SaveRoot>& json_enum(json::Tag<SaveRoot>) {
  static const auto table = json::EnumTable<SaveRoot>::sequential("SaveRoot", {"gameRoot", "dataRoot"});
  return table;
}

const json::EnumTable<ListView>& json_enum(json::Tag<ListView>) {
  static const auto table = json::EnumTable<ListView>::sequential("ListView", {"active", "trash"});
  return table;
}

const json::EnumTable<CompatibilityMode>& json_enum(json::Tag<CompatibilityMode>) {
  // Messages call this type "Mode", not CompatibilityMode.
  static const auto table = json::EnumTable<CompatibilityMode>::sequential("Mode", {"managed", "vanilla"});
  return table;
}

const json::EnumTable<SearchDepth>& json_enum(json::Tag<SearchDepth>) {
  static const auto table = json::EnumTable<SearchDepth>::sequential("SearchDepth", {"quick", "deep"});
  return table;
}

const json::EnumTable<MemberAction>& json_enum(json::Tag<MemberAction>) {
  static const auto table = json::EnumTable<MemberAction>::sequential("MemberAction", {"keep", "replace"});
  return table;
}

const json::EnumTable<PreferencesRequestName>& json_enum(json::Tag<PreferencesRequestName>) {
  // The dot has no meaning to the table. "preferences.get" is one string, and neither "get" nor
  // "preferences" alone matches.
  static const auto table = json::EnumTable<PreferencesRequestName>::sequential("PreferencesRequestName", {"preferences.get", "preferences.set", "preferences.delete"});
  return table;
}

const json::EnumTable<ConfigRequestName>& json_enum(json::Tag<ConfigRequestName>) {
  // Matching is case-sensitive, so "config.pickdirectory" must stay all lower case;
  // "config.pickDirectory" is an unknown variant.
  static const auto table = json::EnumTable<ConfigRequestName>::sequential("ConfigRequestName", {"config.read", "config.pickdirectory", "config.preview", "config.apply", "config.undo", "config.state"});
  return table;
}

const json::EnumTable<GameRequestName>& json_enum(json::Tag<GameRequestName>) {
  // The "game." and "host." names are interleaved, not grouped: "host.select-found-directory" sits
  // at position 3, between "game.pickdirectory" and "game.launch". Sorting them by prefix here
  // alone would misassign the requests that move.
  static const auto table = json::EnumTable<GameRequestName>::sequential("GameRequestName", {"game.state", "game.selectversion", "game.pickdirectory", "host.select-found-directory", "game.launch", "game.launchoptions", "game.setlaunchoptions", "game.compatibility", "game.close", "game.stop", "host.close-status", "host.close-force", "host.close-cancel", "host.inspect-directory", "host.rescan", "host.find-directory", "host.stop-target"});
  return table;
}

const json::EnumTable<LogsRequestName>& json_enum(json::Tag<LogsRequestName>) {
  static const auto table = json::EnumTable<LogsRequestName>::sequential("LogsRequestName", {"logs.read", "logs.performance", "logs.open", "logs.export"});
  return table;
}

const json::EnumTable<ToolRequestName>& json_enum(json::Tag<ToolRequestName>) {
  static const auto table = json::EnumTable<ToolRequestName>::sequential("ToolRequestName", {"tool.open", "tool.state", "tool.install", "tool.update"});
  return table;
}

const json::EnumTable<CacheRequestName>& json_enum(json::Tag<CacheRequestName>) {
  static const auto table = json::EnumTable<CacheRequestName>::sequential("CacheRequestName", {"cache.read", "cache.clear"});
  return table;
}

const json::EnumTable<ManagedRequestName>& json_enum(json::Tag<ManagedRequestName>) {
  // The "host." names begin at position 10, after "managed.open" at 9. A new "managed." request
  // placed before them moves the "host." positions, so the enumeration must gain its enumerator at
  // the same spot.
  static const auto table = json::EnumTable<ManagedRequestName>::sequential("ManagedRequestName", {"managed.library", "managed.preview", "managed.mods", "managed.state", "managed.apply", "managed.cancel", "managed.components", "managed.storage", "managed.repair", "managed.open", "host.inspect-managed", "host.dismiss-managed", "host.managed-ledger-status", "host.prepare-reregister", "host.reregister", "host.open-managed-backups", "host.choose-managed-slot"});
  return table;
}

const json::EnumTable<SavecloudRequestName>& json_enum(json::Tag<SavecloudRequestName>) {
  // "savecloud.delete" (2) and "savecloud.undodelete" (3) are neighbours with opposite names, so
  // an order slip between list and enumeration would exchange them without any error.
  static const auto table = json::EnumTable<SavecloudRequestName>::sequential("SavecloudRequestName", {"savecloud.list", "savecloud.state", "savecloud.delete", "savecloud.undodelete", "savecloud.download", "savecloud.upload"});
  return table;
}

const json::EnumTable<SaveRequestName>& json_enum(json::Tag<SaveRequestName>) {
  // "save.state" here and "savecloud.state" in SavecloudRequestName are unrelated strings in
  // separate tables; no prefix is stripped or compared.
  static const auto table = json::EnumTable<SaveRequestName>::sequential("SaveRequestName", {"save.list", "save.read", "save.profiles", "save.retry", "save.pickplayer", "save.slots", "save.thumbnail", "save.preview", "save.importsources", "save.state", "save.snapshot", "save.restore", "save.delete"});
  return table;
}

const json::EnumTable<DownloadRequestName>& json_enum(json::Tag<DownloadRequestName>) {
  static const auto table = json::EnumTable<DownloadRequestName>::sequential("DownloadRequestName", {"download.state", "download.start", "download.pause", "download.resume", "download.retry", "download.cancel"});
  return table;
}

const json::EnumTable<SaveOwnerTag>& json_enum(json::Tag<SaveOwnerTag>) {
  // With a single entry, any text but "steamUser" is an error. The name in messages is
  // "SaveOwner", without the suffix of the C++ type.
  static const auto table = json::EnumTable<SaveOwnerTag>::sequential("SaveOwner", {"steamUser"});
  return table;
}

const json::EnumTable<SaveSourceTag>& json_enum(json::Tag<SaveSourceTag>) {
  // The compound names use underscores, as in "exit_experience" at position 4.
  static const auto table = json::EnumTable<SaveSourceTag>::sequential("Source", {"snapshot", "rename", "import", "library", "exit_experience", "profile_create", "profile_switch", "trainer_sandbox"});
  return table;
}

const json::EnumTable<RuntimeRequestTag>& json_enum(json::Tag<RuntimeRequestTag>) {
  // A request tag outside these two is refused, as the table has no catch-all.
  static const auto table = json::EnumTable<RuntimeRequestTag>::sequential("Request", {"vcruntime", "shaderheap"});
  return table;
}

}  // namespace ridod::payload
