/*
 * Answers which managed installation an install id stands for by reading two JSON records and
 * checking them against each other. The first half declares the records' types and their JSON
 * forms; the readers parse through those forms and turn every failure into an empty optional. The
 * binding is read first because it supplies the game folder that the ledger's scope is then
 * compared with. The version lookup needs the binding alone and compares identifiers with the
 * mounted package's versions. The last function wraps both lookups as callbacks that read the
 * records again on each call, so no state is kept between calls.
 */
#include "blocks/configuration/config_install_records.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "blocks/game/installations.hpp"
#include "core/crypto/sha256.hpp"
#include "core/fs/file_read.hpp"
#include "core/json/json.hpp"
#include "core/json/record.hpp"
#include "core/text/unicode.hpp"

namespace ridod::blocks::config {
namespace stdfs = std::filesystem;

namespace install_records_detail {

// ---- The slot binding ---------------------------------------------------------------
struct SlotBinding {
  // One of three words that `read_slot_binding` accepts; any other makes the whole binding count
  // as absent.
  std::string location;
  std::string game_root;
  std::string slot_directory;
  // Declared because the form refuses unknown keys: without it a binding that carries this key
  // would not parse at all.
  std::optional<std::string> previous_owner;
};

// Each `json_record` overload is picked by its tag type and builds its form once, on the first
// call; later calls return the same static object.
const json::RecordForm<SlotBinding>& json_record(json::Tag<SlotBinding>) {
  static const auto declared = json::RecordForm<SlotBinding>("Binding", json::Casing::camel, json::UnknownKeys::refuse)
                                   .field("location", &SlotBinding::location)
                                   .field("game_root", &SlotBinding::game_root)
                                   .field("slot_directory", &SlotBinding::slot_directory)
                                   .field("previous_owner", &SlotBinding::previous_owner, {.skip_if_none = true});
  return declared;
}

// ---- The install ledger, in its canonical form -------------------------------------
struct Content {
  std::uint64_t size = 0;
  std::string sha256;
};
struct Artifact {
  std::string artifact_id;
  std::string version;
  std::string sha256;
};
struct LedgerScope {
  std::string game;
  std::string install_id;
  std::string root;
};
struct FullReceipt {
  std::string item_id;
  Artifact artifact;
};
struct FileReceipt {
  std::string path;
  std::string owner;
  std::string version;
  Artifact artifact;
  std::optional<std::string> track;
  std::optional<Content> original;
  std::optional<Content> repair_backup;
  Content written;
  // Three states in memory but two in a verified ledger: `read_checked_ledger` turns false into
  // none before it hashes.
  std::optional<bool> gta6_mod;
};
struct Selection {
  std::string display_name;
  std::string version;
  bool explicit_choice = false;
  // A set iterates in ascending order, so the text written for the checksum does not depend on the
  // order in which the references were read.
  std::set<std::string> references;
};
struct DisabledMod {
  Selection selection;
  Artifact artifact;
  std::vector<std::string> paths;
};
enum class RestoreBlockerKind : std::uint8_t { external_change, missing_backup, protected_path };
struct Receipt {
  std::uint64_t changed_count = 0;
  std::uint64_t restored_count = 0;
  std::uint64_t kept_count = 0;
  std::map<std::string, std::set<RestoreBlockerKind>> unprocessed;
};
struct Snapshot {
  // `read_recorded_managed_install` accepts only schema 1, a check made after the checksum has
  // matched.
  std::uint8_t schema = 0;
  LedgerScope scope;
  std::optional<std::string> last_operation;
  std::optional<Receipt> last_receipt;
  std::map<std::string, FullReceipt> full_by_track;
  std::map<std::string, Selection> selections;
  std::map<std::string, FileReceipt> files;
  std::map<std::string, DisabledMod> disabled_mods;
};
struct CheckedLedger {
  Snapshot payload;
  std::string checksum;
};

constexpr auto closed = json::UnknownKeys::refuse;
constexpr auto camel = json::Casing::camel;

// From here to `Snapshot` the forms serve two directions: they parse the ledger and they write the
// text whose SHA-256 is compared with the stored checksum. Reordering fields, renaming a key or
// changing an omission rule therefore changes that text, and ledgers already on disk would stop
// verifying.
const json::RecordForm<Content>& json_record(json::Tag<Content>) {
  static const auto declared = json::RecordForm<Content>("Content", camel, closed)
                                   .field("size", &Content::size)
                                   .field("sha256", &Content::sha256);
  return declared;
}
const json::RecordForm<Artifact>& json_record(json::Tag<Artifact>) {
  static const auto declared = json::RecordForm<Artifact>("Artifact", camel, closed)
                                   .field("artifact_id", &Artifact::artifact_id)
                                   .field("version", &Artifact::version)
                                   .field("sha256", &Artifact::sha256);
  return declared;
}
const json::RecordForm<LedgerScope>& json_record(json::Tag<LedgerScope>) {
  static const auto declared = json::RecordForm<LedgerScope>("Scope", camel, closed)
                                   .field("game", &LedgerScope::game)
                                   .field("install_id", &LedgerScope::install_id)
                                   .field("root", &LedgerScope::root);
  return declared;
}
const json::RecordForm<FullReceipt>& json_record(json::Tag<FullReceipt>) {
  static const auto declared = json::RecordForm<FullReceipt>("FullReceipt", camel, closed)
                                   .field("item_id", &FullReceipt::item_id)
                                   .field("artifact", &FullReceipt::artifact);
  return declared;
}
// `repair_backup` and `gta6_mod` are left out of the text when none, while `track` and `original`
// carry no such rule. The difference is part of what gets hashed, so the options must not be
// evened out.
const json::RecordForm<FileReceipt>& json_record(json::Tag<FileReceipt>) {
  static const auto declared = json::RecordForm<FileReceipt>("FileReceipt", camel, closed)
                                   .field("path", &FileReceipt::path)
                                   .field("owner", &FileReceipt::owner)
                                   .field("version", &FileReceipt::version)
                                   .field("artifact", &FileReceipt::artifact)
                                   .field("track", &FileReceipt::track)
                                   .field("original", &FileReceipt::original)
                                   .field("repair_backup", &FileReceipt::repair_backup, {.skip_if_none = true})
                                   .field("written", &FileReceipt::written)
                                   .field("gta6_mod", &FileReceipt::gta6_mod, {.key = "gta6Mod", .skip_if_none = true});
  return declared;
}
// The key "explicit" is a C++ keyword, hence the member's different name. A missing display name
// reads as empty and an empty one is not written, so both spellings lead to the same hashed text.
const json::RecordForm<Selection>& json_record(json::Tag<Selection>) {
  static const auto declared =
      json::RecordForm<Selection>("Selection", camel, closed)
          .field("display_name", &Selection::display_name, {.defaulted = true, .skip_if_empty = true})
          .field("version", &Selection::version)
          .field("explicit", &Selection::explicit_choice)
          .field("references", &Selection::references);
  return declared;
}
const json::RecordForm<DisabledMod>& json_record(json::Tag<DisabledMod>) {
  static const auto declared = json::RecordForm<DisabledMod>("DisabledMod", camel, closed)
                                   .field("selection", &DisabledMod::selection)
                                   .field("artifact", &DisabledMod::artifact)
                                   .field("paths", &DisabledMod::paths);
  return declared;
}
const json::EnumTable<RestoreBlockerKind>& json_enum(json::Tag<RestoreBlockerKind>) {
  static const json::EnumTable<RestoreBlockerKind> table(
      "RestoreBlockerKind", {{"external_change", RestoreBlockerKind::external_change},
                             {"missing_backup", RestoreBlockerKind::missing_backup},
                             {"protected_path", RestoreBlockerKind::protected_path}});
  return table;
}
// A key skipped while parsing is also missing from the text written back, so the checksum has to
// match the receipt without it.
const json::RecordForm<Receipt>& json_record(json::Tag<Receipt>) {
  // The receipt alone ignores keys it does not know.
  static const auto declared = json::RecordForm<Receipt>("Receipt", camel, json::UnknownKeys::skip)
                                   .field("changed_count", &Receipt::changed_count)
                                   .field("restored_count", &Receipt::restored_count)
                                   .field("kept_count", &Receipt::kept_count)
                                   .field("unprocessed", &Receipt::unprocessed);
  return declared;
}
// `disabled_mods` may be missing: a ledger without the key and one with an empty map give the same
// text and so the same checksum.
const json::RecordForm<Snapshot>& json_record(json::Tag<Snapshot>) {
  static const auto declared =
      json::RecordForm<Snapshot>("Snapshot", camel, closed)
          .field("schema", &Snapshot::schema)
          .field("scope", &Snapshot::scope)
          .field("last_operation", &Snapshot::last_operation)
          .field("last_receipt", &Snapshot::last_receipt, {.skip_if_none = true})
          .field("full_by_track", &Snapshot::full_by_track)
          .field("selections", &Snapshot::selections)
          .field("files", &Snapshot::files)
          .field("disabled_mods", &Snapshot::disabled_mods, {.defaulted = true, .skip_if_empty = true});
  return declared;
}
const json::RecordForm<CheckedLedger>& json_record(json::Tag<CheckedLedger>) {
  static const auto declared = json::RecordForm<CheckedLedger>("Checked", camel, closed)
                                   .field("payload", &CheckedLedger::payload)
                                   .field("checksum", &CheckedLedger::checksum);
  return declared;
}

// Both letter cases pass, 11 digits are refused and 12 are enough. Since separators and dots are
// excluded, the id can serve as a file name as it stands.
bool is_hex_install_id(std::string_view id) {
  return id.size() >= 12 && id.size() <= 128 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// The binding's two folders when it names a slot of an absolute game root.
std::optional<SlotBinding> read_slot_binding(const stdfs::path& data_folder, std::string_view install_id) {
  const auto path = slot_binding_path(data_folder, install_id);
  if (!path) return std::nullopt;
  // A file that cannot be read under the cap ends the same way as a missing one: no binding.
  auto text = fs::read_regular_file_capped(*path, slot_binding_cap);
  if (!text) return std::nullopt;
  auto binding = json::from_text<SlotBinding>(*text);
  if (!binding) return std::nullopt;
  static constexpr std::string_view locations[] = {"adjacent", "fallback", "previous"};
  if (std::find(std::begin(locations), std::end(locations), binding->location) == std::end(locations))
    return std::nullopt;
  // A relative folder would be resolved against the process's working directory and could name a
  // different place on each run, so both must be absolute.
  if (!stdfs::path(binding->game_root).is_absolute() || !stdfs::path(binding->slot_directory).is_absolute())
    return std::nullopt;
  return std::move(*binding);
}

// The ledger when its envelope verifies: the checksum of the payload's
// canonical text, not of the bytes as they happen to lie on disk.
std::optional<Snapshot> read_checked_ledger(const stdfs::path& path) {
  // The steps depend on their order: parse, normalise the flags, write the payload out again, then
  // hash. Nothing of the payload leaves this function before the checksum has matched.
  auto text = fs::read_regular_file_capped(path, managed_ledger_cap);
  if (!text) return std::nullopt;
  auto checked = json::from_text<CheckedLedger>(*text);
  if (!checked) return std::nullopt;
  // "gta6Mod" is written only when true: a false one reads as absent.
  for (auto& [key, receipt] : checked->payload.files) {
    // An optional compares equal to false only when it holds false; an empty one is unequal and
    // stays as it is.
    if (receipt.gta6_mod == false) receipt.gta6_mod.reset();
  }
  auto canonical = json::to_json_text(checked->payload);
  // The digests are compared as text, so the stored checksum must use the same letter case as
  // `sha256_hex`.
  if (!canonical || crypto::sha256_hex(*canonical) != checked->checksum) return std::nullopt;
  return std::move(checked->payload);
}

}  // namespace install_records_detail

using namespace install_records_detail;

// An id outside the rule stops here, before any path is built from it.
std::optional<stdfs::path> slot_binding_path(const stdfs::path& data_folder, std::string_view install_id) {
  if (!is_hex_install_id(install_id)) return std::nullopt;
  return data_folder / "managed-slot-bindings" / (std::string(install_id) + ".json");
}

// The id needs no check here because only its digest enters the path, giving a folder name of
// fixed length whatever the id's text is.
stdfs::path managed_ledger_path(const stdfs::path& data_folder, std::string_view install_id) {
  return data_folder / "managed-installs" / std::string(config_game_key) / crypto::sha256_hex(install_id) /
         "ledger.json";
}

// Each step returns none on the first doubt, and the facts are filled only after every check has
// passed, so a caller never gets a partly filled answer.
std::optional<ManagedInstallFacts> read_recorded_managed_install(const stdfs::path& data_folder,
                                                                 std::string_view install_id) {
  auto binding = read_slot_binding(data_folder, install_id);
  if (!binding) return std::nullopt;
  // The recorded root goes through the same function as the ledger's scope further down, which
  // makes the two results comparable as text.
  auto game_folder = game::canonicalize_game_directory(binding->game_root);
  if (!game_folder) return std::nullopt;
  auto ledger = read_checked_ledger(managed_ledger_path(data_folder, install_id));
  if (!ledger || ledger->schema != 1) return std::nullopt;
  // The id stored inside the ledger must match exactly, including letter case, so a ledger copied
  // into another installation's folder is not taken for that installation's own.
  if (ledger->scope.game != config_game_key || ledger->scope.install_id != install_id) return std::nullopt;
  // The engine scopes an installation's ledger by its game folder (the
  // canonical folder, as it opened it) and names the files it placed
  // relative to the layout's root, which for a GTA6 installation is its
  // slot folder: the runtime's executable is "Vantle/bin/vantle.exe".
  if (!stdfs::path(ledger->scope.root).is_absolute()) return std::nullopt;
  const auto scoped_folder = game::canonicalize_game_directory(ledger->scope.root);
  // Comparing the canonical forms lets two spellings of one folder agree, where comparing the
  // recorded strings would refuse them.
  if (!scoped_folder || *scoped_folder != *game_folder) return std::nullopt;
  // An entry for the track is not enough: with an empty artifact id it counts as no installation.
  const auto full = ledger->full_by_track.find(std::string(runtime_track));
  if (full == ledger->full_by_track.end() || full->second.artifact.artifact_id.empty()) return std::nullopt;
  const std::string runtime_exe = "Vantle/bin/" + std::string(vantle_exe_name);
  // The search goes by each receipt's own `path`, not by the map's key. It is an exact match, so
  // the recorded path must use forward slashes and this letter case.
  const auto receipt = std::find_if(ledger->files.begin(), ledger->files.end(),
                                    [&](const auto& entry) { return entry.second.path == runtime_exe; });
  // A SHA-256 in hex is 64 characters long; an empty or cut-off digest means there is no runtime
  // to report.
  if (receipt == ledger->files.end() || receipt->second.written.sha256.size() != 64) return std::nullopt;

  ManagedInstallFacts facts;
  // With the slot directory "D:/slot" the runtime root is "D:/slot/Vantle", and the executable
  // found above lies below it at "bin/vantle.exe".
  facts.runtime_root = stdfs::path(binding->slot_directory) / "Vantle";
  facts.install_path = facts.runtime_root;
  facts.game_folder = stdfs::path(*game_folder);
  // The identity takes the canonical game folder but the slot directory exactly as the binding
  // spells it.
  facts.identity = {std::string(install_id), *game_folder, binding->slot_directory};
  facts.artifact_id = full->second.artifact.artifact_id;
  facts.artifact_version = full->second.artifact.version;
  facts.artifact_sha256 = full->second.artifact.sha256;
  // This is the digest of the executable as it was written, while `artifact_sha256` is the one
  // recorded for the artifact; the two are not interchangeable.
  facts.runtime_sha256 = receipt->second.written.sha256;
  return facts;
}

// The ledger is not consulted, so a version can be answered even where
// `read_recorded_managed_install` finds no installation.
ConfigResult<std::string> recorded_install_version(const stdfs::path& data_folder, const BlockApp* app,
                                                   std::string_view install_id) {
  auto binding = read_slot_binding(data_folder, install_id);
  if (!binding) return fail(TaskError::not_installed);
  auto game_folder = game::canonicalize_game_directory(binding->game_root);
  // The folder's text goes into the identifier computed below, so one that is not valid UTF-8 is
  // answered as not installed.
  if (!game_folder || !text::is_valid_utf8(*game_folder)) return fail(TaskError::not_installed);
  // An error from the lookup is returned to the caller as it is, which keeps a package problem
  // apart from `not_installed`.
  auto package = RIDOD_TRY(find_mounted_gta6_package(app));
  for (const auto& version : package->game.description.versions) {
    // The id is not taken apart; it is computed anew for each version until one agrees. With two
    // versions listed, an id made from the second fails the first comparison and returns at the
    // second, while an id made for another folder matches neither.
    if (game::installation_identifier(config_game_key, version.versionId, *game_folder) == install_id)
      return version.versionId;
  }
  return fail(TaskError::not_installed);
}

// The callbacks hold their own copies of the data folder, so they stay usable after this call has
// returned.
ConfigInstallSources recorded_install_sources(stdfs::path data_folder, std::shared_ptr<const BlockApp> app) {
  ConfigInstallSources sources;
  // Weakly: the configuration host holding these sources is reached from
  // the block app, and a strong hold would keep both alive past the end.
  sources.local_save_version = [data_folder, weak = std::weak_ptr<const BlockApp>(app)](
                                   const Scope& scope) -> ConfigResult<std::string> {
    if (!scope.install) return fail(TaskError::invalid_params);
    // Once the app is gone `lock` gives an empty pointer and the call below receives null. While
    // it exists, `held` keeps it alive until the lookup has returned.
    const auto held = weak.lock();
    return recorded_install_version(data_folder, held.get(), *scope.install);
  };
  sources.managed_install = [data_folder](const Scope& scope) -> ManagedInstallAnswer {
    // A scope without an installation is a plain "none" here, whereas the version source above
    // treats it as invalid parameters.
    if (!scope.install) return std::optional<ManagedInstallFacts>();
    return read_recorded_managed_install(data_folder, *scope.install);
  };
  // Answers successfully with no folder, which is different from failing: the caller learns that
  // there is no separate save folder.
  sources.save_data_folder = [](const Scope&, const ManagedInstallFacts&) -> ConfigResult<std::optional<stdfs::path>> {
    return std::optional<stdfs::path>();
  };
  return sources;
}

}  // namespace ridod::blocks::config
