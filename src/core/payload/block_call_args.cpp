/*
 * Maps JSON argument values to typed records, and writes an artifact's identity and a backup's
 * source record. Each record type has a form that lists its members; the managed reader picks a
 * type by request name and lets that form do the reading, while the two save requests pass through
 * the shared save-call reader. Callers get either a variant holding the record or an error text.
 * The backup writer is the part that touches the disk, and the order of its steps is what keeps
 * source.json whole.
 */
#include "core/payload/block_call_args.hpp"

#include "core/crypto/sha256.hpp"
#include "core/fs/path_safety.hpp"
#include "core/payload/save_call.hpp"
#include "platform/fs.hpp"
#include "platform/system.hpp"

namespace ridod::payload {

using json::FieldOptions;
using json::RecordForm;

namespace managed_args {
// Built once on first use and kept for the program's life, so the returned reference stays valid.
// The same pattern serves every form below. The record's own namespace holds the function, so
// argument-dependent lookup can find it through the tag.
const RecordForm<InstallRead>& json_record(json::Tag<InstallRead>) {
  static const auto declared = RecordForm<InstallRead>("InstallRead").field("install_id", &InstallRead::install_id);
  return declared;
}
const RecordForm<Read>& json_record(json::Tag<Read>) {
  static const auto declared =
      RecordForm<Read>("Read").field("install_id", &Read::install_id).field("operation_id", &Read::operation_id);
  return declared;
}
const RecordForm<Apply>& json_record(json::Tag<Apply>) {
  static const auto declared =
      RecordForm<Apply>("Apply").field("plan_id", &Apply::plan_id).field("request_id", &Apply::request_id);
  return declared;
}
const RecordForm<Cancel>& json_record(json::Tag<Cancel>) {
  static const auto declared = RecordForm<Cancel>("Cancel").field("operation_id", &Cancel::operation_id);
  return declared;
}
const RecordForm<Dismiss>& json_record(json::Tag<Dismiss>) {
  static const auto declared = RecordForm<Dismiss>("Dismiss").field("plan_id", &Dismiss::plan_id);
  return declared;
}
const RecordForm<Reregister>& json_record(json::Tag<Reregister>) {
  static const auto declared = RecordForm<Reregister>("Reregister").field("plan_id", &Reregister::plan_id);
  return declared;
}
const RecordForm<ChooseSlot>& json_record(json::Tag<ChooseSlot>) {
  static const auto declared =
      RecordForm<ChooseSlot>("ChooseSlot").field("plan_id", &ChooseSlot::plan_id).field("reuse", &ChooseSlot::reuse);
  return declared;
}
// A form without fields: an empty object is the accepted input, and any member is refused as
// unlisted.
const RecordForm<RegistrationNeeded>& json_record(json::Tag<RegistrationNeeded>) {
  static const RecordForm<RegistrationNeeded> declared("RegistrationNeeded");
  return declared;
}
const RecordForm<PrepareRegistration>& json_record(json::Tag<PrepareRegistration>) {
  static const RecordForm<PrepareRegistration> declared("PrepareRegistration");
  return declared;
}
const RecordForm<OpenBackups>& json_record(json::Tag<OpenBackups>) {
  static const RecordForm<OpenBackups> declared("OpenBackups");
  return declared;
}
// Absent means no install, but an explicit null is refused, unlike operation_id in Read, where
// null also means none.
const RecordForm<LibraryRead>& json_record(json::Tag<LibraryRead>) {
  static const auto declared = RecordForm<LibraryRead>("LibraryRead")
                               .field("install_id", &LibraryRead::install_id,
                                      FieldOptions{.defaulted = true, .refuse_null = true});
  return declared;
}
}  // namespace managed_args

namespace call_args_detail {

template <class T, class Variant>
Result<Variant, std::string> read_as(const json::Value& args) {
  auto read = json::from_value<T>(args);
  if (!read) return fail(read.error().display());
  return Variant(std::move(*read));
}

// Call-variant records are objects only.
template <class T, class Variant>
Result<Variant, std::string> read_object_as(const json::Value& args) {
  // Must come before the form reads the value, since a form also accepts an array of its members.
  // An array holding one string is thus read for managed.cancel but refused for
  // host.dismiss-managed.
  if (!args.is_object()) return fail(std::string("expected an object"));
  return read_as<T, Variant>(args);
}

}  // namespace call_args_detail

using namespace call_args_detail;

Result<ManagedCallArgs, std::string> read_managed_call_args(std::string_view name, const json::Value& args) {
  using namespace managed_args;
  using V = ManagedCallArgs;
  if (name == "managed.library") return read_as<LibraryRead, V>(args);
  if (name == "managed.mods") return read_as<InstallRead, V>(args);
  if (name == "managed.state") return read_as<Read, V>(args);
  // Two requests share this record, so the variant alone doesn't tell them apart; a caller that
  // cares must keep the name.
  if (name == "managed.apply" || name == "host.inspect-managed") return read_as<Apply, V>(args);
  if (name == "managed.cancel") return read_as<Cancel, V>(args);
  if (name == "host.dismiss-managed") return read_object_as<Dismiss, V>(args);
  if (name == "host.reregister") return read_object_as<Reregister, V>(args);
  if (name == "host.choose-managed-slot") return read_object_as<ChooseSlot, V>(args);
  if (name == "host.managed-ledger-status") return read_object_as<RegistrationNeeded, V>(args);
  if (name == "host.prepare-reregister") return read_object_as<PrepareRegistration, V>(args);
  if (name == "host.open-managed-backups") return read_object_as<OpenBackups, V>(args);
  return fail("unknown request `" + std::string(name) + "`");
}

namespace save_args {
const RecordForm<State>& json_record(json::Tag<State>) {
  static const auto declared =
      RecordForm<State>("State").field("install_id", &State::install_id).field("operation_id", &State::operation_id);
  return declared;
}
const RecordForm<Restore>& json_record(json::Tag<Restore>) {
  static const auto declared =
      RecordForm<Restore>("Restore").field("plan_id", &Restore::plan_id).field("request_id", &Restore::request_id);
  return declared;
}
}  // namespace save_args

// One reader of the saves block's requests: these two are read by it.
Result<SaveCallArgs, std::string> read_save_call_args(std::string_view name, const json::Value& args) {
  // Limits the shared reader to these two names. The last return below depends on it: a call that
  // isn't a state call must be a restore.
  if (name != "save.state" && name != "save.restore") return fail("unknown request `" + std::string(name) + "`");
  // The shared reader takes name and arguments as one two-element array, so they are wrapped that
  // way. What is accepted is decided there, not by the State and Restore forms above.
  auto call = read_save_call(json::Value(json::Array{json::Value(std::string(name)), args}));
  if (!call) return fail(std::move(call).error());
  if (call->kind == SaveCallKind::state) return SaveCallArgs(save_args::State{call->install_id, call->operation_id});
  return SaveCallArgs(save_args::Restore{call->plan_id, call->request_id});
}

// The digest below covers the text this form produces, so renaming, adding or reordering fields
// changes the digest of every artifact.
const RecordForm<ArtifactIdentity>& json_record(json::Tag<ArtifactIdentity>) {
  static const auto declared = RecordForm<ArtifactIdentity>("ArtifactIdentity")
                               .field("artifact_id", &ArtifactIdentity::artifact_id)
                               .field("version", &ArtifactIdentity::version)
                               .field("sha256", &ArtifactIdentity::sha256);
  return declared;
}

// A failed write yields the fallback text instead of an error; artifact_identity_digest reports
// the same failure.
std::string write_artifact_identity(const ArtifactIdentity& identity) {
  return json::to_json_text(identity).value_or("");
}

Result<std::string, std::string> artifact_identity_digest(const ArtifactIdentity& identity) {
  auto text = json::to_json_text(identity);
  if (!text) return fail(text.error().display());
  return crypto::sha256_hex(*text);
}

// The texts are the stored spelling. The first enumerator differs from its text because default is
// a C++ keyword.
const json::EnumTable<ProfileKind>& json_enum(json::Tag<ProfileKind>) {
  static const json::EnumTable<ProfileKind> table(
      "Kind", {{"default", ProfileKind::default_profile}, {"local", ProfileKind::local}, {"library", ProfileKind::library}});
  return table;
}

// Encodes fully before touching the folder, then checks the paths, writes and flushes the
// temporary, and renames it last. Encoding trouble comes back as BackupSourceFailure, everything
// from the file system as IoError.
Result<void, std::variant<BackupSourceFailure, IoError>> write_backup_source_file(const std::filesystem::path& folder,
                                                                                  const FrozenSource& source) {
  using Failure = std::variant<BackupSourceFailure, IoError>;
  json::Writer w(json::Style::compact);
  w.begin_object();
  w.key("tree");
  json::write(w, source.tree);
  w.key("steamTimes");
  json::write(w, source.steam_times);
  w.key("liveAutomatic");
  json::write(w, source.live_automatic);
  w.end_object();
  auto encoded = std::move(w).finish();
  // Oversized text counts as an encoding failure too; exactly 8388608 bytes still pass.
  if (!encoded || encoded->size() > max_backup_source_bytes) return fail(Failure(BackupSourceFailure::encoding));
  const std::string& text = *encoded;

  const auto target = folder / "source.json";
  const auto temp = folder / ".source.json.tmp";
  // Both names are checked, because a link at either one could lead the write or the rename
  // outside the folder.
  if (!fs::refuse_link_or_reparse_path(target) || !fs::refuse_link_or_reparse_path(temp)) {
    return fail(Failure(IoError::custom(IoErrorKind::permission_denied, "link on the path of source.json")));
  }
  // Refuse early when the record exists: nothing is written then.
  if (auto existing = platform::metadata_no_follow(target); existing) {
    // No system call has failed at this point, so the error is built by hand to match what the
    // system would report.
    return fail(Failure(IoError::from_os(win_error::file_exists, "The file exists.")));
  }
  (void)platform::remove_file(temp);  // a leftover of an earlier crash
  {
    // Asks for a new file, which is why a leftover is removed first. That removal's result is
    // ignored, as a leftover that stays makes this open fail.
    auto file = platform::File::open(temp, {.mode = platform::OpenMode::write_new, .no_follow = true});
    if (!file) return fail(Failure(file.error()));
    // Each step runs only if the one before succeeded, so written holds the first error. The flush
    // has to precede the rename, or a crash could leave the final name on incomplete data.
    auto written = file->write_all(text);
    if (written) written = file->sync();
    if (written) written = file->close();
    if (!written) {
      (void)platform::remove_file(temp);
      return fail(Failure(written.error()));
    }
  }
  // Stopping here leaves a complete temporary and no source.json; a later call deletes the
  // temporary and starts again.
  platform::crash_point(crash_backup_source_after_temp_synced);
  // The deciding check for an existing record: one created after the earlier test still makes this
  // fail rather than be overwritten.
  auto moved = platform::rename_no_replace(temp, target);
  if (!moved) {
    (void)platform::remove_file(temp);
    return fail(Failure(moved.error()));
  }
  return ok;
}

}  // namespace ridod::payload
