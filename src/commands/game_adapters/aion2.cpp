#include "commands/game_adapters/aion2.hpp"

#include <algorithm>
#include <map>

#include "commands/game_adapters/aion2_manifest.hpp"
#include "commands/game_adapters/game_files.hpp"
#include "commands/ledger/bookkeeping.hpp"
#include "commands/ledger/ledger_store.hpp"
#include "commands/ledger/package_files.hpp"
#include "commands/ledger/restore.hpp"
#include "core/crypto/sha256.hpp"
#include "core/json/json.hpp"
#include "core/json/writer.hpp"
#include "core/log/log.hpp"
#include "core/log/log_sink.hpp"
#include "core/text/path_text.hpp"
#include "core/zip/reader.hpp"
#include "platform/fs.hpp"
#include "platform/system.hpp"

namespace ridod::game_adapters {

namespace stdfs = std::filesystem;

namespace {

constexpr std::uint64_t a2_manifest_cap = 1048576;
constexpr std::string_view a2_clear_failed_text = "安装没完成，没能清掉旧版汉化文件，请关闭游戏后再试";
constexpr std::string_view a2_game_updated_text = "游戏已经更新过，清掉旧版汉化后没有接着装。请先验证（修复）游戏文件再装";
constexpr std::string_view a2_not_restored_text = "安装没完成，有些游戏文件没能恢复，请再点一次安装，或者点还原";
constexpr std::string_view a2_restored_text = "安装没完成，游戏文件已恢复成原版，汉化未安装，可以再装一次";
constexpr std::string_view a2_old_record_text = "备份文件失败: 旧安装记录尚未清除";

std::string a2_slashes(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

bool a2_is_hex64(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// A manifest record read as an object (listed keys only) or as an array
// of its field values in declared order.
class A2Record {
public:
  static std::optional<A2Record> of(const json::Value& value, std::initializer_list<std::string_view> names) {
    A2Record record;
    if (value.is_object()) {
      for (std::string_view name : names) {
        if (const json::Value* v = value.as_object().find(name); v != nullptr && !v->is_null()) {
          record.fields_.emplace_back(name, v);
        }
      }
      return record;
    }
    if (!value.is_array() || value.as_array().size() > names.size()) return std::nullopt;
    std::size_t i = 0;
    for (std::string_view name : names) {
      if (i >= value.as_array().size()) break;
      const json::Value& v = value.as_array()[i++];
      if (!v.is_null()) record.fields_.emplace_back(name, &v);
    }
    return record;
  }
  // None when absent or null.
  const json::Value* find(std::string_view name) const {
    for (const auto& [key, v] : fields_) {
      if (key == name) return v;
    }
    return nullptr;
  }
  const std::string* text(std::string_view name) const {
    const json::Value* v = find(name);
    return v && v->is_string() ? &v->as_string() : nullptr;
  }
  std::optional<std::uint64_t> count(std::string_view name) const {
    const json::Value* v = find(name);
    if (!v || v->kind() != json::Kind::unsigned_int) return std::nullopt;
    return v->as_unsigned();
  }

private:
  std::vector<std::pair<std::string_view, const json::Value*>> fields_;
};

std::vector<std::string> a2_loader_targets(const stdfs::path& root) {
  std::vector<std::string> out;
  for (std::string_view p : aion2_loader_paths) out.push_back(ledger::path_text(aion2_path_under_root(root, p)));
  return out;
}

void a2_remove_unrecorded_loader(const ledger::Ledger& l, const stdfs::path& root);

bool a2_in_list(const std::vector<std::string>& list, std::string_view path) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& p) { return text::paths_equal_normalized(p, path); });
}

// SHA-256 and size of a file; none when it is missing.
struct A2Facts {
  std::uint64_t size = 0;
  std::string sha256;
};
Result<std::optional<A2Facts>, std::string> a2_read_facts(const stdfs::path& path) {
  auto file = platform::File::open(path, platform::OpenOptions{});
  if (!file) {
    if (file.error().is_not_found()) return std::optional<A2Facts>{};
    return fail(ledger::path_failure(ledger::file_read_failed_prefix, path, file.error()));
  }
  crypto::Sha256 hash;
  std::vector<std::byte> buffer(1 << 20);
  std::uint64_t size = 0;
  for (;;) {
    auto got = file->read(buffer);
    if (!got) return fail(ledger::path_failure(ledger::file_read_failed_prefix, path, got.error()));
    if (*got == 0) break;
    hash.update(std::string_view(reinterpret_cast<const char*>(buffer.data()), *got));
    size += *got;
  }
  return std::optional<A2Facts>(A2Facts{size, hash.finish_hex()});
}

json::Value a2_facts_value(const std::optional<A2Facts>& facts) {
  if (!facts) return json::Value();
  json::Object out;
  out.insert_or_assign("size", json::Value(facts->size));
  out.insert_or_assign("sha256", json::Value(facts->sha256));
  return json::Value(std::move(out));
}

Result<std::string, std::string> a2_install_key(const stdfs::path& root) {
  auto canonical = platform::canonicalize(root);
  if (!canonical) return fail("读取游戏目录失败: " + canonical.error().display());
  return text::normalize_path_for_compare(ledger::path_text(*canonical));
}

// Writes bytes through the target's ".tmp" sibling.
Result<void, std::string> a2_write_bytes_via_tmp(const stdfs::path& target, std::string_view bytes) {
  if (auto made = platform::make_directories(target.parent_path()); !made) {
    return fail(std::string(ledger::create_dir_failed_prefix) + made.error().display());
  }
  const stdfs::path temporary = ledger::with_suffix(target, ".tmp");
  {
    auto out = platform::File::open(temporary, platform::OpenOptions{platform::OpenMode::write_truncate, true, false});
    if (!out) return fail(std::string(ledger::create_file_failed_prefix) + out.error().display());
    auto written = out->write_all(bytes);
    if (written) written = out->sync();
    if (!written) {
      (void)platform::remove_file(temporary);
      return fail(std::string(ledger::extract_failed_prefix) + written.error().display());
    }
  }
  (void)ledger::clear_readonly_attribute(target);
  if (auto moved = platform::rename_replace(temporary, target); !moved) {
    (void)platform::remove_file(temporary);
    return fail(std::string(ledger::create_file_failed_prefix) + moved.error().display());
  }
  return ok;
}

std::string a2_with_cause(std::string_view lead, std::string_view cause) {
  return std::string(lead) + "（" + std::string(cause) + "）";
}

Result<void, std::string> a2_outcome_after_cleared(const ledger::RestoreResultView& report) {
  if (report.game_updated != 0) return fail(std::string(a2_game_updated_text));
  if (!report.needs_repair_files.empty()) {
    return fail(ledger::format_file_list_message(report.needs_repair_files, report.needs_repair_files.size(),
                                                 ledger::already_cleared_note));
  }
  return ok;
}

// Rolls back the install's records of `targets` (all of the install when
// empty) over a scratch ledger; what the engine leaves goes back at the end.
Result<ledger::RestoreResultView, std::string> a2_roll_back_files(ledger::Ledger& l, const stdfs::path& root,
                                                                  const std::vector<std::string>& targets) {
  const std::string root_text = ledger::path_text(root);
  const auto loaders = a2_loader_targets(root);
  if (targets.empty()) return ledger::restore_aion2_install_from_ledger(l, root_text, std::nullopt, loaders);
  ledger::Ledger scratch;
  std::vector<ledger::Entry> kept;
  for (auto& e : l.entries) {
    if (ledger::entry_of_install(e, aion2_key, root_text) && a2_in_list(targets, e.path)) {
      scratch.entries.push_back(std::move(e));
    } else {
      kept.push_back(std::move(e));
    }
  }
  l.entries = std::move(kept);
  auto report = ledger::restore_aion2_install_from_ledger(scratch, root_text, std::nullopt, loaders);
  for (auto& e : scratch.entries) l.entries.push_back(std::move(e));
  return report;
}

// Refuses, before anything changes, an install that would lose originals:
// a recorded file whose backup is gone (or holds this program's own
// content) while the game file is gone too or still holds what was written.
Result<void, std::string> a2_check_originals_kept(const ledger::Ledger& l, const stdfs::path& root) {
  const std::string root_text = ledger::path_text(root);
  RIDOD_TRY_VOID(ledger::check_ledger_records_in_root(l, aion2_key, root_text));
  const auto loaders = a2_loader_targets(root);
  ledger::RestoreResultView lost;
  for (const auto& e : l.entries) {
    if (!ledger::entry_of_install(e, aion2_key, root_text) || !e.backup || a2_in_list(loaders, e.path)) continue;
    const stdfs::path backup(*e.backup);
    const stdfs::path target(e.path);
    auto probe = ledger::probe_path_kind(backup);
    if (!probe) return fail(std::move(probe).error());
    if (!std::holds_alternative<ledger::PathMissing>(*probe)) {
      bool ours = !e.snapshot_backup && e.written && ledger::file_matches_any_digest(backup, {*e.written});
      if (ours) {
        auto official = ledger::file_sha256_in_list(backup, e.official);
        if (!official) return fail(std::move(official).error());
        ours = !*official;
      }
      if (!ours) continue;
    }
    auto target_probe = ledger::probe_path_kind(target);
    if (!target_probe) return fail(std::move(target_probe).error());
    bool is_lost = std::holds_alternative<ledger::PathMissing>(*target_probe);
    if (!is_lost) {
      auto official = ledger::file_sha256_in_list(target, e.official);
      if (!official) return fail(std::move(official).error());
      is_lost = !*official && e.written && ledger::file_matches_any_digest(target, {*e.written});
    }
    if (is_lost) ledger::record_relative_path_under_root(lost, root_text, e.path);
  }
  if (!lost.needs_repair_files.empty()) {
    return fail(ledger::format_file_list_message(lost.needs_repair_files, lost.needs_repair_files.size(),
                                                 ledger::stopped_before_note));
  }
  return ok;
}

// Puts a previous install of this folder back before a new one writes.
Result<void, std::string> a2_clear_previous_install(ledger::Ledger& l, const stdfs::path& ledger_path,
                                                    const stdfs::path& root, const std::vector<std::string>& targets) {
  const std::string root_text = ledger::path_text(root);
  bool something = false;
  for (const auto& e : l.entries) something |= ledger::entry_of_install(e, aion2_key, root_text) && !a2_in_list(targets, e.path);
  for (const auto& d : l.created_dirs) something |= ledger::dir_of_install(d, aion2_key, root_text) && !a2_in_list(targets, d.path);
  if (!something) return ok;
  RIDOD_TRY_VOID(a2_check_originals_kept(l, root));
  auto report = a2_roll_back_files(l, root, {});
  RIDOD_TRY_VOID(ledger::save_install_ledger(ledger_path, l));
  if (!report) return fail(std::string(a2_clear_failed_text) + ": " + report.error());
  return a2_outcome_after_cleared(*report);
}

Result<LocalizationWriteResult, std::string> a2_install_loader(const zip::ZipArchive& archive, const Aion2Request& request,
                                                               ledger::Ledger& l) {
  const stdfs::path& root = request.root;
  const std::string root_text = ledger::path_text(root);
  std::vector<std::size_t> entries;
  for (std::size_t i = 0; i < 3; ++i) {
    std::optional<std::size_t> found;
    for (const auto& entry : archive.entries()) {
      if (equal_ascii_nocase(entry.name, aion2_loader_paths[i])) {
        found = entry.index;
        break;
      }
    }
    if (!found) return fail(std::string(unknown_package_text));
    entries.push_back(*found);
  }
  std::vector<stdfs::path> targets;
  for (std::string_view p : aion2_loader_paths) targets.push_back(aion2_path_under_root(root, p));
  for (const auto& t : targets) {
    if (!ledger::check_path_inside_install_root(root_text, ledger::path_text(t))) return fail(std::string(unknown_package_text));
  }
  std::vector<std::string> target_texts;
  for (const auto& t : targets) target_texts.push_back(ledger::path_text(t));
  RIDOD_TRY_VOID(a2_clear_previous_install(l, request.ledger_path, root, target_texts));
  for (std::size_t i = 0; i < 3; ++i) {
    std::optional<ledger::Fp> print;
    if (auto bytes = archive.read_entry(entries[i])) {
      print = ledger::fingerprint_bytes(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    }
    RIDOD_TRY_VOID(ledger::replace_ledger_entry_for_install(l.entries, aion2_key, root_text, targets[i], print,
                                                            std::nullopt, ledger::MustExist::no));
  }
  const bool signature = static_cast<bool>(platform::metadata_no_follow(targets[3]));
  if (signature) {
    RIDOD_TRY_VOID(ledger::replace_ledger_entry_for_install(l.entries, aion2_key, root_text, targets[3], std::nullopt,
                                                            std::nullopt, ledger::MustExist::no));
  }
  RIDOD_TRY_VOID(ledger::save_install_ledger(request.ledger_path, l));
  platform::crash_point(crash_aion2_after_ledger_saved);
  for (std::size_t i = 0; i < 3; ++i) {
    RIDOD_TRY_VOID(ledger::extract_zip_entry_to_file(archive, entries[i], targets[i]));
    ledger::refresh_recorded_file_digest(l, targets[i]);
    platform::crash_point(crash_aion2_after_file);
  }
  if (signature) {
    (void)ledger::clear_readonly_attribute(targets[3]);
    if (auto removed = platform::remove_file(targets[3]); !removed) {
      return fail("删除签名文件失败 " + ledger::path_text(targets[3]) + ": " + removed.error().display());
    }
  }
  RIDOD_TRY_VOID(ledger::save_install_ledger(request.ledger_path, l));
  LocalizationWriteResult result;
  result.written_count = 3;
  return result;
}

struct A2Prepared {
  std::string canonical;
  stdfs::path target;
  std::string bytes;
  ledger::Fp print;
  std::vector<std::string> accepted;  // lowercase SHA-256 of acceptable originals
  std::vector<std::optional<std::uint64_t>> accepted_sizes;  // their sizes, when known
  bool main_pak = false;
};

Result<std::vector<A2Prepared>, std::string> a2_prepare_overwrite(const zip::ZipArchive& archive,
                                                                  const json::Value& manifest,
                                                                  const std::string& prefix,
                                                                  const Aion2Request& request) {
  const auto unknown = [] { return fail(std::string(unknown_package_text)); };
  const auto head = A2Record::of(manifest, {"files", "replacesPlatforms"});
  if (!head) return unknown();
  const json::Value* files = head->find("files");
  if (files == nullptr || !files->is_array() || files->as_array().empty()) return unknown();
  bool platform_flag = false;
  if (request.platform && (*request.platform == "steam" || *request.platform == "purple")) {
    if (const json::Value* listed = head->find("replacesPlatforms"); listed && listed->is_array()) {
      for (const auto& p : listed->as_array()) platform_flag |= p.is_string() && p.as_string() == *request.platform;
    }
  }
  const std::string root_text = ledger::path_text(request.root);
  std::vector<A2Prepared> plan;
  std::vector<std::size_t> indexes;
  for (const auto& file : files->as_array()) {
    const auto o = A2Record::of(file, {"target", "payload", "size", "sha256", "sourceSha256", "replaces"});
    if (!o) return unknown();
    const json::Value* target = o->find("target");
    const json::Value* payload = o->find("payload");
    const json::Value* size = o->find("size");
    const json::Value* sha = o->find("sha256");
    if (!target || !target->is_string() || !payload || !payload->is_string() || !size ||
        size->kind() != json::Kind::unsigned_int || !sha || !sha->is_string()) {
      return unknown();
    }
    auto canonical = canonical_overwrite_target(a2_slashes(target->as_string()));
    if (!canonical) return unknown();
    for (const auto& p : plan) {
      if (p.canonical == *canonical) return unknown();
    }
    if (!a2_is_hex64(sha->as_string())) return unknown();
    std::vector<std::string> accepted;
    std::vector<std::optional<std::uint64_t>> accepted_sizes;
    bool valid = true;
    const json::Value* source = o->find("sourceSha256");
    const json::Value* replaces = o->find("replaces");
    if (source) {
      valid = source->is_string() && a2_is_hex64(source->as_string());
      if (valid) {
        accepted.push_back(lower_ascii(source->as_string()));
        accepted_sizes.emplace_back();
      }
    } else if (replaces) {
      valid = replaces->is_array() && !replaces->as_array().empty() && replaces->as_array().size() <= 16;
      if (valid) {
        for (const auto& r : replaces->as_array()) {
          // A digest text, or the {size, sha256} record of the file it replaces.
          const std::string* digest = r.is_string() ? &r.as_string() : nullptr;
          std::optional<std::uint64_t> known_size;
          if (auto original = A2Record::of(r, {"size", "sha256"}); original && !r.is_string()) {
            digest = original->text("sha256");
            known_size = original->count("size");
            if (!known_size) digest = nullptr;
          }
          if (digest == nullptr || !a2_is_hex64(*digest)) {
            valid = false;
            break;
          }
          accepted.push_back(lower_ascii(*digest));
          accepted_sizes.push_back(known_size);
        }
      }
    }
    if (!platform_flag) {
      accepted.clear();
      accepted_sizes.clear();
    } else if (!valid) {
      return unknown();
    }
    const std::string payload_name = a2_slashes(payload->as_string());
    if (!ledger::is_package_relative_path(payload_name)) return unknown();
    const auto entry = archive.find(prefix + payload_name);
    if (!entry) return unknown();
    const stdfs::path full = aion2_path_under_root(request.root, *canonical);
    const stdfs::path backup = ledger::with_suffix(full, ".ridod-orig");
    for (const auto& p : {full, ledger::with_suffix(full, ".tmp"), backup, ledger::with_suffix(backup, ".tmp")}) {
      if (!ledger::check_path_inside_install_root(root_text, ledger::path_text(p))) return unknown();
    }
    A2Prepared prepared;
    prepared.canonical = *canonical;
    prepared.target = full;
    prepared.accepted = std::move(accepted);
    prepared.accepted_sizes = std::move(accepted_sizes);
    prepared.main_pak = *canonical == aion2_main_pak;
    prepared.print.sum = lower_ascii(sha->as_string());  // the digest to check; replaced below
    prepared.print.size = size->as_unsigned();
    plan.push_back(std::move(prepared));
    indexes.push_back(*entry);
  }
  for (std::size_t i = 0; i < plan.size(); ++i) {
    auto& p = plan[i];
    const auto& entry = archive.entry(indexes[i]);
    if (entry.name_marks_directory() || entry.uncompressed_size != p.print.size) {
      return fail(std::string(payload_mismatch_text));
    }
    auto reader = archive.open_entry(indexes[i], p.print.size + 1);
    if (!reader) return unknown();
    std::vector<std::byte> bytes;
    if (!reader->read_to_end(bytes) || bytes.size() != p.print.size) return fail(std::string(payload_mismatch_text));
    p.bytes.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (crypto::sha256_hex(p.bytes) != p.print.sum) return fail(std::string(payload_mismatch_text));
    p.print = ledger::fingerprint_bytes(p.bytes);
  }
  std::stable_partition(plan.begin(), plan.end(), [](const A2Prepared& p) { return !p.main_pak; });
  return plan;
}

// Where the game's original of an overwrite target is: the target itself
// (copied to the backup before it is overwritten), the backup an earlier
// install left, nowhere because there is no target, or lost. A backup is
// the original only when it is one of the package's accepted originals, or
// when the target already holds this package's content and the package
// names no accepted original; a backup beside a target that is neither
// accepted nor this package's is stale (the game updated the file since),
// and the target is the original. A target holding this package's content
// with no accepted backup beside it, where the package names originals,
// has lost its original.
enum class A2Original : std::uint8_t { in_target, in_backup, no_target, lost };

Result<A2Original, std::string> a2_classify_original(const stdfs::path& target, const ledger::PathProbe& target_kind,
                                                     const stdfs::path& backup, const ledger::PathProbe& backup_kind,
                                                     const std::vector<std::string>& accepted,
                                                     const ledger::Fp& print) {
  if (std::holds_alternative<ledger::PathMissing>(target_kind)) return A2Original::no_target;
  if (!std::get<platform::FileStatus>(target_kind).is_regular()) return fail(std::string("安装目标不是文件"));
  auto official = ledger::file_sha256_in_list(target, accepted);
  if (!official) return fail(std::move(official).error());
  if (*official) return A2Original::in_target;
  const bool ours = ledger::file_matches_any_digest(target, {print});
  if (std::holds_alternative<ledger::PathMissing>(backup_kind)) return ours ? A2Original::lost : A2Original::in_target;
  if (!std::get<platform::FileStatus>(backup_kind).is_regular()) return fail(std::string("备份位置不是文件"));
  auto backup_official = ledger::file_sha256_in_list(backup, accepted);
  if (!backup_official) return fail(std::move(backup_official).error());
  if (*backup_official) return A2Original::in_backup;
  if (ours) return accepted.empty() ? A2Original::in_backup : A2Original::lost;
  return A2Original::in_target;
}

// The writer: a previous install reset first, every backup recorded and
// saved before its file is written, each written file saved; a failure
// rolls these files back.
Result<void, std::string> a2_write_overwrite_files(const std::vector<const A2Prepared*>& files,
                                                   const Aion2Request& request, ledger::Ledger& l) {
  const stdfs::path& root = request.root;
  const std::string root_text = ledger::path_text(root);
  if (ledger::ledger_has_install(l, aion2_key, root_text)) {
    // A target that already holds the new content over a kept original
    // counts as this program's write, so the reset below puts the
    // original back instead of keeping the file.
    for (const auto* f : files) {
      const std::string target_text = ledger::path_text(f->target);
      for (auto& e : l.entries) {
        if (!text::paths_equal_normalized(e.path, target_text) || !e.backup || !e.written || *e.written == f->print) continue;
        const stdfs::path backup(*e.backup);
        auto probe = ledger::probe_path_kind(backup);
        if (!probe) return fail(std::move(probe).error());
        const auto* status = std::get_if<platform::FileStatus>(&*probe);
        if (status == nullptr || !status->is_regular() || !ledger::file_matches_any_digest(f->target, {f->print})) continue;
        auto target_official = ledger::file_sha256_in_list(f->target, f->accepted);
        if (!target_official) return fail(std::move(target_official).error());
        if (*target_official) continue;
        auto backup_official = ledger::file_sha256_in_list(backup, f->accepted);
        if (!backup_official) return fail(std::move(backup_official).error());
        if (!ledger::file_matches_any_digest(backup, {f->print}) || *backup_official) e.written = f->print;
      }
    }
    auto report = a2_roll_back_files(l, root, {});
    RIDOD_TRY_VOID(ledger::save_install_ledger(request.ledger_path, l));
    if (!report) return fail(std::string(a2_clear_failed_text) + ": " + report.error());
    RIDOD_TRY_VOID(a2_outcome_after_cleared(*report));
  }
  std::vector<std::string> targets;
  for (const auto* f : files) targets.push_back(ledger::path_text(f->target));
  const auto steps = [&]() -> Result<void, std::string> {
    for (const auto* f : files) {
      const stdfs::path backup = ledger::with_suffix(f->target, ".ridod-orig");
      for (const auto& p : {f->target, backup, ledger::with_suffix(backup, ".tmp")}) {
        RIDOD_TRY_VOID(ledger::check_path_inside_install_root(root_text, ledger::path_text(p)));
      }
      const std::string target_text = ledger::path_text(f->target);
      for (const auto& e : l.entries) {
        if (text::paths_equal_normalized(e.path, target_text)) return fail(std::string(a2_old_record_text));
      }
      auto target_probe = ledger::probe_path_kind(f->target);
      if (!target_probe) return fail(std::move(target_probe).error());
      auto backup_probe = ledger::probe_path_kind(backup);
      if (!backup_probe) return fail(std::move(backup_probe).error());
      std::optional<std::string> recorded_backup;
      auto original = a2_classify_original(f->target, *target_probe, backup, *backup_probe, f->accepted, f->print);
      if (!original) return fail(std::move(original).error());
      switch (*original) {
        case A2Original::no_target:
          break;
        case A2Original::in_backup:
          recorded_backup = ledger::path_text(backup);  // an earlier run's copy of the original
          break;
        case A2Original::in_target:
          RIDOD_TRY_VOID(ledger::copy_file_to_backup(f->target, backup));
          recorded_backup = ledger::path_text(backup);
          break;
        case A2Original::lost: {
          ledger::RestoreResultView names;
          ledger::record_relative_path_under_root(names, root_text, target_text);
          return fail(ledger::format_file_list_message(names.needs_repair_files, names.needs_repair_files.size(),
                                                       ledger::already_cleared_note));
        }
      }
      auto entry = ledger::make_entry(aion2_key, root_text, target_text, recorded_backup);
      entry.official = f->accepted;
      l.entries.push_back(std::move(entry));
      RIDOD_TRY_VOID(ledger::save_install_ledger(request.ledger_path, l));
    }
    platform::crash_point(crash_aion2_after_ledger_saved);
    for (const auto* f : files) {
      RIDOD_TRY_VOID(a2_write_bytes_via_tmp(f->target, f->bytes));
      ledger::refresh_recorded_file_digest(l, f->target);
      RIDOD_TRY_VOID(ledger::save_install_ledger(request.ledger_path, l));
      platform::crash_point(crash_aion2_after_file);
    }
    return ok;
  };
  auto done = steps();
  if (done) return ok;
  const std::string cause = done.error();
  auto report = a2_roll_back_files(l, root, targets);
  auto saved = ledger::save_install_ledger(request.ledger_path, l);
  const bool needs_repair = cause.rfind(std::string(ledger::needs_repair_lead_text), 0) == 0;
  if (!report || !saved) return fail(needs_repair ? cause : a2_with_cause(a2_not_restored_text, cause));
  if (report->game_updated != 0) return fail(a2_with_cause(a2_game_updated_text, cause));
  if (needs_repair) return fail(cause);
  if (!report->needs_repair_files.empty()) {
    return fail(ledger::format_file_list_message(report->needs_repair_files, report->needs_repair_files.size(),
                                                 ledger::already_cleared_note));
  }
  return fail(a2_with_cause(a2_restored_text, cause));
}

// An unrecorded target that already holds the package's content without a
// copy of its original has lost it (an earlier install stopped before its
// ledger was saved): refused before anything changes.
Result<void, std::string> a2_check_items_restorable(const std::vector<A2Prepared>& files, const ledger::Ledger& l,
                                                    const stdfs::path& root) {
  const std::string root_text = ledger::path_text(root);
  for (const auto& f : files) {
    const std::string target_text = ledger::path_text(f.target);
    const bool recorded = std::any_of(l.entries.begin(), l.entries.end(), [&](const ledger::Entry& e) {
      return text::paths_equal_normalized(e.path, target_text);
    });
    if (recorded || !ledger::file_matches_any_digest(f.target, {f.print})) continue;
    auto official = ledger::file_sha256_in_list(f.target, f.accepted);
    if (!official) return fail(std::move(official).error());
    if (*official || platform::metadata_no_follow(ledger::with_suffix(f.target, ".ridod-orig"))) continue;
    ledger::RestoreResultView names;
    ledger::record_relative_path_under_root(names, root_text, target_text);
    return fail(ledger::format_file_list_message(names.needs_repair_files, names.needs_repair_files.size(),
                                                 ledger::stopped_before_note));
  }
  return ok;
}

// The confirmation step around the writer.
Result<LocalizationWriteResult, std::string> a2_install_overwrite(const std::vector<A2Prepared>& files,
                                                                  const Aion2Request& request, ledger::Ledger& l,
                                                                  PendingAion2Confirmations& pending,
                                                                  const Aion2Note& note) {
  const std::string root_text = ledger::path_text(request.root);
  RIDOD_TRY_VOID(a2_check_originals_kept(l, request.root));
  RIDOD_TRY_VOID(a2_check_items_restorable(files, l, request.root));
  auto key = a2_install_key(request.root);
  if (!key) return fail(std::move(key).error());
  const bool any_states = std::any_of(files.begin(), files.end(), [](const A2Prepared& f) { return !f.accepted.empty(); });
  std::vector<const A2Prepared*> mismatched;
  std::optional<ConfirmationMode> mode;
  if (any_states) {
    RIDOD_TRY_VOID(ledger::check_ledger_records_in_root(l, aion2_key, root_text));
    std::map<std::string, std::optional<A2Facts>> facts;
    const auto facts_of = [&](const stdfs::path& p) -> Result<std::optional<A2Facts>, std::string> {
      const std::string k = text::normalize_path_for_compare(ledger::path_text(p));
      if (auto it = facts.find(k); it != facts.end()) return it->second;
      auto read = a2_read_facts(p);
      if (!read) return fail(std::move(read).error());
      facts.emplace(k, *read);
      return *read;
    };
    for (const auto& f : files) {
      RIDOD_TRY_VOID(facts_of(f.target));
      if (auto b = ledger::find_ledger_backup_path(l, aion2_key, root_text, f.target)) RIDOD_TRY_VOID(facts_of(*b));
    }
    auto package = a2_read_facts(request.package);
    if (!package) return fail(std::move(package).error());
    json::Array parts;
    parts.emplace_back(request.platform ? json::Value(*request.platform) : json::Value());
    parts.emplace_back(a2_facts_value(*package));
    parts.emplace_back(ledger::write_install_ledger_compact(ledger::copy_ledger_records_for(l, aion2_key, root_text)));
    json::Object facts_map;
    for (const auto& [k, v] : facts) facts_map.insert_or_assign(k, a2_facts_value(v));
    parts.emplace_back(std::move(facts_map));
    const std::string fingerprint = crypto::sha256_hex(json::to_text(json::Value(std::move(parts))));

    bool indivisible_mismatch = false;
    for (const auto& f : files) {
      if (f.accepted.empty()) continue;
      std::optional<A2Facts> reference = *facts_of(f.target);
      const std::string target_text = ledger::path_text(f.target);
      for (const auto& e : l.entries) {
        if (!ledger::entry_of_install(e, aion2_key, root_text) || !text::paths_equal_normalized(e.path, target_text)) continue;
        if (e.written && ledger::file_matches_any_digest(f.target, {*e.written})) {
          reference.reset();
          if (e.backup) reference = *facts_of(stdfs::path(*e.backup));
        }
      }
      bool matches = false;
      for (std::size_t i = 0; reference && i < f.accepted.size(); ++i) {
        const bool size_fits = !f.accepted_sizes[i] || *f.accepted_sizes[i] == reference->size;
        matches |= size_fits && f.accepted[i] == reference->sha256;
      }
      if (!matches) {
        mismatched.push_back(&f);
        indivisible_mismatch |= f.main_pak;
      }
    }
    if (!mismatched.empty()) {
      mode = indivisible_mismatch ? ConfirmationMode::whole_package : ConfirmationMode::skip_mismatched;
      std::optional<PendingConfirmation> offered;
      if (request.confirmation_token) offered = pending.take(*request.confirmation_token);
      const bool confirmed = offered && offered->install_key == *key && offered->fingerprint == fingerprint;
      if (!confirmed) {
        auto token = random_hex_token();
        if (!token) return fail(std::string(prepare_failed_text));
        pending.drop_for(*key, std::nullopt);
        pending.offer(PendingConfirmation{*token, *key, fingerprint});
        LocalizationWriteResult asked;
        asked.status = WriteStatus::needs_confirmation;
        asked.reason = "versionMismatch";
        asked.mismatch_count = mismatched.size();
        asked.confirmation_mode = mode;
        asked.confirmation_token = *token;
        return asked;
      }
    }
  }
  pending.drop_for(*key, request.confirmation_token);
  std::vector<const A2Prepared*> writing;
  std::uint64_t skipped = 0;
  for (const auto& f : files) {
    const bool skip = mode == ConfirmationMode::skip_mismatched &&
                      std::find(mismatched.begin(), mismatched.end(), &f) != mismatched.end();
    if (skip) {
      ++skipped;
    } else {
      writing.push_back(&f);
    }
  }
  LocalizationWriteResult result;
  if (!mismatched.empty()) {
    result.reason = "versionMismatch";
    result.confirmation_mode = mode;
  }
  result.mismatch_count = mismatched.size();
  result.skipped_count = skipped;
  result.written_count = writing.size();
  if (writing.empty()) {
    result.status = WriteStatus::no_changes;
    return result;
  }
  if (note) note("installing", 85, "安装汉化文件...");
  RIDOD_TRY_VOID(a2_write_overwrite_files(writing, request, l));
  a2_remove_unrecorded_loader(l, request.root);
  result.status = WriteStatus::installed;
  return result;
}

bool a2_lower_letters(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

constexpr std::string_view a2_locale_pak_template = "Content/Paks/L10N/Text/{locale}/pakchunk{chunk}-Windows_0_P.pak";
constexpr std::string_view a2_loose_dat_template = "Content/L10N/Text/{locale}/L10NString.dat";
constexpr std::uint64_t a2_payload_cap = 67108864;
constexpr std::uint64_t a2_payloads_cap = 536870912;
constexpr std::string_view a2_incomplete_text =
    "游戏的语言文件不完整，可能被别的汉化工具改过，请先在 Steam 或 PURPLE 里验证（修复）游戏文件再装";
constexpr std::string_view a2_nothing_to_localize_text = "这个游戏目录里没有找到能汉化的语言文件，没装";

std::string a2_fill(std::string_view pattern, std::string_view mark, std::string_view value) {
  std::string out(pattern);
  if (auto at = out.find(mark); at != std::string::npos) out.replace(at, mark.size(), value);
  return out;
}

std::optional<std::string> a2_decode_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = nibble(hex[i]);
    const int lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

struct A2Locale {
  stdfs::path dat;
  stdfs::path pak;
  std::string entry;
  std::string bytes;
  std::uint64_t size = 0;
  std::string sha256;
};

// Deletes an old loader this program did not record (a loader library of
// its own kind, found by its size and its marker text).
void a2_remove_unrecorded_loader(const ledger::Ledger& l, const stdfs::path& root) {
  std::vector<stdfs::path> loaders;
  for (std::size_t i = 0; i < 3; ++i) loaders.push_back(aion2_path_under_root(root, aion2_loader_paths[i]));
  for (const auto& e : l.entries) {
    for (const auto& p : loaders) {
      if (text::paths_equal_normalized(e.path, ledger::path_text(p))) return;
    }
  }
  auto status = platform::metadata_follow(loaders[0]);
  if (!status || !status->is_regular() || status->size < 100000 || status->size > 400000) return;
  auto bytes = platform::read_file(loaders[0]);
  if (!bytes || bytes->find("cinder") == std::string::npos) return;
  for (const auto& p : loaders) {
    if (!platform::metadata_no_follow(p)) continue;
    (void)ledger::clear_readonly_attribute(p);
    if (auto removed = platform::remove_file(p); !removed) {
      log::write_log_line("[ridod-tidewell] 旧加载器文件没删掉，下次安装再试 " + ledger::path_text(p) + ": " +
                          removed.error().display());
    }
  }
}

Result<LocalizationWriteResult, std::string> a2_install_language_files(const zip::ZipArchive& archive,
                                                                       const json::Value& manifest,
                                                                       const std::string& prefix,
                                                                       const Aion2Request& request, ledger::Ledger& l) {
  const auto unknown = [] { return fail(std::string(unknown_package_text)); };
  const stdfs::path& root = request.root;
  const std::string root_text = ledger::path_text(root);
  const auto m = A2Record::of(manifest, {"game", "stub", "locales"});
  if (!m) return unknown();
  const json::Value* game = m->find("game");
  const json::Value* stub_value = m->find("stub");
  if (!game || !stub_value) return unknown();
  const auto templates = A2Record::of(*game, {"looseDatTemplate", "localePakTemplate"});
  const auto stub = A2Record::of(*stub_value, {"hex", "size"});
  if (!templates || !stub) return unknown();
  const std::string* hex = stub->text("hex");
  const auto stub_size = stub->count("size");
  if (!hex || !stub_size) return unknown();
  auto stub_bytes = a2_decode_hex(*hex);
  if (!stub_bytes || stub_bytes->empty() || stub_bytes->size() > 64 || stub_bytes->size() != *stub_size) return unknown();
  const json::Value* locales = m->find("locales");
  if (!locales || !locales->is_array() || locales->as_array().empty() || locales->as_array().size() > 32) return unknown();
  const std::string* pak_template = templates->text("localePakTemplate");
  const std::string* dat_template = templates->text("looseDatTemplate");
  if (!pak_template || !dat_template || !equal_ascii_nocase(*pak_template, a2_locale_pak_template) ||
      !equal_ascii_nocase(*dat_template, a2_loose_dat_template)) {
    return unknown();
  }
  std::vector<std::string> ids;
  std::vector<A2Locale> plan;
  for (const auto& value : locales->as_array()) {
    const auto o = A2Record::of(value, {"id", "chunk", "payload", "sha256", "size"});
    if (!o) return unknown();
    const std::string* id = o->text("id");
    const std::string* chunk = o->text("chunk");
    const std::string* payload = o->text("payload");
    const std::string* sha = o->text("sha256");
    const auto size = o->count("size");
    if (!id || !chunk || !payload || !sha || !size) return unknown();
    if (std::find(ids.begin(), ids.end(), *id) != ids.end()) return unknown();
    ids.push_back(*id);
    const std::string pak = a2_fill(a2_fill(a2_locale_pak_template, "{locale}", *id), "{chunk}", *chunk);
    const std::string dat = a2_fill(a2_loose_dat_template, "{locale}", *id);
    const std::string payload_name = a2_slashes(*payload);
    const bool id_ok = id->size() == 5 && a2_lower_letters(id->substr(0, 2)) && (*id)[2] == '-' &&
                       std::all_of(id->begin() + 3, id->end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    const bool chunk_ok = !chunk->empty() && chunk->size() <= 9 &&
                          std::all_of(chunk->begin(), chunk->end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!id_ok || !chunk_ok || !ledger::is_package_relative_path(pak) || !ledger::is_package_relative_path(dat) ||
        !ledger::is_package_relative_path(payload_name) || *size > a2_payload_cap) {
      return unknown();
    }
    const stdfs::path pak_path = aion2_path_under_root(root, pak);
    const stdfs::path dat_path = aion2_path_under_root(root, dat);
    for (const auto& p : {pak_path, dat_path}) {
      if (!ledger::check_path_inside_install_root(root_text, ledger::path_text(p))) return unknown();
    }
    auto status = platform::metadata_follow(pak_path);
    if (status && status->is_regular()) {
      plan.push_back(A2Locale{dat_path, pak_path, prefix + payload_name, {}, *size, lower_ascii(*sha)});
    } else if (auto folder = platform::metadata_follow(pak_path.parent_path()); folder && folder->is_directory()) {
      return fail(std::string(a2_incomplete_text));
    }
  }
  if (plan.empty()) return fail(std::string(a2_nothing_to_localize_text));
  std::uint64_t total = 0;
  for (auto& locale : plan) {
    total += locale.size;
    if (total > a2_payloads_cap) return unknown();
    const auto index = archive.find(locale.entry);
    if (!index) return unknown();
    auto reader = archive.open_entry(*index, locale.size + 1);
    if (!reader) return fail("读取ZIP条目失败: " + reader.error().display());
    std::vector<std::byte> bytes;
    if (auto read = reader->read_to_end(bytes); !read) return fail("读取ZIP条目失败: " + read.error().display());
    locale.bytes.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (locale.bytes.size() != locale.size || crypto::sha256_hex(locale.bytes) != locale.sha256) {
      return fail(std::string(payload_mismatch_text));
    }
  }
  const ledger::Fp stub_print = ledger::fingerprint_bytes(*stub_bytes);
  for (const auto& locale : plan) {
    if (auto untracked = ledger::describe_untracked_install_state(l, root_text, locale.pak, stub_print)) {
      return fail(std::move(*untracked));
    }
  }
  std::vector<std::string> targets;
  for (const auto& locale : plan) {
    targets.push_back(ledger::path_text(locale.dat));
    targets.push_back(ledger::path_text(locale.pak));
  }
  RIDOD_TRY_VOID(a2_clear_previous_install(l, request.ledger_path, root, targets));
  const auto recorded = [&](const stdfs::path& p) {
    return std::any_of(l.entries.begin(), l.entries.end(),
                       [&](const ledger::Entry& e) { return text::paths_equal_normalized(e.path, ledger::path_text(p)); });
  };
  for (const auto& locale : plan) {
    const stdfs::path bak = ledger::bak_sibling_path(locale.pak);
    auto pak_status = platform::metadata_follow(locale.pak);
    if (!recorded(locale.pak) && platform::metadata_no_follow(bak) && pak_status && pak_status->size > 64) {
      (void)ledger::clear_readonly_attribute(bak);
      (void)platform::remove_file(bak);
    }
    if (!recorded(locale.dat) && platform::metadata_no_follow(locale.dat)) {
      (void)ledger::clear_readonly_attribute(locale.dat);
      (void)platform::remove_file(locale.dat);
    }
  }
  for (const auto& locale : plan) {
    RIDOD_TRY_VOID(ledger::replace_ledger_entry_for_install(l.entries, aion2_key, root_text, locale.dat,
                                                            ledger::fingerprint_bytes(locale.bytes), std::nullopt,
                                                            ledger::MustExist::no));
    RIDOD_TRY_VOID(ledger::replace_ledger_entry_for_install(l.entries, aion2_key, root_text, locale.pak, stub_print,
                                                            std::nullopt, ledger::MustExist::yes));
  }
  const auto writes = [&]() -> Result<void, std::string> {
    RIDOD_TRY_VOID(ledger::save_install_ledger(request.ledger_path, l));
    platform::crash_point(crash_aion2_after_ledger_saved);
    for (const auto& locale : plan) {
      RIDOD_TRY_VOID(a2_write_bytes_via_tmp(locale.dat, locale.bytes));
      ledger::refresh_recorded_file_digest(l, locale.dat);
      platform::crash_point(crash_aion2_after_file);
      RIDOD_TRY_VOID(a2_write_bytes_via_tmp(locale.pak, *stub_bytes));
      ledger::refresh_recorded_file_digest(l, locale.pak);
    }
    return ledger::save_install_ledger(request.ledger_path, l);
  };
  if (auto written = writes(); !written) {
    const std::string cause = written.error();
    auto report = a2_roll_back_files(l, root, {});
    auto saved = ledger::save_install_ledger(request.ledger_path, l);
    if (!report || !saved) return fail(a2_with_cause(a2_not_restored_text, cause));
    if (report->game_updated != 0) return fail(a2_with_cause(a2_game_updated_text, cause));
    if (cause.rfind(std::string(ledger::needs_repair_lead_text), 0) == 0) return fail(cause);
    if (!report->needs_repair_files.empty()) {
      return fail(ledger::format_file_list_message(report->needs_repair_files, report->needs_repair_files.size(),
                                                   ledger::already_cleared_note));
    }
    return fail(a2_with_cause(a2_restored_text, cause));
  }
  a2_remove_unrecorded_loader(l, root);
  LocalizationWriteResult result;
  for (const auto& e : l.entries) result.written_count += ledger::entry_of_install(e, aion2_key, root_text) ? 1 : 0;
  return result;
}

}  // namespace

stdfs::path aion2_path_under_root(const stdfs::path& root, std::string_view relative) {
  return find_game_path(root, "Aion2/" + std::string(relative));
}

bool aion2_exe_present(const stdfs::path& folder) {
  auto status = platform::metadata_follow(aion2_path_under_root(folder, aion2_exe_relative));
  return status && status->is_regular();
}

Result<stdfs::path, std::string> find_aion2_game_root(std::string_view chosen, std::string_view command) {
  const stdfs::path folder = normal_install_path(chosen);
  if (aion2_exe_present(folder)) return folder;
  const bool named = equal_ascii_nocase(folder.filename().string(), "aion2") && folder.has_parent_path() &&
                     folder.parent_path() != folder;
  if (named && aion2_exe_present(folder.parent_path())) return folder.parent_path();
  // The folder names the user; the log keeps it out of what it shows.
  if (log::LogSink* sink = log::installed_log_sink()) log::remember_unique_name_ci(*sink, ledger::path_text(folder));
  const auto log_miss = [&](const stdfs::path& f) {
    log::write_log_line("[" + std::string(command) + "] expected=" +
                        ledger::path_text(f / "Aion2" / "Binaries" / "Win64" / "AION2.exe") +
                        " reason=游戏主程序不存在或所选目录层级不匹配");
  };
  log_miss(folder);
  if (named) log_miss(folder.parent_path());
  return fail(std::string(aion2_missing_text));
}

std::optional<PackageManifest> find_package_manifest(const std::vector<std::string>& names) {
  std::optional<PackageManifest> best;
  std::size_t best_depth = 2;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string name = a2_slashes(names[i]);
    const std::size_t slash = name.rfind('/');
    const std::string_view last = std::string_view(name).substr(slash == std::string::npos ? 0 : slash + 1);
    if (!equal_ascii_nocase(last, "manifest.json")) continue;
    const std::size_t depth = static_cast<std::size_t>(std::count(name.begin(), name.end(), '/'));
    if (depth > 1 || depth >= best_depth) continue;
    best_depth = depth;
    best = PackageManifest{i, depth == 0 ? std::string() : name.substr(0, slash + 1)};
  }
  return best;
}

std::optional<std::string> canonical_overwrite_target(std::string_view target) {
  const std::string lower = lower_ascii(target);
  if (lower == lower_ascii(aion2_main_pak)) return std::string(aion2_main_pak);
  constexpr std::string_view folder = "content/paks/l10n/text/";
  if (lower.rfind(folder, 0) != 0) return std::nullopt;
  std::string_view rest = std::string_view(lower).substr(folder.size());
  if (rest.size() < 6 || rest[5] != '/' || rest[2] != '-' || !a2_lower_letters(rest.substr(0, 2)) ||
      !a2_lower_letters(rest.substr(3, 2))) {
    return std::nullopt;
  }
  std::string locale(rest.substr(0, 5));
  locale[3] = static_cast<char>(locale[3] - 'a' + 'A');
  locale[4] = static_cast<char>(locale[4] - 'a' + 'A');
  rest.remove_prefix(6);
  if (rest.rfind("pakchunk", 0) != 0) return std::nullopt;
  rest.remove_prefix(8);
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  if (digits < 1 || digits > 9) return std::nullopt;
  const std::string chunk(rest.substr(0, digits));
  rest.remove_prefix(digits);
  constexpr std::string_view middle = "-windows_0_p.";
  if (rest.rfind(middle, 0) != 0) return std::nullopt;
  rest.remove_prefix(middle.size());
  if (rest != "ucas" && rest != "utoc" && rest != "pak" && rest != "sig") return std::nullopt;
  return "Content/Paks/L10N/Text/" + locale + "/pakchunk" + chunk + "-Windows_0_P." + std::string(rest);
}

json::Value localization_write_result_value(const LocalizationWriteResult& r) {
  json::Object out;
  out.insert_or_assign("status", json::Value(r.status == WriteStatus::needs_confirmation ? "needsConfirmation"
                                             : r.status == WriteStatus::installed       ? "installed"
                                                                                        : "noChanges"));
  if (r.reason) out.insert_or_assign("reason", json::Value(*r.reason));
  out.insert_or_assign("mismatchCount", json::Value(r.mismatch_count));
  out.insert_or_assign("skippedCount", json::Value(r.skipped_count));
  out.insert_or_assign("writtenCount", json::Value(r.written_count));
  if (r.confirmation_mode) {
    out.insert_or_assign("confirmationMode", json::Value(*r.confirmation_mode == ConfirmationMode::whole_package
                                                             ? "wholePackage"
                                                             : "skipMismatched"));
  }
  if (r.confirmation_token) out.insert_or_assign("confirmationToken", json::Value(*r.confirmation_token));
  return json::Value(std::move(out));
}

void PendingAion2Confirmations::drop_for(std::string_view install_key, const std::optional<std::string>& token) {
  std::erase_if(entries_, [&](const PendingConfirmation& c) {
    return c.install_key == install_key || (token && c.token == *token);
  });
}

std::optional<PendingConfirmation> PendingAion2Confirmations::take(std::string_view token) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->token != token) continue;
    PendingConfirmation taken = std::move(*it);
    entries_.erase(it);
    return taken;
  }
  return std::nullopt;
}

