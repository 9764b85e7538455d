/*
 * Lists the plug-in files in the runtime's mod folders and switches one on or off by renaming it
 * within its folder. A scan reads the folders afresh, makes a row of each plug-in name and hashes
 * the rows with the file identities into a revision. Planning scans again and compares that
 * revision with the caller's; applying plans, holds the file, checks for the game, plans once more
 * and then renames. No list is kept between calls: the one shared state is a mutex that applying a
 * toggle and settling doubled names both try to take without waiting. Planning and scanning take
 * no lock, so applying can call them while it holds it.
 */
#include "blocks/managed/frame/vantle_mods.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "core/crypto/sha256.hpp"
#include "core/text/unicode.hpp"
#include "games/gta6_executables.hpp"
#include "platform/held_folder.hpp"
#include "platform/system.hpp"

namespace ridod::managed {

namespace {

using platform::HeldFolderChain;

// How a failed step ends: a folder that is gone, or anything else.
enum class StepError : std::uint8_t { not_found, exists, other };

// Only `not_found` is ever passed over by the callers (a skipped folder or entry, a free target
// name), so an error that is not recognised has to stay `other`.
StepError step_error_of(const IoError& error) {
  if (error.os_code() == win_error::file_not_found) return StepError::not_found;
  if (error.os_code() == win_error::already_exists) return StepError::exists;
  return StepError::other;
}

// Something missing means the page's list no longer matches the disk, so it is reported as a
// changed list and not as a failure.
ToggleCode code_of(StepError error) {
  switch (error) {
    case StepError::not_found: return ToggleCode::list_changed;
    case StepError::exists: return ToggleCode::target_exists;
    case StepError::other: break;
  }
  return ToggleCode::failed;
}

// Every folder of an absolute path held from the top down, none of them a
// link. A link on the way is refused, not followed; only a missing folder
// counts as gone.
Result<HeldFolderChain, StepError> open_folder_chain(const std::filesystem::path& folder) {
  auto chain = HeldFolderChain::open(folder);
  if (!chain) {
    return fail(chain.error().os_code() == win_error::file_not_found ? StepError::not_found : StepError::other);
  }
  return std::move(*chain);
}

// The default value, all false and without identity, also stands for an entry whose facts could
// not be read.
struct EntryFacts {
  bool directory = false;
  bool link = false;
  bool regular = false;
  std::optional<VantleIdentity> identity;
};

EntryFacts entry_facts_from(const platform::HeldEntryFacts& held) {
  EntryFacts facts;
  facts.directory = held.type == platform::FileType::directory;
  facts.link = held.type == platform::FileType::symlink;
  facts.regular = held.type == platform::FileType::regular;
  // Later refusals hang on this test. A file that gains a second link after planning loses its
  // identity here, so the comparison in `apply_vantle_folder_toggle` no longer matches.
  if (facts.regular && held.link_count == 1) {
    VantleIdentity identity;
    // The field has 32 bits, so only the low half of the device number is kept: 0x100000803
    // becomes 0x803.
    identity.volume = static_cast<std::uint32_t>(held.device & 0xffffffffu);
    identity.index = held.inode;
    identity.created = held.created_ns;
    identity.modified = held.modified_ns;
    identity.size = held.size;
    facts.identity = identity;
  }
  return facts;
}

// Looks the name up anew in the held folder, so it tells what the name leads to now. The overload
// below asks an entry that is already held, whatever its name leads to by then.
Result<EntryFacts, StepError> entry_facts(const HeldFolderChain& chain, const std::string& name) {
  auto held = chain.facts_of(name);
  if (!held) return fail(step_error_of(held.error()));
  return entry_facts_from(*held);
}

Result<EntryFacts, StepError> entry_facts(const platform::HeldEntry& entry) {
  auto held = entry.facts();
  if (!held) return fail(step_error_of(held.error()));
  return entry_facts_from(*held);
}

bool iequals(std::string_view a, std::string_view b) {
  // The sizes are compared first because `std::equal` reads as many characters from `b` as `a`
  // has. The casts are needed because `std::tolower` is undefined for negative values, which bytes
  // above 127 can be as `char`.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool iends_with(std::string_view text, std::string_view suffix) {
  // The size test comes first; without it the subtraction would wrap around for a text shorter
  // than the suffix.
  return text.size() >= suffix.size() && iequals(text.substr(text.size() - suffix.size()), suffix);
}

// The name without a trailing ".disabled" (only for names longer than it).
std::string enabled_form(std::string_view name) {
  // The suffix has 9 characters: "a.asi.disabled" (14) becomes "a.asi", while ".disabled" alone
  // stays as it is. Only one suffix is taken off, so "a.asi.disabled.disabled" becomes
  // "a.asi.disabled", which is no plug-in name and is not listed.
  if (name.size() > 9 && iends_with(name, ".disabled")) return std::string(name.substr(0, name.size() - 9));
  return std::string(name);
}

bool is_plugin_name(std::string_view enabled) {
  return iends_with(enabled, ".asi") || iends_with(enabled, ".dll");
}

// Writes a 64-bit value as [high, low], each below 2^32, so that a reader keeping numbers as
// doubles loses no bits: 4294967301 becomes [1, 5].
json::Value halves(std::uint64_t value) {
  return json::Value(json::Array{json::Value(static_cast<std::uint64_t>(value >> 32)),
                                 json::Value(static_cast<std::uint64_t>(value & 0xffffffffu))});
}

// An entry's id: its folder as the page shows it and its name.
std::string entry_id_of(const VantleFolder& folder, const std::string& name) {
  // The zero byte keeps folder and name apart, as neither contains one. Since the name is part of
  // the id, a toggled file gets a new id, and `settle_folder` can work out the ids of both names
  // of a pair.
  return crypto::sha256_hex(folder.display_root + std::string(1, '\0') + name);
}

Result<std::vector<VantleModEntry>, StepError> scan_folder(const VantleFolder& folder) {
  auto chain = open_folder_chain(folder.folder);
  if (!chain) return fail(chain.error());
  auto listed = chain->names();
  if (!listed) return fail(step_error_of(listed.error()));
  auto names = std::move(*listed);
  // The order in which a folder lists its names is not fixed; sorting gives the same rows, and so
  // the same revision, for the same content.
  std::sort(names.begin(), names.end());
  std::vector<VantleModEntry> out;
  for (const auto& name : names) {
    // The name goes into JSON text, which has to be valid UTF-8.
    if (!text::is_valid_utf8(name)) continue;
    const auto enabled = enabled_form(name);
    if (!is_plugin_name(enabled)) continue;
    auto facts = entry_facts(*chain, name);
    if (!facts) {
      // A file that vanished between listing and lookup is skipped. After any other error the row
      // stays, with empty facts, and shows as unknown and not toggleable.
      if (facts.error() == StepError::not_found) continue;
      facts = EntryFacts{};
    }
    // A folder named like a plug-in is left out, but a link stays in the list as an unknown row
    // because it has no identity.
    if (facts->directory) continue;
    VantleModEntry row;
    row.id = entry_id_of(folder, name);
    row.display_name = enabled;
    row.file_name = name;
    row.kind = folder.kind;
    row.identity = facts->identity;
    row.state = !row.identity ? ModState::unknown : (enabled != name ? ModState::disabled : ModState::enabled);
    row.toggleable = row.identity.has_value() && name.find('/') == std::string::npos;
    // Wider than the enabled state: a regular file with a second link is unknown yet present, so
    // planning can still name it as the fallback.
    row.present = enabled == name && facts->regular;
    out.push_back(std::move(row));
  }
  return out;
}

// The pointer leads into the caller's vector, which must outlive it; that is why the callers keep
// the folders in a local variable.
const VantleFolder* folder_of_kind(const std::vector<VantleFolder>& folders, int kind) {
  const auto found = std::find_if(folders.begin(), folders.end(), [&](const auto& f) { return f.kind == kind; });
  return found == folders.end() ? nullptr : &*found;
}

// The new name must not lead anywhere yet.
Result<void, ToggleCode> target_free(const HeldFolderChain& folder, const std::string& name) {
  // Whatever answers under the name makes it taken, a link or a folder included. Only a clear "not
  // found" makes it free; any other error refuses the toggle.
  auto facts = folder.facts_of(name);
  if (facts) return fail(ToggleCode::target_exists);
  switch (step_error_of(facts.error())) {
    case StepError::not_found: return {};
    case StepError::exists: return fail(ToggleCode::target_exists);
    case StepError::other: break;
  }
  return fail(ToggleCode::failed);
}

// One mutex for the whole process, so toggles of different installations exclude each other too.
std::mutex& toggle_lock() {
  static std::mutex lock;
  return lock;
}

// Both names lead to the one file, and no third name does: what a cut
// between the fallback's link and its unlink leaves.
bool one_file_under_both_names(const platform::HeldEntryFacts& enabled, const platform::HeldEntryFacts& disabled) {
  // With one inode behind both names, a link count of 2 means that these two are all its names. A
  // count of 3 would mean a further name elsewhere, and the pair is left.
  return enabled.type == platform::FileType::regular && disabled.type == platform::FileType::regular &&
         enabled.device == disabled.device && enabled.inode == disabled.inode && enabled.link_count == 2;
}

// Settles the pairs of one folder; false when the game runs and nothing
// more may be touched.
bool settle_folder(const VantleModContext& context, const VantleFolder& folder,
                   const std::vector<VantleToggleRecord>& records) {
  auto chain = HeldFolderChain::open(folder.folder);
  // True lets the caller go on to the next folder, so one that cannot be opened or listed does not
  // stop the others.
  if (!chain) return true;
  auto listed = chain->names();
  if (!listed) return true;
  std::sort(listed->begin(), listed->end());
  bool game_checked = false;
  for (const auto& disabled : *listed) {
    const auto enabled = enabled_form(disabled);
    // Each pair is met once, from its disabled name; an enabled name equals its own enabled form
    // and is passed over here.
    if (enabled == disabled || !is_plugin_name(enabled)) continue;
    // The match is exact to the letter case: "A.asi" and "a.asi.disabled" are no pair. The search
    // relies on the sort above.
    if (!std::binary_search(listed->begin(), listed->end(), enabled)) continue;
    auto enabled_facts = chain->facts_of(enabled);
    auto disabled_facts = chain->facts_of(disabled);
    if (!enabled_facts || !disabled_facts || !one_file_under_both_names(*enabled_facts, *disabled_facts)) continue;
    const auto settlement =
        choose_doubled_name_settlement(entry_id_of(folder, enabled), entry_id_of(folder, disabled), records);
    if (settlement == DoubledNameSettlement::leave) continue;
    // The running programs are asked for only when a pair really has to be settled, and once per
    // folder at most.
    if (!game_checked) {
      if (vantle_game_is_running(context, folder.kind)) return false;
      game_checked = true;
    }
    const auto& surplus = settlement == DoubledNameSettlement::keep_enabled_name ? disabled : enabled;
    // A removal that fails leaves both names in place, so a later call finds the pair again.
    if (chain->remove_name(surplus)) (void)chain->flush();
  }
  return true;
}

}  // namespace

DoubledNameSettlement choose_doubled_name_settlement(std::string_view enabled_id, std::string_view disabled_id,
                                                     const std::vector<VantleToggleRecord>& records) {
  // Read from the newest record back, and the first match decides. If a disable of the enabled
  // name is followed by an enable of the disabled name, the enable is met first and the enabled
  // name stays.
  for (auto record = records.rbegin(); record != records.rend(); ++record) {
    if (record->entry_id == enabled_id && record->direction == ToggleDirection::disable) {
      return DoubledNameSettlement::keep_disabled_name;
    }
    if (record->entry_id == disabled_id && record->direction == ToggleDirection::enable) {
      return DoubledNameSettlement::keep_enabled_name;
    }
  }
  return DoubledNameSettlement::leave;
}

void settle_doubled_plugins(const VantleModContext& context, const std::vector<VantleToggleRecord>& records) {
  // Without records every pair would be left as it is, so the folders need not be read.
  if (records.empty()) return;
  // A toggle that runs may be between its own link and unlink.
  std::unique_lock lock(toggle_lock(), std::try_to_lock);
  if (!lock.owns_lock()) return;
  for (const auto& folder : vantle_mod_folders(context)) {
    if (!settle_folder(context, folder, records)) return;
  }
}

// These words are part of each row that goes into the revision, so changing one changes the
// revisions of lists that hold it.
std::string_view mod_state_word(ModState state) {
  switch (state) {
    case ModState::enabled: return "enabled";
    case ModState::disabled: return "disabled";
    case ModState::unknown: break;
  }
  return "unknown";
}

std::vector<VantleFolder> vantle_mod_folders(const VantleModContext& context) {
  // The order carries meaning: rows are listed and hashed in it, and the first present copy of a
  // name in it decides the fallback. The kinds 0 to 2 are also the indexes into the `roots` arrays
  // below.
  std::vector<VantleFolder> out{
      {0, "vantle-mods", "Vantle\\mods", context.vantle_root / "mods"},
      {1, "vantle-bin-mods", "Vantle\\bin\\mods", context.vantle_root / "bin" / "mods"},
  };
  if (context.local_folder) out.push_back({2, "vantle-local-mods", "%LOCALAPPDATA%\\vantle\\mods", *context.local_folder});
  return out;
}

json::Value write_vantle_identity(const VantleIdentity& identity) {
  json::Object out;
  out.insert_or_assign("volume", json::Value(static_cast<std::uint64_t>(identity.volume)));
  out.insert_or_assign("index", halves(identity.index));
  out.insert_or_assign("created", halves(identity.created));
  out.insert_or_assign("modified", halves(identity.modified));
  out.insert_or_assign("size", halves(identity.size));
  return json::Value(std::move(out));
}

ModListItem vantle_mod_list_item(const VantleModEntry& entry) {
  static const char* roots[] = {"vantle-mods", "vantle-bin-mods", "vantle-local-mods"};
  json::Object location;
  location.insert_or_assign("relativePath", json::Value(entry.file_name));
  // The clamp keeps the index inside the array of three words, even for an entry not made by a
  // scan.
  location.insert_or_assign("root", json::Value(roots[std::clamp(entry.kind, 0, 2)]));
  return ModListItem{entry.id, entry.display_name, "user", entry.state, entry.toggleable,
                     json::Value(std::move(location)), std::nullopt, std::nullopt};
}

// The row is hashed into the revision, so a field added or changed here makes the revisions pages
// already hold out of date. The identity is not in the row; the scan hashes it beside it.
json::Value write_vantle_mod_view(const VantleModEntry& entry) {
  static const char* roots[] = {"vantle-mods", "vantle-bin-mods", "vantle-local-mods"};
  json::Object location;
  location.insert_or_assign("root", json::Value(roots[std::clamp(entry.kind, 0, 2)]));
  location.insert_or_assign("relativePath", json::Value(entry.file_name));
  json::Object out;
  out.insert_or_assign("id", json::Value(entry.id));
  out.insert_or_assign("displayName", json::Value(entry.display_name));
  out.insert_or_assign("source", json::Value("user"));
  out.insert_or_assign("state", json::Value(std::string(mod_state_word(entry.state))));
  out.insert_or_assign("toggleable", json::Value(entry.toggleable));
  out.insert_or_assign("location", json::Value(std::move(location)));
  return json::Value(std::move(out));
}

Result<VantleModList, ToggleCode> scan_vantle_mod_folders(const VantleModContext& context) {
  VantleModList list;
  list.install_id = context.install_id;
  json::Array folder_paths;
  for (const auto& folder : vantle_mod_folders(context)) {
    // The path is added before the folder is read, so a missing folder still counts in the
    // revision.
    folder_paths.emplace_back(folder.folder.string());
    auto entries = scan_folder(folder);
    if (!entries) {
      // A missing folder simply has no rows. Any other error fails the whole scan, so a caller
      // never takes a partial list for a full one.
      if (entries.error() == StepError::not_found) continue;
      return fail(entries.error() == StepError::exists ? ToggleCode::target_exists : ToggleCode::failed);
    }
    for (auto& entry : *entries) list.entries.push_back(std::move(entry));
  }
  json::Array views;
  json::Array identities;
  for (const auto& entry : list.entries) {
    views.push_back(write_vantle_mod_view(entry));
    // With the identity, the revision also moves when a file is rewritten under the same name, say
    // from 100 to 120 bytes, though its row stays the same.
    identities.emplace_back(json::Array{json::Value(entry.id),
                                        entry.identity ? write_vantle_identity(*entry.identity) : json::Value(),
                                        json::Value(entry.present)});
  }
  const json::Value revision(json::Array{json::Value(context.install_id), json::Value(context.game_root.string()),
                                         json::Value(std::move(folder_paths)), json::Value(std::move(views)),
                                         json::Value(std::move(identities))});
  list.revision = crypto::sha256_hex(json::to_canonical_text(revision));
  return list;
}

Result<VantleTogglePlan, ToggleCode> plan_vantle_folder_toggle(const VantleModContext& context,
                                                               std::string_view revision, std::string_view entry_id,
                                                               ToggleDirection direction) {
  auto list = scan_vantle_mod_folders(context);
  if (!list) return fail(list.error());
  const auto found = std::find_if(list->entries.begin(), list->entries.end(),
                                  [&](const auto& entry) { return entry.id == entry_id; });
  // An id holds the file name, so a file renamed since the page was shown is not found under its
  // old id and ends here.
  if (found == list->entries.end() || !found->toggleable) return fail(ToggleCode::list_changed);
  VantleTogglePlan plan{*found, {}, direction, std::nullopt};
  if (direction == ToggleDirection::disable && found->state == ModState::enabled) {
    plan.new_name = found->file_name + ".disabled";
  } else if (direction == ToggleDirection::enable && found->state == ModState::disabled) {
    plan.new_name = enabled_form(found->file_name);
  } else {
    // The file is already in the requested state, so the request was made from an older list.
    return fail(ToggleCode::list_changed);
  }
  const auto folders = vantle_mod_folders(context);
  const auto* folder = folder_of_kind(folders, found->kind);
  if (folder == nullptr) return fail(ToggleCode::list_changed);
  auto chain = open_folder_chain(folder->folder);
  if (!chain) return fail(code_of(chain.error()));
  if (auto free = target_free(*chain, plan.new_name); !free) return fail(free.error());
  // Compared only after the target name was checked, so a taken name is reported as
  // `target_exists` even when the revision is out of date as well.
  if (list->revision != revision) return fail(ToggleCode::list_changed);
  if (direction == ToggleDirection::disable) {
    // The copy the runtime goes on loading once this one is disabled: a
    // later present entry of the same name in another folder.
    std::vector<const VantleModEntry*> same;
    for (const auto& entry : list->entries) {
      if (entry.present && iequals(entry.file_name, found->file_name)) same.push_back(&entry);
    }
    // `same` keeps the order of the list. With x.asi in kinds 0 and 2, disabling the copy of kind
    // 0 gives the one of kind 2 as fallback; disabling the copy of kind 2 gives none, as it is not
    // the first.
    if (!same.empty() && same.front()->id == found->id) {
      const auto other = std::find_if(same.begin() + 1, same.end(),
                                      [&](const auto* entry) { return entry->kind != found->kind; });
      if (other != same.end()) plan.fallback = **other;
    }
  }
  return plan;
}

bool vantle_game_is_running(const VantleModContext& context, int kind) {
  // When the programs cannot be listed, the game counts as running, so no file is renamed or
  // removed on a guess.
  if (!context.running_programs) return true;
  const auto programs = context.running_programs();
  if (!programs) return true;
  const auto game_root = context.game_root.lexically_normal();
  const auto runtime = (context.vantle_root / "bin" / "vantle.exe").lexically_normal();
  for (const auto& program : *programs) {
    const auto name = program.filename().string();
    const bool vantle = iequals(name, "vantle.exe");
    const bool game = std::any_of(games::gta6_executable_names.begin(), games::gta6_executable_names.end(),
                                  [&](std::string_view known) { return iequals(name, known); });
    if (!vantle && !game) continue;
    // The local folder does not belong to one installation, so a match by name is enough, wherever
    // the program lies.
    if (kind == 2) return true;
    const auto normal = program.lexically_normal();
    if (vantle && normal == runtime) return true;
    // The paths are compared as text. Under "/g/gta", "/g/gta/bin/a.exe" gives "bin/a.exe" and
    // counts as inside; "/g/other/a.exe" gives "../other/a.exe" and does not.
    const auto relative = normal.lexically_relative(game_root);
    if (!relative.empty() && *relative.begin() != "..") return true;
  }
  return false;
}

Result<void, ToggleCode> apply_vantle_folder_toggle(const VantleModContext& context, std::string_view revision,
                                                    std::string_view entry_id, ToggleDirection direction,
                                                    std::string_view new_name) {
  std::unique_lock lock(toggle_lock(), std::try_to_lock);
  if (!lock.owns_lock()) return fail(ToggleCode::busy);
  auto first = plan_vantle_folder_toggle(context, revision, entry_id, direction);
  if (!first) return fail(first.error());
  // The new name is worked out again from the disk; the caller's name only confirms it and cannot
  // choose another.
  if (first->new_name != new_name) return fail(ToggleCode::list_changed);
  const auto folders = vantle_mod_folders(context);
  const auto* folder = folder_of_kind(folders, first->entry.kind);
  if (folder == nullptr) return fail(ToggleCode::list_changed);
  // This chain is held to the end, so the checks, the rename and the way back all act on the same
  // folder.
  auto chain = open_folder_chain(folder->folder);
  if (!chain) return fail(code_of(chain.error()));
  const std::string target(new_name);
  if (auto free = target_free(*chain, target); !free) return fail(free.error());
  // The very file that was planned, held open while it is renamed.
  auto file = chain->hold(first->entry.file_name);
  if (!file) {
    return fail(file.error().os_code() == win_error::file_not_found ? ToggleCode::list_changed : ToggleCode::failed);
  }
  auto held = entry_facts(*file);
  // The planned entry has an identity, or it would not be toggleable, so a file that lost its own
  // no longer matches either.
  if (!held || !held->regular || held->identity != first->entry.identity) return fail(ToggleCode::list_changed);
  if (vantle_game_is_running(context, first->entry.kind)) return fail(ToggleCode::game_running);
  // Time has passed since the first plan. Planning again with the same revision shows that the
  // folders are unchanged and the target is still free; only its success matters.
  auto again = plan_vantle_folder_toggle(context, revision, entry_id, direction);
  if (!again) return fail(again.error());
  platform::crash_point(crash_toggle_before_rename);
  // Should the target name appear after the last check, the rename fails with `exists` and does
  // not overwrite that file.
  if (auto renamed = chain->rename_no_replace(first->entry.file_name, target); !renamed) {
    switch (step_error_of(renamed.error())) {
      case StepError::exists: return fail(ToggleCode::target_exists);
      case StepError::not_found: return fail(ToggleCode::list_changed);
      case StepError::other: break;
    }
    return fail(ToggleCode::failed);
  }
  platform::crash_point(crash_toggle_after_rename);
  // The name led to another file in the meantime: put it back.
  auto moved = entry_facts(*chain, target);
  // A rename keeps device, inode, birth time, modification time and size, so the moved file must
  // still have the identity that was read while it was held.
  if (!moved || moved->identity != held->identity) {
    (void)chain->rename_no_replace(target, first->entry.file_name);
    return fail(ToggleCode::list_changed);
  }
  (void)chain->flush();
  // From here on the rename stands, whatever is returned: an error now tells that the new state
  // could not be confirmed.
  auto after = scan_vantle_mod_folders(context);
  if (!after) return fail(after.error());
  const auto wanted = direction == ToggleDirection::disable ? ModState::disabled : ModState::enabled;
  const bool shown = std::any_of(after->entries.begin(), after->entries.end(), [&](const auto& entry) {
    // The row is found by folder, name and identity and not by id, because the new name has given
    // it a new id.
    return entry.kind == first->entry.kind && entry.file_name == target && entry.identity == held->identity &&
           entry.state == wanted;
  });
  if (!shown) return fail(ToggleCode::list_changed);
  return {};
}

}  // namespace ridod::managed
