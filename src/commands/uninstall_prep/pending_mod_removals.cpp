/*
 * Keeps a small JSON list of installs on disk, so that a removal cut short can be picked up by a
 * later run. Noting and settling both read the whole list, change it in memory and store it whole
 * again; no copy is kept between calls. Since both begin with the read, a file that cannot be read
 * or parsed stops them before anything is written.
 */
#include "commands/uninstall_prep/pending_mod_removals.hpp"

#include <algorithm>

#include "core/fs/durable_write.hpp"
#include "core/fs/file_read.hpp"
#include "core/fs/path_safety.hpp"
#include "core/json/json.hpp"
#include "platform/fs.hpp"

namespace ridod::uninstall_prep {

// Unknown keys are refused, so a file with a field this form does not know fails to parse as a
// whole instead of losing that field at the next store.
const json::RecordForm<PendingModRemoval>& json_record(json::Tag<PendingModRemoval>) {
  static const auto declared =
      json::RecordForm<PendingModRemoval>("PendingModRemoval", json::Casing::camel, json::UnknownKeys::refuse)
          .field("game", &PendingModRemoval::game)
          .field("root", &PendingModRemoval::root);
  return declared;
}

namespace {

struct PendingRemovalsFile {
  std::vector<PendingModRemoval> installs;
};

const json::RecordForm<PendingRemovalsFile>& json_record(json::Tag<PendingRemovalsFile>) {
  static const auto declared =
      json::RecordForm<PendingRemovalsFile>("PendingRemovalsFile", json::Casing::camel, json::UnknownKeys::refuse)
          .field("installs", &PendingRemovalsFile::installs);
  return declared;
}

Result<void, std::string> store_pending_removals(const std::filesystem::path& path,
                                                 const std::vector<PendingModRemoval>& installs) {
  // An empty list is stored as no file at all, which the reader turns back into an empty list.
  if (installs.empty()) {
    auto removed = fs::remove_file_checked(path);
    if (!removed) return fail(removed.error().display());
    return ok;
  }
  auto text = json::to_json_text(PendingRemovalsFile{installs}, json::Style::pretty);
  if (!text) return fail(text.error().display());
  // The same limit as in the reader, checked before writing, so a list too large to be read back
  // never replaces the one on disk.
  if (text->size() > max_pending_removals_bytes) return fail(std::string("待清理 Mod 记录超过上限"));
  auto written = fs::write_file_atomically(path, *text);
  if (!written) return fail(written.error().display());
  return ok;
}

}  // namespace

std::filesystem::path pending_mod_removals_path(const std::filesystem::path& local) {
  return local / "mods" / "uninstall-pending.json";
}

Result<std::vector<PendingModRemoval>, std::string> read_pending_mod_removals(const std::filesystem::path& local) {
  const auto path = pending_mod_removals_path(local);
  // Comes before the look at the file itself, so a refused path is an error and is never taken for
  // a missing file.
  if (auto refused = fs::refuse_link_or_reparse_path(path); !refused) return fail(refused.error().display());
  auto status = platform::metadata_no_follow(path);
  if (!status) {
    // Only "not found" counts as an empty list. Any other failure is passed on, because treating
    // it as empty would let the next note overwrite entries that are still there.
    if (status.error().is_not_found()) return std::vector<PendingModRemoval>{};
    return fail(status.error().display());
  }
  auto bytes = fs::read_regular_file_capped(path, max_pending_removals_bytes);
  if (!bytes) return fail(bytes.error().display());
  auto file = json::from_text<PendingRemovalsFile>(*bytes);
  if (!file) return fail(file.error().display());
  return std::move(file->installs);
}

Result<void, std::string> note_pending_mod_removal(const std::filesystem::path& local,
                                                   const PendingModRemoval& install) {
  auto installs = RIDOD_TRY(read_pending_mod_removals(local));
  // Game and root are compared as exact text. The same folder spelled in another way counts as a
  // different install.
  if (std::find(installs.begin(), installs.end(), install) != installs.end()) return ok;
  installs.push_back(install);
  return store_pending_removals(pending_mod_removals_path(local), installs);
}

Result<void, std::string> settle_pending_mod_removal(const std::filesystem::path& local,
                                                     const PendingModRemoval& install) {
  auto installs = RIDOD_TRY(read_pending_mod_removals(local));
  // Needs the same game and root text that was noted, or the entry stays listed. Erasing one match
  // is enough, since noting never adds a second equal entry.
  const auto found = std::find(installs.begin(), installs.end(), install);
  if (found == installs.end()) return ok;
  installs.erase(found);
  return store_pending_removals(pending_mod_removals_path(local), installs);
}

}  // namespace ridod::uninstall_prep
