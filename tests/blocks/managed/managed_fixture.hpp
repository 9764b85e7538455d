// A fixture game installation for the managed engine tests: a game root
// and a local data folder in a temporary home, archives written by the
// test, and helpers that plan and run one operation.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "blocks/managed/engine/change.hpp"
#include "blocks/managed/engine/managed_paths.hpp"
#include "blocks/managed/engine/transaction.hpp"
#include "core/crypto/sha256.hpp"
#include "core/zip/writer.hpp"
#include "support/temp_dir.hpp"

namespace ridod::managed::testing {

inline FileStamp stamp_of_text(std::string_view bytes) { return FileStamp{bytes.size(), crypto::sha256_hex(bytes)}; }

// Writes an archive "<id>-<version>.zip" into `folder` holding `files`
// (member -> bytes) and answers the write item that installs each member at
// `<mods_root>/<member>`.
inline ManagedPlannedItem write_archive_item(const std::filesystem::path& folder, const std::string& mods_root,
                                             const std::string& id, const std::string& version,
                                             const std::vector<std::pair<std::string, std::string>>& files) {
  const auto archive = folder / (id + "-" + version + ".zip");
  std::filesystem::create_directories(folder);
  auto writer = zip::ZipWriter::create_file(archive);
  ManagedPlannedItem item;
  item.item_id = id;
  item.version = version;
  for (const auto& [member, bytes] : files) {
    const auto* data = reinterpret_cast<const std::byte*>(bytes.data());
    (void)writer->add(member, std::span(data, bytes.size()), {});
    item.entries.push_back(ManagedFileEntry{mods_root + "/" + member, member, stamp_of_text(bytes), {}, false});
  }
  (void)writer->finish();
  const auto text = ridod::testing::read_bytes(archive);
  item.archive = archive;
  item.archive_size = text.size();
  item.artifact = Artifact{id, version, crypto::sha256_hex(text)};
  return item;
}

// One game installation with the pbz layout or the GTA6 layout.
class FixtureInstall {
public:
  enum class Game { pbz, gta6 };
  explicit FixtureInstall(Game game = Game::pbz) {
    const auto root = home_.path() / "game";
    std::filesystem::create_directories(root);
    Layout layout;
    layout.root = root.string();
    if (game == Game::gta6) {
      layout.adapter = Gta6Adapter{"vantle", "Vantle", "gta6", std::nullopt, "7952987A"};
    }
    const std::string key = game == Game::gta6 ? "gta6" : "pbz";
    context_ = ManagedInstallContext{InstallScope{key, "install-1", root.string()},
                                     managed_install_folder(home_.path() / "data", layout, "install-1"), layout};
  }

  const ManagedInstallContext& context() const { return context_; }
  // The game's own LocalAppData, as the managed service hands it on.
  void set_game_local_app_data(const std::filesystem::path& folder) { context_.local_app_data = folder; }
  std::filesystem::path root() const { return context_.layout.root; }
  std::filesystem::path home() const { return home_.path(); }
  std::string mods() const { return mods_root_of(context_.layout); }
  std::string mod_path(std::string_view name) const { return mods() + "/" + std::string(name); }
  std::filesystem::path game_file(std::string_view relative) const { return root() / std::string(relative); }

  // Writes an archive holding `files` (member -> bytes) and answers the
  // write item that installs each member at `mods/<member>`.
  ManagedPlannedItem write_item(const std::string& id, const std::string& version,
                                const std::vector<std::pair<std::string, std::string>>& files) {
    return write_archive_item(home_.path() / "artifacts", mods(), id, version, files);
  }
  // The GTA6 plug-in "foo" at `version`, one file (`plugin_path` in the
  // game) holding `bytes`.
  static constexpr std::string_view plugin_path = "Vantle/mods/Foo/foo.dll";
  ManagedPlannedItem write_plugin_item(const std::string& version, const std::string& bytes) {
    auto item = write_item("foo", version, {{"mods/Foo/foo.dll", bytes}});
    for (auto& entry : item.entries) entry.gta6_mod = true;
    return item;
  }

  static std::map<std::string, Selection> select(const std::vector<ManagedPlannedItem>& items) {
    std::map<std::string, Selection> out;
    for (const auto& item : items) out[item.item_id] = Selection{item.item_id, item.version, true, {}};
    return out;
  }

  ManagedResult<ManagedChangeSummary> plan(const std::vector<ManagedPlannedItem>& items,
                                           const std::map<std::string, Selection>& selections) const {
    return compute_managed_change(context_, items, selections, {}, false, false);
  }

  Result<Receipt, TransactionFailure> apply(const std::vector<ManagedPlannedItem>& items,
                                            const std::map<std::string, Selection>& selections,
                                            const std::string& operation_id, const WriteGuards& guards = {}) const {
    auto summary = plan(items, selections);
    if (!summary) return fail(TransactionFailure{summary.error(), {}});
    return run_managed_install_transaction(context_, operation_id, *summary, items, {}, guards);
  }

private:
  ridod::testing::TempDir home_;
  ManagedInstallContext context_;
};

// Writes the installation's ledger (and its "initialized" mark) as the
// engine writes them, with `owner` selected at "1.0" and holding as many
// files "<mods>/<owner>/<nnnnn>.pak" as fit in an envelope of `bytes`; the
// owner's title is lengthened by the bytes a whole file's record would not
// fill, so the file is exactly `bytes` long. Answers the selections it
// holds.
inline std::map<std::string, Selection> write_ledger_of_size(const FixtureInstall& game, const std::string& owner,
                                                             std::uint64_t bytes) {
  Snapshot state = fresh_snapshot(game.context().scope);
  state.selections[owner] = Selection{owner, "1.0", true, {}};
  const Artifact artifact{owner, "1.0", crypto::sha256_hex(owner)};
  const auto size = [&] { return serialize_checked_record(std::string(64, '0'), state)->size(); };
  const auto add_file = [&](std::size_t n) {
    std::string name = std::to_string(n);
    name.insert(0, 5 - name.size(), '0');
    FileReceipt record;
    record.path = game.mod_path(owner + "/" + name + ".pak");
    record.owner = owner;
    record.version = "1.0";
    record.artifact = artifact;
    record.written = stamp_of_text(name);
    state.files.emplace(path_key(record.path), std::move(record));
  };
  add_file(0);
  const std::uint64_t first = size();
  add_file(1);
  const std::uint64_t per_file = size() - first;
  const std::uint64_t files = (bytes - first) / per_file + 1;
  for (std::size_t n = 2; n < files; ++n) add_file(n);
  state.selections[owner].display_name.append(bytes - size(), 'x');
  std::filesystem::create_directories(game.context().install_dir);
  (void)write_managed_snapshot(game.context().install_dir / "ledger.json", state);
  ridod::testing::write_bytes(game.context().install_dir / "initialized", "1");
  return state.selections;
}

// Every ".ridod-" temporary file below `root`.
inline std::vector<std::filesystem::path> leftover_temps(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> out;
  if (!std::filesystem::exists(root)) return out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.path().filename().string().starts_with(".ridod-")) out.push_back(entry.path());
  }
  return out;
}

}  // namespace ridod::managed::testing