void PendingAion2Confirmations::offer(PendingConfirmation confirmation) {
  while (entries_.size() >= capacity) entries_.pop_front();
  entries_.push_back(std::move(confirmation));
}

bool PendingAion2Confirmations::holds(std::string_view token) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const PendingConfirmation& c) { return c.token == token; });
}

PendingAion2Confirmations& pending_aion2_confirmations() {
  static PendingAion2Confirmations pending;
  return pending;
}

Result<LocalizationWriteResult, std::string> install_aion2_localization_package(const Aion2Request& request,
                                                                                ledger::Ledger& l,
                                                                                PendingAion2Confirmations& pending,
                                                                                const Aion2Note& note) {
  if (auto opened = platform::File::open(request.package, platform::OpenOptions{}); !opened) {
    return fail("打开ZIP文件失败: " + opened.error().display());
  }
  auto archive = zip::ZipArchive::open_file(request.package);
  if (!archive) return fail("读取ZIP文件失败: " + archive.error().display());
  std::vector<std::string> names;
  for (const auto& e : archive->entries()) names.push_back(e.name);
  const auto manifest = find_package_manifest(names);
  const auto shared_opening = [&]() -> Result<void, std::string> {
    auto key = a2_install_key(request.root);
    if (!key) return fail(std::move(key).error());
    pending.drop_for(*key, request.confirmation_token);
    if (note) note("installing", 85, "安装汉化文件...");
    return ok;
  };
  if (!manifest) {
    RIDOD_TRY_VOID(shared_opening());
    return a2_install_loader(*archive, request, l);
  }
  auto reader = archive->open_entry(manifest->index, a2_manifest_cap);
  if (!reader) return fail(std::string(unknown_package_text));
  std::vector<std::byte> bytes;
  if (!reader->read_to_end(bytes)) return fail(std::string(unknown_package_text));
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  while (text.rfind("\xEF\xBB\xBF", 0) == 0) text.remove_prefix(3);
  // The head and the chosen document are each read with their own listed
  // keys (aion2_manifest.hpp): a key the head does not list is no fault of
  // the head's.
  auto head_value = read_manifest_records(text, manifest_head_record());
  if (!head_value) return fail(std::string(unknown_package_text));
  const auto head = A2Record::of(*head_value, {"mechanism", "schema"});
  if (!head) return fail(std::string(unknown_package_text));
  const json::Value* schema = head->find("schema");
  const json::Value* mechanism = head->find("mechanism");
  if (schema && (schema->kind() != json::Kind::unsigned_int || schema->as_unsigned() > 4294967295ULL)) {
    return fail(std::string(unknown_package_text));
  }
  if (mechanism && !mechanism->is_string()) return fail(std::string(unknown_package_text));
  if (!schema || !mechanism) return fail(std::string(update_program_text));
  if (schema->as_unsigned() == 2 && mechanism->as_string() == "overwrite-files") {
    auto document = read_manifest_records(text, overwrite_manifest_record());
    if (!document) return fail(std::string(unknown_package_text));
    auto prepared = a2_prepare_overwrite(*archive, *document, manifest->prefix, request);
    if (!prepared) return fail(std::move(prepared).error());
    return a2_install_overwrite(*prepared, request, l, pending, note);
  }
  if (schema->as_unsigned() == 1 && mechanism->as_string().rfind("stub-locale-pak", 0) == 0) {
    RIDOD_TRY_VOID(shared_opening());
    auto document = read_manifest_records(text, loose_manifest_record());
    if (!document) return fail(std::string(unknown_package_text));
    return a2_install_language_files(*archive, *document, manifest->prefix, request, l);
  }
  return fail(std::string(update_program_text));
}

Result<ledger::RestoreResultView, std::string> restore_aion2_localization(ledger::Ledger& l, const stdfs::path& root) {
  const std::string root_text = ledger::path_text(root);
  if (!ledger::ledger_has_install(l, aion2_key, root_text)) return fail(std::string(ledger::no_backup_found_text));
  return ledger::restore_aion2_install_from_ledger(l, root_text, std::nullopt, a2_loader_targets(root));
}

}  // namespace ridod::game_adapters
