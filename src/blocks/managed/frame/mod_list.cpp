/*
 * Turns an installation's ledger and folders into the rows and the revision a block page shows.
 * read_managed_rows takes the ledger's canonical text first, then loads the ledger again for
 * selections, records and file scans, and joins these by item id. For pbz, list_pbz_managed_mods
 * adds the packages no selected item claims, sorts, and hashes a revision once
 * check_managed_rows_current finds the ledger unchanged. No lock is held here across the separate
 * reads, so that closing comparison is what ties them together, and a caller of read_managed_rows
 * has to make it after its own last read.
 */
#include "blocks/managed/frame/mod_list.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "blocks/managed/engine/managed_paths.hpp"
#include "core/crypto/sha256.hpp"
#include "core/fs/file_read.hpp"
#include "core/fs/path_safety.hpp"
#include "platform/fs.hpp"

namespace ridod::managed {

namespace {

using payload::TaskError;

// Kinds without a case of their own become a plain failure, so a new engine kind needs a case here
// only if the page should tell it apart.
TaskError mod_list_code(const ManagedInstallError& error) {
  switch (error.kind) {
    case ManagedInstallError::Kind::invalid_plan: return TaskError::invalid_params;
    case ManagedInstallError::Kind::busy: return TaskError::busy;
    case ManagedInstallError::Kind::revoked: return TaskError::unavailable;
    default: return TaskError::failed;
  }
}

// Engine errors carry only a code; the reason and message stay empty, unlike list_moved, which
// fills in both.
ModListFailure engine_failure(const ManagedInstallError& error) { return ModListFailure{mod_list_code(error), {}, {}}; }
ModListFailure list_moved() {
  return ModListFailure{TaskError::unavailable, std::string("plan_changed"), std::string(list_moved_text)};
}

// The NUL keeps tag and text apart: without it, tag "ab" with text "c" and tag "a" with text "bc"
// would hash the same bytes. Different tags also give a user path and a managed item id of the
// same spelling different row ids. Changing a tag changes the row ids made with it.
std::string tagged_digest(std::string_view tag, std::string_view text) {
  std::string input(tag);
  input.push_back('\0');
  input += text;
  return crypto::sha256_hex(input);
}

json::Value managed_location() { return json::Value(json::Object{{"root", json::Value("pbz-mods")}}); }

json::Value rooted_location(std::string_view relative, std::string_view root) {
  return json::Value(json::Object{{"relativePath", json::Value(std::string(relative))},
                                  {"root", json::Value(std::string(root))}});
}

// Only the text after the last dot counts: "Mod.PAK" passes as "pak", "mod.pak.bak" fails as
// "bak", and a name without a dot fails.
bool is_package_name(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string extension(name.substr(dot + 1));
  // Lowers A to Z by hand, so the process locale has no say in what counts as a package.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return extension == "pak" || extension == "ucas" || extension == "utoc";
}

// Checks the byte structure: the lead byte gives the length, and each following byte must have the
// form 10xxxxxx. E4 BD alone fails, because its lead byte asks for three bytes and only two are
// there. An empty text passes.
bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    std::size_t length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3 : (byte >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

// The player's packages below the mods folder, depth first; the paths
// the ledger claims (upper-cased) are left out.
Result<std::vector<ModListItem>, ModListFailure> user_rows(const ManagedInstallContext& context,
                                                            const std::set<std::string>& managed_paths) {
  const auto mods = std::filesystem::path(context.layout.root) / std::string(pbz_mods_root);
  std::vector<ModListItem> rows;
  // An explicit stack replaces recursion. The relative part is empty for the mods folder alone,
  // which the error case below relies on.
  std::vector<std::pair<std::filesystem::path, std::string>> stack{{mods, ""}};
  while (!stack.empty()) {
    auto [folder, relative] = std::move(stack.back());
    stack.pop_back();
    // Checked again although entries were checked before being pushed, since a folder may have
    // become a link while it waited on the stack.
    if (!fs::refuse_link_or_reparse_path(folder)) continue;
    auto listing = platform::list_folder_no_follow(folder);
    if (!listing) {
      // A missing mods folder means the player has no packages, so the list is empty. A subfolder
      // that vanishes or any other listing error refuses the whole list instead of showing part of
      // it.
      if (listing.error().is_not_found() && relative.empty()) return rows;
      return fail(ModListFailure{TaskError::unavailable, {}, {}});
    }
    for (const auto& entry : listing->entries) {
      const std::string path = relative.empty() ? entry.name : relative + "/" + entry.name;
      if (entry.type == platform::FileType::symlink) continue;
      if (!fs::refuse_link_or_reparse_path(folder / entry.name)) continue;
      if (entry.type == platform::FileType::directory) {
        stack.emplace_back(folder / entry.name, path);
        continue;
      }
      if (entry.type != platform::FileType::regular || !is_package_name(entry.name) || !is_valid_utf8(path)) continue;
      // Ledger paths start at the installation root, so the mods root goes back in front before
      // the key is made. The comparison goes through path_key on both sides; a raw path would miss
      // a claim that differs only in case.
      if (managed_paths.contains(path_key(std::string(pbz_mods_root) + "/" + path))) continue;
      // A user row is enabled because its file is there; it is not toggleable and has neither an
      // item id nor a version.
      rows.push_back(ModListItem{tagged_digest("pbz-user", path), entry.name, "user", ModState::enabled, false,
                                 json::Value(json::Object{{"relativePath", json::Value(path)},
                                                          {"root", json::Value("pbz-mods")}}),
                                 std::nullopt, std::nullopt});
    }
  }
  return rows;
}

// Disabled has to be proven: each path must answer "not found". One file that is back, a link on
// the way or any other metadata error gives unknown, which read_managed_rows then shows as not
// toggleable.
ModState disabled_state(const ManagedInstallContext& context, const DisabledMod& mod) {
  for (const auto& path : mod.paths) {
    const auto joined = std::filesystem::path(context.layout.root) / path;
    if (!fs::refuse_link_or_reparse_path(joined)) return ModState::unknown;
    auto status = platform::metadata_no_follow(joined);
    if (status || !status.error().is_not_found()) return ModState::unknown;
  }
  return ModState::disabled;
}

}  // namespace

ManagedResult<std::string> snapshot_managed_install_state(const ManagedInstallContext& context) {
  auto state = load_managed_install_state(context);
  if (!state) return fail(state.error());
  return canonical_text(*state);
}

std::string pbz_managed_item_id(std::string_view item_id) { return derive_managed_item_id("pbz", item_id); }

// Starts with one record per selected item and then hands out the ledger's files by owner. Files
// of an owner that is not selected are dropped, and a selected item without files keeps a record
// with no paths and no artifact.
ManagedResult<std::map<std::string, ManagedModRecord>> build_managed_mod_list(const ManagedInstallContext& context) {
  auto state = load_managed_install_state(context);
  if (!state) return fail(state.error());
  std::map<std::string, ManagedModRecord> records;
  for (const auto& [id, selection] : state->selections) records.emplace(id, ManagedModRecord{selection.version, {}, {}});
  // In a vantle slot only the plug-ins are mods: the runtime's own
  // components (its build, the graphics core) are written unmarked.
  const bool plugins_only = context.layout.gta6() != nullptr;
  for (const auto& [key, file] : state->files) {
    if (plugins_only && !file.is_gta6_mod()) continue;
    const auto found = records.find(file.owner);
    if (found == records.end()) continue;
    auto& record = found->second;
    // Empty paths mark the item's first file, which alone may set the artifact, and only if its
    // versions match the selection. With selection 1.2 and files carrying artifacts A, A, B, the
    // first sets A, the second agrees and the third clears it. A cleared artifact stays cleared
    // because paths is no longer empty, so the push must come after this test.
    if (record.paths.empty()) {
      if (file.version == record.version && file.artifact.version == record.version) record.artifact = file.artifact;
    } else if (record.artifact && (file.version != record.version || file.artifact != *record.artifact)) {
      record.artifact.reset();
    }
    record.paths.push_back(file.path);
  }
  return records;
}

// Both flags start true and can only fall, so one bad file decides for its owner whatever the
// order. Files not marked as plug-ins count too, unlike in build_managed_mod_list: in a GTA6 slot
// an item's damaged runtime file makes its row unknown.
ManagedResult<std::map<std::string, ManagedModScan>> scan_managed_mod_files(const ManagedInstallContext& context) {
  auto state = load_managed_install_state(context);
  if (!state) return fail(state.error());
  std::map<std::string, ManagedModScan> scans;
  for (const auto& [key, file] : state->files) {
    auto& scan = scans.try_emplace(file.owner).first->second;
    auto location = strip_mods_root(context.layout, file.path);
    bool intact = false;
    if (location) {
      auto read = fs::hash_regular_file_exact(*location);
      // The read can fail or find no file, hence the two tests before the values are used. Size
      // and hash must both match what was written.
      intact = read && *read && (*read)->size == file.written.size && (*read)->sha256_hex == file.written.sha256;
    }
    if (!intact) scan.intact = false;
    // A file that replaced an original rules out toggling for the whole item.
    if (file.original) scan.toggleable = false;
  }
  return scans;
}

std::optional<json::Value> locate_vantle_item(std::string_view slot, const std::vector<std::string>& paths) {
  const auto below_slot = [&](std::string_view path) -> std::optional<std::string_view> {
    if (path.size() <= slot.size() || path[slot.size()] != '/') return std::nullopt;
    return path.substr(slot.size() + 1);
  };
  // A proxy DLL decides wherever it stands in the list: the item is the
  // loader's, whatever else it carries.
  for (const auto& path : paths) {
    // For slot "s/1" and path "s/1/bin/dxgi.dll" the rest is "bin/dxgi.dll" and the name
    // "dxgi.dll". A file at "bin/mods/dxgi.dll" yields "mods/dxgi.dll" and does not match.
    const auto rest = below_slot(path);
    if (!rest || !rest->starts_with("bin/")) continue;
    const auto name = rest->substr(4);
    if (name == "dxgi.dll" || name == "winmm.dll" || name == "xinput1_4.dll") {
      return rooted_location(name, "vantle-bin-proxy");
    }
  }
  // "bin/" has to stay last: it is a prefix of the two entries before it and would otherwise take
  // their files.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> folders = {{
      {"mods/", "vantle-mods"},
      {"bin/mods/", "vantle-bin-mods"},
      {"bin/plugins/", "vantle-bin-plugins"},
      {"bin/", "vantle-bin-proxy"},
  }};
  // The order of the paths decides before the order of the folders: with "bin/a.txt" listed ahead
  // of "mods/b.txt", the item lies in "vantle-bin-proxy".
  for (const auto& path : paths) {
    const auto rest = below_slot(path);
    if (!rest) continue;
    for (const auto& [folder, root] : folders) {
      if (rest->starts_with(folder)) return rooted_location(rest->substr(folder.size()), root);
    }
  }
  return std::nullopt;
}

