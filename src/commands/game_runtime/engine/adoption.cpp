#include "commands/game_runtime/engine/adoption.hpp"

#include <algorithm>

#include "commands/game_runtime/engine/engine_text.hpp"
#include "commands/game_runtime/engine/folder_probes.hpp"
#include "commands/ledger/bookkeeping.hpp"
#include "commands/ledger/file_checks.hpp"
#include "core/crypto/sha256.hpp"
#include "core/fs/file_read.hpp"
#include "core/fs/path_safety.hpp"
#include "core/text/path_text.hpp"
#include "platform/fs.hpp"

namespace ridod::runtime_engine {

namespace stdfs = std::filesystem;

bool ledger_records_file_for_root(const ledger::Ledger& l, std::string_view key, std::string_view root,
                                  const stdfs::path& file) {
  const auto text = ledger::path_text(file);
  return std::any_of(l.entries.begin(), l.entries.end(), [&](const ledger::Entry& e) {
    return ledger::entry_of_install(e, key, root) && text::paths_equal_normalized(e.path, text);
  });
}

void record_created_dir_in_ledger(ledger::Ledger& l, std::string_view key, std::string_view root,
                                  const stdfs::path& folder) {
  const auto text = ledger::path_text(folder);
  const bool known = std::any_of(l.created_dirs.begin(), l.created_dirs.end(), [&](const ledger::DirEntry& d) {
    return ledger::dir_of_install(d, key, root) && text::paths_equal_normalized(d.path, text);
  });
  if (!known) l.created_dirs.push_back({std::string(key), std::string(root), text, 0, 0, "", false});
}

void prune_missing_ledger_entries(ledger::Ledger& l, std::string_view key, std::string_view root,
                                  const stdfs::path& file) {
  const auto text = ledger::path_text(file);
  auto same = [&](const ledger::Entry& e) { return text::paths_equal_normalized(e.path, text); };
  auto first = std::find_if(l.entries.begin(), l.entries.end(), same);
  if (first != l.entries.end() && first->backup && !ledger::path_readable(stdfs::path(*first->backup))) {
    l.entries.erase(first);
  }
  if (std::none_of(l.entries.begin(), l.entries.end(), same)) {
    l.entries.push_back(ledger::make_entry(key, root, text, std::nullopt));
  }
  ledger::refresh_recorded_file_digest(l, file);
}

namespace {

// Whether an existing target matches a listed size and digest.
Result<bool, RuntimeStatus> matches_listed(const stdfs::path& target, std::uint64_t size, std::string_view sha256) {
  auto status = platform::metadata_follow(target);
  if (!status) return fail(classify_failure_io_error(std::move(status).error()));
  if (status->size != size) return false;
  auto bytes = RIDOD_TRY(fs::read_regular_file_capped(target, 67108864));
  return crypto::sha256_hex(bytes) == sha256;
}

bool inside(const stdfs::path& folder, const stdfs::path& path) {
  auto relative = text::relative_path_under_root(ledger::path_text(folder), ledger::path_text(path));
  return relative.has_value();
}

}  // namespace

Result<bool, RuntimeStatus> adopt_marker_into_ledger(ledger::Ledger& l, std::string_view key, const stdfs::path& root,
                                                     std::string_view base, const Marker& marker,
                                                     const std::optional<content_rules::RuntimeProfile>& profile) {
  const auto root_text = ledger::path_text(root);
  std::vector<stdfs::path> adopt;
  auto runtime_files = marker.files;
  if (runtime_files.empty() && profile) runtime_files = profile->files;
  bool all_found = !(marker.owned_runtime && runtime_files.empty());
  if (marker.owned_runtime) {
    for (const auto& file : runtime_files) {
      auto target = RIDOD_TRY(fs::join_checked_relative_path(root, under_base(base, file.path)));
      if (!ledger::path_readable(target) || RIDOD_TRY(matches_listed(target, file.size, file.sha256))) {
        adopt.push_back(target);
      } else {
        all_found = false;
      }
    }
  }
  if (marker.gate && marker.gate->owned) {
    const auto& gate = *marker.gate;
    auto target = RIDOD_TRY(fs::join_checked_relative_path(root, under_base(base, gate.path)));
    bool profile_match = false;
    if (profile && profile->gate && ascii_iequals(profile->gate->path, gate.path)) {
      const GateRecord from_profile{profile->gate->path, profile->gate->sha256, profile->gate->size, true,
                                    profile->gate->policy_version};
      profile_match = RIDOD_TRY(gate_file_matches_record(from_profile, root, base));
    }
    if (!ledger::path_readable(target) || RIDOD_TRY(gate_file_matches_record(gate, root, base)) || profile_match) {
      adopt.push_back(target);
    } else {
      all_found = false;
    }
  }
  for (const auto& mod : marker.mods) {
    for (const auto& file : mod.files) adopt.push_back(RIDOD_TRY(fs::join_checked_relative_path(root, file)));
  }
  adopt.push_back(RIDOD_TRY(fs::join_checked_relative_path(root, under_base(base, "ue4ss/Mods/mods.txt"))));
  adopt.push_back(RIDOD_TRY(fs::join_checked_relative_path(root, under_base(base, marker_relative_path))));

  const auto ue4ss = RIDOD_TRY(fs::join_checked_relative_path(root, under_base(base, "ue4ss")));
  std::vector<stdfs::path> mod_folders;
  for (const auto& mod : marker.mods) {
    mod_folders.push_back(RIDOD_TRY(fs::join_checked_relative_path(root, under_base(base, "ue4ss/Mods/" + mod.name))));
  }
  for (const auto& target : adopt) {
    const auto text = ledger::path_text(target);
    const bool recorded = std::any_of(l.entries.begin(), l.entries.end(), [&](const ledger::Entry& e) {
      return text::paths_equal_normalized(e.path, text);
    });
    if (recorded) continue;
    const auto bak = ledger::bak_sibling_path(target);
    if (!ledger::path_readable(bak)) {
      prune_missing_ledger_entries(l, key, root_text, target);
    } else {
      auto added = ledger::replace_ledger_entry_for_install(l.entries, key, root_text, target, std::nullopt,
                                                            std::nullopt, ledger::MustExist::no);
      if (!added) return fail(classify_failure_owned_text(std::move(added).error()));
      ledger::refresh_recorded_file_digest(l, target);
    }
    for (auto folder = target.parent_path(); !folder.empty() && folder != folder.parent_path();
         folder = folder.parent_path()) {
      const bool ours = marker.owned_runtime
                            ? inside(ue4ss, folder)
                            : std::any_of(mod_folders.begin(), mod_folders.end(),
                                          [&](const stdfs::path& m) { return inside(m, folder); });
      if (!ours) break;
      record_created_dir_in_ledger(l, key, root_text, folder);
    }
  }
  if (marker.owned_runtime) {
    for (const auto& generated : marker.generated) {
      auto target = RIDOD_TRY(fs::join_checked_relative_path(root, under_base(base, generated)));
      ledger::ledger_entry_for_install_or_insert(l, key, root_text, target);
    }
  }
  return all_found;
}

}  // namespace ridod::runtime_engine
