/*
 * Widens file and folder modes of exactly 0600 or 0700 on the paths the install ledger names.
 * `give_back_private_game_files_once` drives it: record and ledger give the roots to visit,
 * `give_back_private_files_below` turns a root into an ordered path list, and `give_back` handles
 * one path through a handle on its parent folder. `choose_given_back_mode` holds the whole rule
 * and touches no disk. Failures are collected in `GivenBack` while the other paths go on, and the
 * record is written last.
 */
#include "commands/ledger/private_game_files.hpp"

#include <algorithm>
#include <set>

#include "commands/ledger/ledger_store.hpp"
#include "core/crypto/sha256.hpp"
#include "core/fs/durable_write.hpp"
#include "core/fs/file_read.hpp"
#include "platform/held_folder.hpp"
#include "platform/moved_modes.hpp"

namespace ridod::ledger {
namespace {

namespace stdfs = std::filesystem;
using platform::FileType;

// Far more than any record the step writes: one line per game folder.
constexpr std::uint64_t record_cap = 1u << 20;
// Deeper than any folder an install makes whole.
constexpr int deepest_walk = 32;

// `recorded` as an absolute path below `root`, lexically normal; none for
// a path that leaves it or names the folder itself.
std::optional<stdfs::path> path_below(const stdfs::path& root, std::string_view recorded) {
  stdfs::path path{std::string(recorded)};
  if (path.is_relative()) path = root / path;
  // Purely lexical, so it also works for paths that are gone. With root "/games/a",
  // "data/../x.pak" becomes "/games/a/x.pak", while "../b/x" comes out relative as "../b/x" and is
  // refused.
  path = path.lexically_normal();
  const auto relative = path.lexically_relative(root);
  if (relative.empty() || relative == "." || *relative.begin() == "..") return std::nullopt;
  return path;
}

void collect(std::set<stdfs::path>& paths, const stdfs::path& root, std::string_view recorded) {
  if (auto path = path_below(root, recorded)) paths.insert(std::move(*path));
}

// Every path the ledger names below `root`: the files written and their
// originals, the folders made to hold them and the folders made whole.
std::vector<stdfs::path> recorded_paths(const Ledger& ledger, const stdfs::path& root, std::string_view root_text,
                                        std::vector<stdfs::path>& whole) {
  std::set<stdfs::path> paths;
  for (const auto& e : ledger.entries) {
    if (e.root != root_text) continue;
    // A file the install removed was not written by it, so only its backup is collected.
    if (!e.removed) collect(paths, root, e.path);
    if (e.backup) collect(paths, root, *e.backup);
  }
  for (const auto* list : {&ledger.empty_dirs, &ledger.deferred_empty_dirs}) {
    for (const auto& d : *list) {
      if (d.root == root_text) collect(paths, root, d.path);
    }
  }
  // These folders go into both lists: `paths` for the folder itself, `whole` because the files
  // below it have no entries of their own and must be found by walking.
  for (const auto& d : ledger.created_dirs) {
    if (d.root != root_text) continue;
    if (auto path = path_below(root, d.path)) {
      paths.insert(*path);
      whole.push_back(std::move(*path));
    }
  }
  // The order matters because a mode is derived from the parent's current one. Below a 0755 root
  // with umask 022, a 0700 folder first becomes 0755 and its 0600 file then 0644; the file taken
  // first would see 0700 and stay 0600.
  std::vector<stdfs::path> ordered(paths.begin(), paths.end());
  // A folder before what lies in it: fewer names first.
  std::stable_sort(ordered.begin(), ordered.end(), [](const stdfs::path& a, const stdfs::path& b) {
    return std::distance(a.begin(), a.end()) < std::distance(b.begin(), b.end());
  });
  return ordered;
}

enum class Seen { changed, kept, missing };

// Gives `name` below the held folder `parent` its folder's modes when the
// rule asks for it.
Result<Seen, IoError> give_back_at(const platform::HeldFolderChain& parent, const std::string& name,
                                   unsigned umask) {
  auto facts = parent.facts_of(name);
  if (!facts) {
    if (facts.error().is_not_found()) return Seen::missing;
    return fail(std::move(facts).error());
  }
  // Read at this moment, not cached, so that a mode given to the folder earlier in the same run
  // counts.
  auto folder = RIDOD_TRY(parent.own_facts());
  const auto mode = choose_given_back_mode(facts->type, facts->mode, folder.mode, umask, facts->link_count);
  if (!mode) return Seen::kept;
  RIDOD_TRY_VOID(parent.give_mode(name, facts->type, *mode));
  return Seen::changed;
}

void give_back(const stdfs::path& path, unsigned umask, GivenBack& given) {
  auto parent = platform::HeldFolderChain::open(path.parent_path());
  if (!parent) {
    // A parent folder that is gone takes the entry with it, which is no failure.
    if (!parent.error().is_not_found()) given.failures.push_back(path.string() + ": " + parent.error().display());
    return;
  }
  auto seen = give_back_at(*parent, path.filename().string(), umask);
  if (!seen) {
    given.failures.push_back(path.string() + ": " + seen.error().display());
  } else if (*seen == Seen::changed) {
    ++given.changed;
  }
}

// Everything below a folder an install made whole, each folder given its
// modes before it is listed.
void give_back_below(const stdfs::path& folder, unsigned umask, GivenBack& given, int depth) {
  // Depth starts at 0, so 32 levels are listed; a folder found on the last one still gets its
  // mode, but its content is not visited.
  if (depth >= deepest_walk) return;
  auto held = platform::HeldFolderChain::open(folder);
  if (!held) return;
  auto names = held->names();
  if (!names) return;
  for (const auto& name : *names) {
    auto facts = held->facts_of(name);
    if (!facts) continue;
    give_back(folder / name, umask, given);
    if (facts->type == FileType::directory) give_back_below(folder / name, umask, given, depth + 1);
  }
}

// An open that fails for whatever reason counts as "not there", which keeps the folder in the
// record for a later start.
bool is_there(const stdfs::path& root) {
  auto held = platform::HeldFolderChain::open(root);
  return static_cast<bool>(held);
}

// None means the record could not be read and every root is due; an empty list means it was read
// and no root is left. A file holding just a newline gives the empty list.
std::optional<std::vector<std::string>> read_record(const stdfs::path& record) {
  auto text = fs::read_regular_file_capped(record, record_cap);
  if (!text) return std::nullopt;
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text->size()) {
    const auto end = text->find('\n', start);
    const auto line = text->substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty()) lines.push_back(line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

}  // namespace

std::optional<unsigned> choose_given_back_mode(FileType type, unsigned mode, unsigned folder_mode, unsigned umask,
                                               std::uint64_t names) noexcept {
  // The mask keeps the setuid, setgid and sticky bits in the comparison, so a folder of 02700 is
  // not taken for 0700.
  const unsigned bits = mode & 07777u;
  // Folder 0775 under umask 002 leaves 075: a 0600 file becomes 0664, a 0700 one 0775.
  const unsigned others = folder_mode & ~umask & 077u;
  std::optional<unsigned> given;
  // The name count is tested for files alone, since a folder's link count commonly exceeds one.
  if (type == FileType::regular && names <= 1) {
    if (bits == 0600u) given = 0600u | (others & 066u);
    if (bits == 0700u) given = 0700u | others;
  } else if (type == FileType::directory && bits == 0700u) {
    given = 0700u | others;
  }
  if (!given || *given == bits) return std::nullopt;
  return given;
}

std::string game_root_line(std::string_view root) { return crypto::sha256_hex(root); }

std::vector<std::string> roots_still_to_give_back(const Ledger& ledger,
                                                  const std::optional<std::vector<std::string>>& recorded) {
  std::vector<std::string> roots;
  const auto add = [&](const std::string& root) {
    if (std::find(roots.begin(), roots.end(), root) != roots.end()) return;
    // A recorded line whose root the ledger no longer names matches nothing here, and so drops out
    // at the next write of the record.
    if (recorded && std::find(recorded->begin(), recorded->end(), game_root_line(root)) == recorded->end()) return;
    roots.push_back(root);
  };
  for (const auto& e : ledger.entries) add(e.root);
  for (const auto& d : ledger.created_dirs) add(d.root);
  for (const auto* list : {&ledger.empty_dirs, &ledger.deferred_empty_dirs}) {
    for (const auto& d : *list) add(d.root);
  }
  return roots;
}

GivenBack give_back_private_files_below(const Ledger& ledger, std::string_view root_text) {
  GivenBack given;
  const stdfs::path root = stdfs::path(std::string(root_text)).lexically_normal();
  if (!root.is_absolute() || !is_there(root)) {
    // The text as given, not the normal form: the next start hashes the ledger's own text and must
    // get the same line.
    given.away.emplace_back(root_text);
    return given;
  }
  const unsigned umask = platform::current_umask();
  std::vector<stdfs::path> whole;
  for (const auto& path : recorded_paths(ledger, root, root_text, whole)) give_back(path, umask, given);
  // After the named paths, so that each whole folder already has its new mode when its content is
  // derived from it.
  for (const auto& folder : whole) give_back_below(folder, umask, given, 0);
  return given;
}

GivenBack give_back_private_game_files_once(const stdfs::path& ledger_path, const stdfs::path& record) {
  GivenBack given;
  const auto recorded = read_record(record);
  if (recorded && recorded->empty()) return given;
  auto ledger = load_ledger_file(ledger_path);
  if (!ledger) {
    // Returning before the record is written makes the next start try again.
    given.failures.push_back(ledger_path.string() + ": " + ledger.error());
    return given;
  }
  for (const auto& root : roots_still_to_give_back(*ledger, recorded)) {
    auto below = give_back_private_files_below(*ledger, root);
    given.changed += below.changed;
    for (auto& away : below.away) given.away.push_back(std::move(away));
    for (auto& failure : below.failures) given.failures.push_back(std::move(failure));
  }
  std::vector<std::string> still;
  for (const auto& away : given.away) still.push_back(game_root_line(away));
  if (recorded && *recorded == still) return given;
  std::string lines;
  for (const auto& line : still) lines += line + "\n";
  // An empty record still says the first start ran.
  if (lines.empty()) lines = "\n";
  // Written after the modes are changed. If the run ends before this, the next start repeats the
  // work, and entries already widened no longer match 0600 or 0700.
  if (auto written = fs::write_file_atomically(record, lines); !written) {
    given.failures.push_back(record.string() + ": " + written.error().display());
  }
  return given;
}

}  // namespace ridod::ledger