std::string derive_managed_item_id(std::string_view game_key, std::string_view item_id) {
  return tagged_digest(std::string(game_key) + "-managed", item_id);
}

Result<ManagedRows, ModListFailure> read_managed_rows(const ManagedInstallContext& context) {
  const std::string& game = context.scope.game;
  const auto* gta6 = context.layout.gta6();
  // A pbz row lies in the one mods folder; a GTA6 row where its files do.
  const auto location_of = [&](const std::vector<std::string>& paths) -> std::optional<json::Value> {
    if (gta6 == nullptr) return managed_location();
    return locate_vantle_item(gta6->slot, paths);
  };
  // Must be the first read. A ledger rewritten during the later ones then differs from this text
  // when the caller compares at the end; taken last, it could match rows built from an older
  // state.
  auto first = snapshot_managed_install_state(context);
  if (!first) return fail(engine_failure(first.error()));
  auto state = load_managed_install_state(context);
  if (!state) return fail(engine_failure(state.error()));
  auto checksum = checksum_snapshot(*state);
  if (!checksum) return fail(engine_failure(checksum.error()));
  auto records = build_managed_mod_list(context);
  if (!records) return fail(engine_failure(records.error()));
  auto scans = scan_managed_mod_files(context);
  if (!scans) return fail(engine_failure(scans.error()));

  ManagedRows out;
  out.snapshot = std::move(*first);
  out.checksum = std::move(*checksum);
  // A GTA6 installation's full install of a track is its runtime, not a mod.
  std::set<std::string> runtimes;
  if (context.layout.gta6() != nullptr) {
    for (const auto& [track, full] : state->full_by_track) runtimes.insert(full.item_id);
  }
  for (const auto& [id, selection] : state->selections) {
    const auto record = records->find(id);
    // The selections and the records come from separate loads, so a selected id without a record
    // shows that the ledger changed in between.
    if (record == records->end()) return fail(list_moved());
    // Claims are noted before the skips below, so an item that gets no row still holds its paths.
    for (const auto& path : record->second.paths) out.claimed.insert(path_key(path));
    if (runtimes.contains(id)) continue;
    // A GTA6 item that holds no file is in no folder of the list.
    if (gta6 != nullptr && record->second.paths.empty()) continue;
    const auto scan = scans->find(id);
    // An item without one agreed artifact is unknown even if its files are intact, and so is one
    // that owns no file.
    const bool known = record->second.artifact && scan != scans->end();
    const ModState mod_state = known && scan->second.intact ? ModState::enabled : ModState::unknown;
    const bool toggleable = mod_state != ModState::unknown && scan->second.toggleable;
    auto where = location_of(record->second.paths);
    if (!where) return fail(list_moved());
    out.rows.push_back(ModListItem{derive_managed_item_id(game, id),
                                   selection.display_name.empty() ? id : selection.display_name, "managed", mod_state,
                                   toggleable, std::move(*where), id, selection.version});
  }
  // Paths of disabled items are not added to the claims. If a package is back at such a path, the
  // managed row turns unknown and the package can also show up as the player's.
  for (const auto& [id, mod] : state->disabled_mods) {
    const ModState mod_state = disabled_state(context, mod);
    auto where = location_of(mod.paths);
    if (!where) return fail(list_moved());
    out.rows.push_back(ModListItem{derive_managed_item_id(game, id),
                                   mod.selection.display_name.empty() ? id : mod.selection.display_name, "managed",
                                   mod_state, mod_state == ModState::disabled, std::move(*where), id,
                                   mod.selection.version});
  }
  return out;
}

