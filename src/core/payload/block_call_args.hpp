// Argument records that block pages send to the managed-mods and
// local-saves hosts, read here for those hosts, and small records written
// for other services: the identity of a managed-mod artifact, the kind of
// a save profile, and the source record of an automatic backup.
//
// Argument records refuse every member they do not list and match names
// byte for byte; strings are kept exactly as sent (an empty one is taken).
// Plain records also take the array of their members in order (with
// exactly as many elements); the call-variant records and the two
// local-saves records take only an object. A host never shows the
// reader's text: it answers invalid_params with its own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/base/io_error.hpp"
#include "core/base/result.hpp"
#include "core/json/json.hpp"

namespace ridod::payload {

// ---- The managed host's call arguments ----------------------------------------------
namespace managed_args {
struct InstallRead {
  std::string install_id;
  friend bool operator==(const InstallRead&, const InstallRead&) = default;
};
struct Read {
  std::string install_id;
  std::optional<std::string> operation_id;  // null and absent: none
  friend bool operator==(const Read&, const Read&) = default;
};
struct Apply {
  std::string plan_id;
  std::string request_id;
  friend bool operator==(const Apply&, const Apply&) = default;
};
struct Cancel {
  std::string operation_id;
  friend bool operator==(const Cancel&, const Cancel&) = default;
};
struct Dismiss {
  std::string plan_id;
  friend bool operator==(const Dismiss&, const Dismiss&) = default;
};
struct Reregister {
  std::string plan_id;
  friend bool operator==(const Reregister&, const Reregister&) = default;
};
struct ChooseSlot {
  std::string plan_id;
  bool reuse = false;
  friend bool operator==(const ChooseSlot&, const ChooseSlot&) = default;
};
struct RegistrationNeeded {
  friend bool operator==(const RegistrationNeeded&, const RegistrationNeeded&) = default;
};
struct PrepareRegistration {
  friend bool operator==(const PrepareRegistration&, const PrepareRegistration&) = default;
};
struct OpenBackups {
  friend bool operator==(const OpenBackups&, const OpenBackups&) = default;
};
// "managed.library" reads `LibraryRead` (block_requests.hpp).
struct LibraryRead {
  std::optional<std::string> install_id;
  friend bool operator==(const LibraryRead&, const LibraryRead&) = default;
};
const json::RecordForm<InstallRead>& json_record(json::Tag<InstallRead>);
const json::RecordForm<Read>& json_record(json::Tag<Read>);
const json::RecordForm<Apply>& json_record(json::Tag<Apply>);
const json::RecordForm<Cancel>& json_record(json::Tag<Cancel>);
const json::RecordForm<Dismiss>& json_record(json::Tag<Dismiss>);
const json::RecordForm<Reregister>& json_record(json::Tag<Reregister>);
const json::RecordForm<ChooseSlot>& json_record(json::Tag<ChooseSlot>);
const json::RecordForm<RegistrationNeeded>& json_record(json::Tag<RegistrationNeeded>);
const json::RecordForm<PrepareRegistration>& json_record(json::Tag<PrepareRegistration>);
const json::RecordForm<OpenBackups>& json_record(json::Tag<OpenBackups>);
const json::RecordForm<LibraryRead>& json_record(json::Tag<LibraryRead>);
}  // namespace managed_args

using ManagedCallArgs =
    std::variant<managed_args::LibraryRead, managed_args::InstallRead, managed_args::Read, managed_args::Apply,
                 managed_args::Cancel, managed_args::Dismiss, managed_args::Reregister, managed_args::ChooseSlot,
                 managed_args::RegistrationNeeded, managed_args::PrepareRegistration, managed_args::OpenBackups>;

// The arguments of one of the twelve request names whose records are fixed
// here ("managed.library", "managed.mods", "managed.state", "managed.apply",
// "managed.cancel", "host.inspect-managed", "host.dismiss-managed",
// "host.managed-ledger-status", "host.prepare-reregister",
// "host.reregister", "host.open-managed-backups",
// "host.choose-managed-slot"); another name fails.
Result<ManagedCallArgs, std::string> read_managed_call_args(std::string_view name, const json::Value& args);

// ---- The local-saves host's "save.state" and "save.restore" -------------------------
namespace save_args {
struct State {
  std::string install_id;
  std::optional<std::string> operation_id;
  friend bool operator==(const State&, const State&) = default;
};
struct Restore {
  std::string plan_id;
  std::string request_id;
  friend bool operator==(const Restore&, const Restore&) = default;
};
const json::RecordForm<State>& json_record(json::Tag<State>);
const json::RecordForm<Restore>& json_record(json::Tag<Restore>);
}  // namespace save_args
using SaveCallArgs = std::variant<save_args::State, save_args::Restore>;
Result<SaveCallArgs, std::string> read_save_call_args(std::string_view name, const json::Value& args);

// ---- Records written for other services ---------------------------------------------
// {"artifactId","version","sha256"}, compact.
struct ArtifactIdentity {
  std::string artifact_id;
  std::string version;
  std::string sha256;
  friend bool operator==(const ArtifactIdentity&, const ArtifactIdentity&) = default;
};
const json::RecordForm<ArtifactIdentity>& json_record(json::Tag<ArtifactIdentity>);
std::string write_artifact_identity(const ArtifactIdentity& identity);
// The lowercase hex SHA-256 of the compact text; names the copies of
// artifacts the managed engine keeps aside.
Result<std::string, std::string> artifact_identity_digest(const ArtifactIdentity& identity);

// The kind of a save profile: "default", "local", "library".
enum class ProfileKind { default_profile, local, library };
const json::EnumTable<ProfileKind>& json_enum(json::Tag<ProfileKind>);

// The description of where an automatic backup's saves came from,
// "source.json" of its "source" folder: {"tree", "steamTimes",
// "liveAutomatic"}. The tree and the Steam time facts are the save store's
// own records, kept here as JSON values (null facts: none).
struct FrozenSource {
  json::Value tree;
  json::Value steam_times;
  bool live_automatic = false;
};
inline constexpr std::uint64_t max_backup_source_bytes = 8388608;
inline constexpr std::string_view crash_backup_source_after_temp_synced = "backup-source.after-temp-synced";
enum class BackupSourceFailure { encoding };
// Writes "source.json" in `folder` only when it does not exist yet. The
// text goes to a flushed temporary sibling first and is moved to its name
// without replacing, so a crash leaves no file or a whole one and never a
// partly written one. An existing file fails with the system's "already
// exists" error and is left as it was.
Result<void, std::variant<BackupSourceFailure, IoError>> write_backup_source_file(const std::filesystem::path& folder,
                                                                                  const FrozenSource& source);

}  // namespace ridod::payload
