#!/usr/bin/env bash
# Writes one release's set of stored files into tests/upgrade_corpus/<commit>/
# with that release's own writers, cut at its own crash points.
#
#   tests/upgrade_corpus/make_release_set.sh <release commit> [--tree <dir>] [--jobs <n>] [--out <dir>]
#
# The release's sources are taken from this repository with `git archive`
# (nothing in the checkout or its .git changes) into a temporary folder, or
# from --tree, an unpacked copy of that commit made earlier (its build
# folder is reused); --out writes the set elsewhere (to compare it with the
# one checked in). A small writer program is added to that copy beside
# its tests, built against the release's own libraries (its dev preset, so
# crash points are on) and run; the writer plays the release's engine
# through each scenario, ending a child process at each crash point as a
# power cut would, and every scenario's folders are copied here as they
# stand. The game folders, whose absolute path the managed records hold
# inside their checksums, are written below /tmp/ridod-upgrade-corpus, as
# the tests plant them back; the script holds the tests' lock on that
# folder while it writes.
#
# Each scenario is named "<commit>-<name>", so scenarios of every release
# fit in one data folder (its installation id is the first 24 hexadecimal
# digits of the SHA-256 of that name). The set:
#   managed/<commit>-pbz-installed                 alpha 1.0 installed ("a.pak", "b.pak")
#   managed/<commit>-pbz-first-cut-after-ledger-init
#                                                  its first install cut once the ledger was initialised
#   managed/<commit>-pbz-update-cut-<point>        its update to 2.0 (two files changed, one new) ended at <point>
#   managed/<commit>-pbz-update-recovery-cut-after-restore-<n>
#                                                  the update ended after its second file, then the release's
#                                                  recovery ended after putting back file <n>
#   managed/<commit>-gta6-plugin-{update,removal}-cut-<point>
#                                                  the plug-in "Vantle/mods/Foo/foo.dll" updated or removed, ended
#                                                  at <point>, with the player's copy of the mod in the game's
#                                                  per-user "local/vantle/mods/Foo" (the prefix's LocalAppData)
#   managed/<commit>-gta6-plugin-{update,removal}-game-started
#                                                  the same, the game started once the plug-in's file changed:
#                                                  the write stopped and its rollback waited for the game
# Every journal keeps its progress log ("active.progress") where the release
# writes one. A scenario holds "game/", "data/" and, for GTA6, "local/".
set -euo pipefail

usage() { echo "usage: $0 <release commit> [--tree <dir>] [--jobs <n>] [--out <dir>]" >&2; exit 2; }
[ $# -ge 1 ] || usage
release=$1
shift
tree=""
jobs=6
out=""
while [ $# -gt 0 ]; do
  case $1 in
    --tree) tree=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    *) usage ;;
  esac
done

here=$(cd "$(dirname "$0")" && pwd)
repo=$(git -C "$here" rev-parse --show-toplevel)
commit=$(git -C "$repo" rev-parse --short=8 "$release^{commit}")

if [ -z "$tree" ]; then
  work=$(mktemp -d /tmp/ridod-release-set.XXXXXX)
  trap 'rm -rf "$work"' EXIT
  tree=$work/src
  mkdir -p "$tree"
  git -C "$repo" archive "$commit" | tar -x -C "$tree"
fi

writer_dir=$tree/tests/corpus_writer
mkdir -p "$writer_dir"
cat > "$writer_dir/CMakeLists.txt" <<'CMAKE'
# The release-set writer (tests/upgrade_corpus/make_release_set.sh); never
# part of a release.
add_executable(corpus_writer writer.cpp)
target_link_libraries(corpus_writer PRIVATE ridod_managed_engine ridod_block_foundation ridod_payload ridod_json
  ridod_platform ridod_fs ridod_crypto ridod_zip ridod_text)
CMAKE
cat > "$writer_dir/writer.cpp" <<'CPP'
// Plays the release's managed engine through the scenarios of its set and
// leaves each below /tmp/ridod-upgrade-corpus/<commit>-<name>/.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "blocks/managed/engine/change.hpp"
#include "blocks/managed/engine/managed_paths.hpp"
#include "blocks/managed/engine/registry.hpp"
#include "blocks/managed/engine/transaction.hpp"
#include "core/crypto/sha256.hpp"
#include "core/zip/writer.hpp"