// Compares the full canonical text, so any difference in the ledger counts, even one that leaves
// the rows alike.
Result<void, ModListFailure> check_managed_rows_current(const ManagedInstallContext& context, const ManagedRows& rows) {
  auto again = snapshot_managed_install_state(context);
  if (!again) return fail(engine_failure(again.error()));
  if (*again != rows.snapshot) return fail(list_moved());
  return {};
}

Result<ManagedModListView, ModListFailure> list_pbz_managed_mods(const ManagedInstallContext& context) {
  auto managed = read_managed_rows(context);
  if (!managed) return fail(managed.error());
  // Only the rows are moved out; the claims, snapshot and checksum in managed are still needed
  // below.
  std::vector<ModListItem> rows = std::move(managed->rows);
  auto users = user_rows(context, managed->claimed);
  if (!users) return fail(users.error());
  for (auto& row : *users) rows.push_back(std::move(row));
  // Sorting comes before the digest: the folder walk's order would otherwise leak into the
  // revision and move it without a change on disk.
  sort_mod_list_items(rows);
  // Runs after the folder walk, so that a ledger change during the walk is caught too.
  if (auto current = check_managed_rows_current(context, *managed); !current) return fail(current.error());

  auto rows_text = json::to_json_text(rows);
  auto id_text = json::to_json_text(context.scope.install_id);
  auto root_text = json::to_json_text(context.layout.root);
  if (!rows_text || !id_text || !root_text) return fail(ModListFailure{TaskError::failed, {}, {}});
  // The digest is taken over a JSON array of install id, root, ledger checksum and sorted rows.
  // JSON quoting keeps the fields apart, so text cannot slide from one into the next and give the
  // same input.
  const std::string input = "[" + *id_text + "," + *root_text + "," +
                            json::to_canonical_text(json::Value(managed->checksum)) + "," + *rows_text + "]";
  return ManagedModListView{context.scope.install_id, crypto::sha256_hex(input), std::move(rows)};
}

json::Value write_managed_mod_list_view(const ManagedModListView& view) {
  json::Array items;
  for (const auto& item : view.items) {
    auto value = json::to_value(item);
    if (value) items.push_back(std::move(*value));
  }
  json::Object out;
  out.insert_or_assign("installId", json::Value(view.install_id));
  out.insert_or_assign("revision", json::Value(view.revision));
  out.insert_or_assign("items", json::Value(std::move(items)));
  return json::Value(std::move(out));
}

}  // namespace ridod::managed
