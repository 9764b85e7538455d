/*
 * Adds a GpuPreference entry to the current-user registry value named after a vantle.exe path, and
 * can later put the earlier value back. Applying first saves the earlier text in a JSON record
 * under the data folder, then writes the new value to the program's own hive file. Restoring works
 * out from that record what applying would have written, and puts the earlier text back just when
 * the value still equals it. Apply and restore share one mutex, and their order of writes is
 * chosen so that a crash between two steps leaves a state that a later restore can settle.
 */
#include "blocks/game/gpu_preference.hpp"

#include <mutex>

#include "core/crypto/sha256.hpp"
#include "core/fs/data_dirs.hpp"
#include "core/fs/durable_write.hpp"
#include "core/fs/file_read.hpp"
#include "core/fs/path_safety.hpp"
#include "core/json/json.hpp"
#include "core/json/writer.hpp"
#include "core/log/log.hpp"
#include "core/text/path_text.hpp"
#include "core/text/unicode.hpp"
#include "platform/fs.hpp"
#include "platform/process_list.hpp"
#include "platform/registry.hpp"
#include "platform/system.hpp"

namespace ridod::blocks::game {
namespace gpu_preference_detail {

// Holds for both directions: applying refuses to write a larger record, because the restore could
// not read it back.
constexpr std::uint64_t gpu_record_cap = 65536;
constexpr std::string_view own_user_hive = "user.reg";

GpuPreferenceError gpu_error(GpuPreferenceErrorKind kind, std::string message) {
  return GpuPreferenceError{kind, std::move(message)};
}

// One lock for the whole process, taken by the apply and restore entry points. It is not
// recursive, so code that runs under it must call restore_gpu_locked and not
// restore_vantle_gpu_preference. It does not hold back other processes, which is why values are
// read again and compared before they are replaced.
std::mutex& gpu_preference_lock() {
  static std::mutex lock;
  return lock;
}

// Folds A to Z alone and compares other bytes exactly, so the result does not depend on the
// locale. "BIN" equals "bin", while an accented letter differs from its capital.
bool gpu_ascii_equal_fold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

std::string_view gpu_trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The program's own current-user hive as records; a missing file holds none.
Result<std::vector<platform::RegistryKeyRecord>, GpuPreferenceError> read_own_user_hive(
    const GpuPreferenceHives& hives) {
  const auto path = hives.own / std::string(own_user_hive);
  auto status = platform::metadata_no_follow(path);
  if (!status) {
    // Only "not found" may count as an empty hive. If another failure did too, the next write
    // would replace the whole file with one that holds just the new value.
    if (status.error().is_not_found()) return std::vector<platform::RegistryKeyRecord>{};
    return fail(gpu_error(GpuPreferenceErrorKind::io, status.error().display()));
  }
  auto text = fs::read_regular_file_capped(path, platform::registry_hive_cap);
  if (!text) return fail(gpu_error(GpuPreferenceErrorKind::io, text.error().display()));
  return platform::parse_wine_registry_text(*text);
}

// A missing value is written as null and an empty one as "", so the two stay apart when the record
// is read back.
std::string write_gpu_record(const std::string& program, const std::optional<std::string>& original) {
  json::Writer w;
  w.begin_object();
  w.key("program");
  w.string(program);
  w.key("original");
  if (original) w.string(*original);
  else w.null();
  w.end_object();
  return w.text();
}

// What a restore needs: the program path, which is also the registry value's name, and the value's
// text before the change, with nullopt for no value at all.
struct GpuRecord {
  std::string program;
  std::optional<std::string> original;
};

Result<GpuRecord, GpuPreferenceError> read_gpu_record(const std::filesystem::path& path) {
  auto text = fs::read_regular_file_capped(path, gpu_record_cap);
  if (!text) return fail(gpu_error(GpuPreferenceErrorKind::io, text.error().display()));
  auto value = json::from_text<json::Value>(*text);
  if (!value || !value->is_object()) {
    return fail(gpu_error(GpuPreferenceErrorKind::invalid_data, "the graphics preference record is not readable"));
  }
  const auto& object = value->as_object();
  const auto* program = object.find("program");
  const auto* original = object.find("original");
  // Both keys must be there. A record without "original" is refused and not read as null, since
  // that would claim there had been no earlier value.
  if (program == nullptr || !program->is_string() || original == nullptr ||
      !(original->is_string() || original->is_null())) {
    return fail(gpu_error(GpuPreferenceErrorKind::invalid_data, "the graphics preference record is not readable"));
  }
  GpuRecord record{program->as_string(), std::nullopt};
  if (original->is_string()) record.original = original->as_string();
  return record;
}

Result<void, GpuPreferenceError> delete_gpu_record(const std::filesystem::path& path) {
  auto removed = platform::remove_file(path);
  // A record that is already gone counts as deleted, so the call can be repeated.
  if (!removed && !removed.error().is_not_found()) {
    return fail(gpu_error(GpuPreferenceErrorKind::io,
                          "could not delete the graphics preference record: " + removed.error().display()));
  }
  return {};
}

// The folder text a record and a live program are compared by.
std::string gpu_folder_text(const std::filesystem::path& program) {
  return text::normalize_windows_path_text(program.parent_path().string());
}

// The restore's body, with the preference lock held.
Result<void, GpuPreferenceError> restore_gpu_locked(const GpuPreferenceHives& hives,
                                                    const std::filesystem::path& data_folder,
                                                    const std::filesystem::path& record_path, GpuRestoreMode mode) {
  auto status = platform::metadata_no_follow(record_path);
  // No record: nothing of the program's to undo.
  if (!status && status.error().is_not_found()) return {};
  if (!status) return fail(gpu_error(GpuPreferenceErrorKind::io, status.error().display()));
  // Something other than a regular file at the record's path is left alone and reported as
  // success.
  if (!status->is_regular()) return {};
  auto record = RIDOD_TRY(read_gpu_record(record_path));
  // The record's file name is worked out again from the program it names. A record that was
  // copied, renamed or edited to name another program fails here, before the registry is touched.
  auto own_path = RIDOD_TRY(vantle_gpu_preference_key(data_folder, std::filesystem::path(record.program)));
  if (own_path.lexically_normal() != record_path.lexically_normal()) {
    return fail(gpu_error(GpuPreferenceErrorKind::invalid_data,
                          "the graphics preference record names another program"));
  }
  // With keep_live the restore goes ahead in two cases: the program is gone, or its folder now
  // resolves to a different place than the recorded path. Otherwise the value and the record both
  // stay.
  if (mode == GpuRestoreMode::keep_live) {
    const std::filesystem::path program(record.program);
    auto live = platform::metadata_no_follow(program);
    if (live) {
      auto folder = fs::canonicalize_real_directory(program.parent_path());
      // A folder that cannot be resolved does not prove that the program is gone, so nothing is
      // undone. The same goes below for a status error other than "not found".
      if (!folder) return {};
      if (text::normalize_windows_path_text(folder->string()) == gpu_folder_text(program)) return {};
    } else if (!live.error().is_not_found()) {
      return {};
    }
  }
  // Rebuilds the text that applying wrote, so the record need not store it. An original of "A=1"
  // gives "A=1;GpuPreference=2;". No result means the original already had a preference, and
  // applying never writes such a record.
  auto expected = compose_gpu_preference_value(record.original);
  if (!expected) {
    return fail(gpu_error(GpuPreferenceErrorKind::invalid_data,
                          "the graphics preference record already held a preference"));
  }
  auto current = read_gpu_preference_value(hives, record.program);
  if (!current) {
    // A value that is no longer text cannot be the one written here, so it is left as it is and
    // just the record goes.
    if (current.error().kind != GpuPreferenceErrorKind::invalid_data) return fail(std::move(current).error());
    return delete_gpu_record(record_path);
  }
  // Any other value was changed by someone else since, and is kept. The value is put back before
  // the record is deleted: after a crash in between, the next restore finds the original, sees
  // that it differs from the expected text and merely deletes the record. If the write fails, the
  // record stays for another try.
  if (*current && **current == *expected) {
    RIDOD_TRY_VOID(write_gpu_preference_value(hives, record.program, record.original));
    platform::crash_point(crash_gpu_restore_after_value);
  }
  return delete_gpu_record(record_path);
}

}  // namespace gpu_preference_detail

using namespace gpu_preference_detail;

GpuPreferenceHives gpu_preference_hives_of(const std::filesystem::path& data_folder) {
  GpuPreferenceHives hives;
  hives.wine_prefix = platform::default_wine_prefix();
  hives.own = data_folder / "registry";
  return hives;
}

Result<std::filesystem::path, GpuPreferenceError> vantle_gpu_preference_key(const std::filesystem::path& data_folder,
                                                                            const std::filesystem::path& program) {
  const std::string text = program.string();
  // The file name must match exactly while the folder may differ in case: "/r/BIN/vantle.exe" is
  // accepted and "/r/bin/Vantle.exe" is refused. Relative paths and text that is not UTF-8 are
  // refused too.
  if (!text::is_valid_utf8(text) || !program.is_absolute() || program.filename() != "vantle.exe" ||
      !gpu_ascii_equal_fold(program.parent_path().filename().string(), "bin")) {
    return fail(gpu_error(GpuPreferenceErrorKind::invalid_input, "not a vantle runtime program: " + text));
  }
  // Hashes the normalized text, so spellings that normalize alike share one record, and the file
  // name has a fixed length whatever the path.
  const auto digest = crypto::sha256_hex(text::normalize_windows_path_text(text));
  return data_folder / std::string(gpu_preference_records_folder) / (digest + ".json");
}

Result<std::optional<std::string>, GpuPreferenceError> read_gpu_preference_value(const GpuPreferenceHives& hives,
                                                                                 std::string_view name) {
  // Loads the hives anew on each call, so a second read within one operation can notice a change
  // made since the first.
  const auto registry = platform::Registry::load(hives.wine_prefix, hives.own);
  auto text = registry.read_string(platform::RegistryRoot::current_user, gpu_preference_subkey, name);
  if (!text) {
    // Tells a value that exists but is not a string from one that is absent. The first is an
    // error, which makes applying stop before it writes; the second is an empty optional.
    if (registry.value_exists(platform::RegistryRoot::current_user, gpu_preference_subkey, name)) {
      return fail(gpu_error(GpuPreferenceErrorKind::invalid_data, "the graphics preference is not a text"));
    }
    return std::optional<std::string>{};
  }
  if (text->find('\0') != std::string::npos || !text::is_valid_utf8(*text)) {
    return fail(gpu_error(GpuPreferenceErrorKind::invalid_data, "the graphics preference is not a text"));
  }
  return std::optional<std::string>{std::move(*text)};
}

Result<void, GpuPreferenceError> write_gpu_preference_value(const GpuPreferenceHives& hives, std::string_view name,
                                                            const std::optional<std::string>& data) {
  // Reads the whole hive, changes one value and writes the whole file back, so two overlapping
  // calls could lose one of the changes. This function takes no lock itself; apply and restore
  // call it with the preference lock held. Reads use both hives, but writes go to the program's
  // own one alone.
  auto records = RIDOD_TRY(read_own_user_hive(hives));
  platform::set_registry_string(records, gpu_preference_subkey, name, data);
  auto written = fs::write_file_atomically(hives.own / std::string(own_user_hive),
                                           platform::write_wine_registry_text(records));
  if (!written) return fail(gpu_error(GpuPreferenceErrorKind::io, written.error().display()));
  return {};
}

std::optional<std::string> compose_gpu_preference_value(const std::optional<std::string>& existing) {
  const std::string base = existing.value_or("");
  std::size_t start = 0;
  // The bound includes base.size() so that an empty text, or the empty piece after a last
  // semicolon, is still one valid round. start then becomes size + 1 and the loop ends.
  while (start <= base.size()) {
    std::size_t end = base.find(';', start);
    if (end == std::string::npos) end = base.size();
    std::string_view entry = std::string_view(base).substr(start, end - start);
    const std::size_t equals = entry.find('=');
    // Without an equals sign, substr takes the whole entry, so a bare "GpuPreference" counts as
    // well. Case and surrounding blanks are ignored: "A=1; gpupreference = 1" gives nullopt, and
    // the user's own choice stands.
    if (gpu_ascii_equal_fold(gpu_trim(entry.substr(0, equals)), "GpuPreference")) return std::nullopt;
    start = end + 1;
  }
  std::string composed = base;
  // Adds the separator just where it is missing: "A=1" and "A=1;" both become
  // "A=1;GpuPreference=2;", and no value or an empty one becomes "GpuPreference=2;".
  if (!composed.empty() && composed.back() != ';') composed.push_back(';');
  composed += "GpuPreference=2;";
  return composed;
}

Result<void, GpuPreferenceError> apply_vantle_gpu_preference(const GpuPreferenceHives& hives,
                                                             const std::filesystem::path& data_folder,
                                                             const std::filesystem::path& program) {
  std::lock_guard lock(gpu_preference_lock());
  auto record = RIDOD_TRY(vantle_gpu_preference_key(data_folder, program));
  const std::string name = program.string();
  auto current = RIDOD_TRY(read_gpu_preference_value(hives, name));
  auto next = compose_gpu_preference_value(current);
  // Also the way out when this was applied before: the value then holds the entry already. Going
  // on would overwrite the record with the changed text as its original, and the real one would be
  // lost.
  if (!next) return {};
  const std::string text = write_gpu_record(name, current);
  if (text.size() > gpu_record_cap) {
    return fail(gpu_error(GpuPreferenceErrorKind::invalid_data, "the graphics preference record is too large"));
  }
  // The record must be on disk before the value changes, or a crash in between would leave a
  // preference that nothing could undo. A record whose value was never written does no harm, as
  // the restore sees another text and just deletes it.
  auto written = fs::write_file_atomically(record, text);
  if (!written) return fail(gpu_error(GpuPreferenceErrorKind::io, written.error().display()));
  platform::crash_point(crash_gpu_after_record);
  // Someone else changed the entry meanwhile: the record would undo theirs.
  auto again = read_gpu_preference_value(hives, name);
  // A failed second read is treated like a change. Both end as success, with no preference set.
  if (!again || *again != current) {
    (void)delete_gpu_record(record);
    return {};
  }
  auto set = write_gpu_preference_value(hives, name, next);
  if (!set) {
    auto after = read_gpu_preference_value(hives, name);
    // A failed write may still have reached the file, so the value is read once more. The record
    // is kept if the new text is there, because it is still needed to undo it, and deleted
    // otherwise. The caller gets the write's error either way.
    if (!after || !*after || **after != *next) (void)delete_gpu_record(record);
    return fail(std::move(set).error());
  }
  platform::crash_point(crash_gpu_after_value);
  return {};
}

Result<void, GpuPreferenceError> restore_vantle_gpu_preference(const GpuPreferenceHives& hives,
                                                               const std::filesystem::path& data_folder,
                                                               const std::filesystem::path& record,
                                                               GpuRestoreMode mode) {
  std::lock_guard lock(gpu_preference_lock());
  return restore_gpu_locked(hives, data_folder, record, mode);
}

// Goes through the saved records and undoes those whose program is gone or has moved. Each restore
// takes the lock for itself, so it must not be held here. Results are dropped, so that one
// unreadable record does not keep the others from being handled.
void sweep_vantle_gpu_preferences(const GpuPreferenceHives& hives, const std::filesystem::path& data_folder) {
  const auto folder = data_folder / std::string(gpu_preference_records_folder);
  // A records folder that fails the link check is not listed at all.
  if (!fs::refuse_link_or_reparse_path(folder)) return;
  auto entries = platform::list_directory(folder);
  if (!entries) return;
  for (const auto& entry : *entries) {
    const std::filesystem::path name(entry.name);
    if (name.extension() != ".json") continue;
    (void)restore_vantle_gpu_preference(hives, data_folder, folder / name, GpuRestoreMode::keep_live);
  }
}

void remove_vantle_gpu_preference(const GpuPreferenceHives& hives, const std::filesystem::path& data_folder,
                                  const std::filesystem::path& runtime_root) {
  auto record = vantle_gpu_preference_key(data_folder, runtime_root / "bin" / "vantle.exe");
  if (!record) return;
  // Uses restore and not keep_live, so the preference is undone even while the program is still on
  // disk. A failure is logged and not returned, so the caller goes on without knowing; a root that
  // gives no valid key ends silently above.
  auto restored = restore_vantle_gpu_preference(hives, data_folder, *record, GpuRestoreMode::restore);
  if (!restored) {
    log::write_log_line("[blocks] could not remove the Vantle graphics preference: " + restored.error().message);
  }
}

}  // namespace ridod::blocks::game