namespace {

namespace fsys = std::filesystem;
using namespace ridod::managed;

const fsys::path games{"/tmp/ridod-upgrade-corpus"};
std::string set_name;
int failures = 0;

void write_text(const fsys::path& path, std::string_view bytes) {
  fsys::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_text(const fsys::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Scenario {
  std::string name;
  fsys::path home;
  ManagedInstallContext context;
  fsys::path file(std::string_view relative) const { return fsys::path(context.layout.root) / std::string(relative); }
};

Scenario scenario(const std::string& name, bool gta6) {
  const std::string full = set_name + "-" + name;
  const auto home = games / full;
  fsys::remove_all(home);
  const auto root = home / "game";
  fsys::create_directories(root);
  Layout layout;
  layout.root = root.string();
  if (gta6) layout.adapter = Gta6Adapter{"vantle", "Vantle", "gta6", std::nullopt, "7952987A"};
  const auto id = ridod::crypto::sha256_hex(full).substr(0, 24);
  return Scenario{full, home,
                  ManagedInstallContext{InstallScope{gta6 ? "gta6" : "pbz", id, root.string()},
                                        managed_install_folder(home / "data", layout, id), layout}};
}

ManagedPlannedItem archive_item(const Scenario& s, const std::string& id, const std::string& version,
                                const std::vector<std::pair<std::string, std::string>>& files, bool plugin) {
  const auto archive = games / ".artifacts" / (s.name + "-" + id + "-" + version + ".zip");
  fsys::create_directories(archive.parent_path());
  auto writer = ridod::zip::ZipWriter::create_file(archive);
  ManagedPlannedItem item;
  item.item_id = id;
  item.version = version;
  for (const auto& [member, bytes] : files) {
    const auto* data = reinterpret_cast<const std::byte*>(bytes.data());
    (void)writer->add(member, std::span(data, bytes.size()), {});
    item.entries.push_back(ManagedFileEntry{mods_root_of(s.context.layout) + "/" + member, member,
                                            FileStamp{bytes.size(), ridod::crypto::sha256_hex(bytes)}, {}, plugin});
  }
  (void)writer->finish();
  const auto text = read_text(archive);
  item.archive = archive;
  item.archive_size = text.size();
  item.artifact = Artifact{id, version, ridod::crypto::sha256_hex(text)};
  return item;
}

std::map<std::string, Selection> select(const std::vector<ManagedPlannedItem>& items) {
  std::map<std::string, Selection> out;
  for (const auto& item : items) out[item.item_id] = Selection{item.item_id, item.version, true, {}};
  return out;
}

// One change as the release's planner and transaction carry it; 0 once written.
int apply(const Scenario& s, const std::vector<ManagedPlannedItem>& items,
          const std::map<std::string, Selection>& selections, const std::string& operation,
          const WriteGuards& guards = {}) {
  auto summary = compute_managed_change(s.context, items, selections, {}, false, false);
  if (!summary) {
    std::cerr << s.name << ": planned with error " << static_cast<int>(summary.error().kind) << "\n";
    return 1;
  }
  return run_managed_install_transaction(s.context, operation, *summary, items, {}, guards) ? 0 : 1;
}

// Runs `body` in a child ended at the first pass of `point`; true when it
// was ended there.
bool cut_at(const std::string& point, const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("RIDOD_CRASH_AT", point.c_str(), 1);
    ::_exit(body());
  }
  int status = 0;
  (void)::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 86;
}

std::string folder_word(std::string point) {
  if (point.starts_with("managed.")) point.erase(0, 8);
  for (auto& c : point) {
    if (c == '.') c = '-';
  }
  return point;
}

void check(bool ok, const std::string& what) {
  if (ok) return;
  std::cerr << "not written: " << what << "\n";
  ++failures;
}

const std::vector<std::pair<std::string, std::string>> alpha_one = {{"a.pak", "one"}, {"b.pak", "bee"}};
const std::vector<std::pair<std::string, std::string>> alpha_two = {
    {"a.pak", "two"}, {"b.pak", "bee two"}, {"c.pak", "sea"}};

Scenario pbz_installed(const std::string& name) {
  auto s = scenario(name, false);
  auto first = archive_item(s, "alpha", "1.0", alpha_one, false);
  check(apply(s, {first}, select({first}), "op-0") == 0, s.name);
  return s;
}

void write_pbz() {
  (void)pbz_installed("pbz-installed");
  {
    // A first install into an empty installation, cut once its ledger was
    // initialised.
    auto s = scenario("pbz-first-cut-after-ledger-init", false);
    auto first = archive_item(s, "alpha", "1.0", alpha_one, false);
    check(cut_at("managed.after-ledger-init", [&] { return apply(s, {first}, select({first}), "op-0"); }), s.name);
  }
  for (const std::string point :
       {"managed.after-staged-move", "managed.after-blobs", "durable-write.after-temp-synced",
        "durable-write.after-replace", "managed.after-journal", "managed.after-attempted.0",
        "managed.swap.after-temp-flush.0", "managed.swap.after-replace.0", "managed.after-attempted.1",
        "managed.swap.after-temp-flush.1", "managed.swap.after-replace.1", "managed.after-attempted.2",
        "managed.swap.after-temp-flush.2", "managed.swap.after-replace.2", "managed.after-commit",
        "managed.cleanup.after-temps", "retire.after-move", "retire.after-remove"}) {
    auto s = pbz_installed("pbz-update-cut-" + folder_word(point));
    auto next = archive_item(s, "alpha", "2.0", alpha_two, false);
    check(cut_at(point, [&] { return apply(s, {next}, select({next}), "op-1"); }), s.name);
  }
  for (const std::string restored : {"0", "1"}) {
    auto s = pbz_installed("pbz-update-recovery-cut-after-restore-" + restored);
    auto next = archive_item(s, "alpha", "2.0", alpha_two, false);
    check(cut_at("managed.swap.after-replace.1", [&] { return apply(s, {next}, select({next}), "op-1"); }), s.name);
    const auto data = s.home / "data";
    check(cut_at("managed.recovery.after-restore." + restored,
                 [&] {
                   (void)recover_unfinished_installs(data, {});
                   return 0;
                 }),
          s.name + " (recovery)");
  }
}

constexpr std::string_view plugin = "Vantle/mods/Foo/foo.dll";

// The plug-in foo 1.0 installed, and the player's own copy of the mod in
// the game's per-user mod folder, where the release never looked.
Scenario gta6_installed(const std::string& name) {
  auto s = scenario(name, true);
  auto first = archive_item(s, "foo", "1.0", {{"mods/Foo/foo.dll", "one"}}, true);
  check(apply(s, {first}, select({first}), "op-0") == 0, s.name);
  write_text(s.home / "local" / "vantle" / "mods" / "Foo" / "foo.dll", "the player's copy");
  return s;
}

enum class Change { update, removal };

int change_plugin(const Scenario& s, Change change, const WriteGuards& guards = {}) {
  if (change == Change::removal) return apply(s, {}, {}, "op-1", guards);
  auto next = archive_item(s, "foo", "2.0", {{"mods/Foo/foo.dll", "two"}}, true);
  return apply(s, {next}, select({next}), "op-1", guards);
}

void write_gta6() {
  for (const auto change : {Change::update, Change::removal}) {
    const std::string word = change == Change::update ? "update" : "removal";
    for (const std::string point :
         {"managed.after-journal", "managed.after-attempted.0", "managed.swap.after-replace.0", "managed.after-commit"}) {
      if (change == Change::removal && point == "managed.swap.after-replace.0") continue;
      auto s = gta6_installed("gta6-plugin-" + word + "-cut-" + folder_word(point));
      check(cut_at(point, [&] { return change_plugin(s, change); }), s.name);
    }
    auto s = gta6_installed("gta6-plugin-" + word + "-game-started");
    const auto file = s.file(plugin);
    WriteGuards guards;
    guards.game_idle = [file] { return fsys::exists(file) && read_text(file) == "one"; };
    check(change_plugin(s, change, guards) != 0 && fsys::exists(s.context.install_dir / "active.json"), s.name);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  set_name = argv[1];
  write_pbz();
  write_gta6();
  fsys::remove_all(games / ".artifacts");
  return failures == 0 ? 0 : 1;
}
CPP

(cd "$tree" && { [ -f build/dev/CMakeCache.txt ] || cmake --preset dev >/dev/null; })
cmake --build "$tree/build/dev" --target corpus_writer -- -j"$jobs"

out=${out:-$here/$commit}
exec 9>/tmp/ridod-upgrade-corpus.lock
flock 9
rm -rf /tmp/ridod-upgrade-corpus
"$tree/build/dev/tests/corpus_writer/corpus_writer" "$commit"
rm -rf "$out/managed"
mkdir -p "$out/managed"
for home in /tmp/ridod-upgrade-corpus/"$commit"-*; do
  name=$(basename "$home")
  mkdir -p "$out/managed/$name"
  for part in game data local; do
    if [ -d "$home/$part" ]; then cp -a "$home/$part" "$out/managed/$name/"; fi
  done
done
# Git keeps no empty folder: the set holds none, so the tests run on what
# a checkout holds (planting makes the game folder itself).
find "$out/managed" -type d -empty -delete
rm -rf /tmp/ridod-upgrade-corpus
echo "wrote $(ls "$out/managed" | wc -l) managed scenarios into $out"
