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
# one checked in). Small writer programs, one an area, are added to that
# copy beside its tests, built against the release's own libraries (its
# dev preset, so crash points are on) and run one after another; each
# plays the release's own writers through its scenarios, ending a child
# process at each crash point as a power cut would, and every scenario's
# folders are copied here as they stand. The homes, whose absolute paths
# the records hold (the managed ones inside their checksums), are written
# below /tmp/ridod-upgrade-corpus, as the tests plant them back; the
# script holds the tests' lock on that folder while it writes.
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
#   managed/<commit>-{pbz-removal-chain,gta6-disabled-core}-first-change-cut-<point>
#                                                  the ledger of that scenario of the release before last
#                                                  ("managed/<form>") made this installation's, then the first
#                                                  change over it (the add-on "extra") ended at <point>; none
#                                                  from a release that cannot read the form
#   saves/<commit>-gta6-restore-cut-<point>        a manual snapshot, the saves changed, then its restore ended at <point>
#   saves/<commit>-gta6-snapshot-cut-snapshot-receipt-pending
#                                                  a whole snapshot, then a second one ended before its receipt
#   auto_backup/<commit>-gta6-{record,settle,freeze}-cut-<point>
#                                                  a GTA6 run's pending backup recorded, settled or frozen, ended
#                                                  at <point>
#   community_mods/<commit>-mods-cut-<point>       the lantern mod 1.0 placed with its runtime, its update to 2.0
#                                                  ended at <point>
#   cloud/<commit>-{upload-failed,upload-published,exit-noted}
#                                                  a queued upload that failed, one published, an exit noted,
#                                                  each an account and ids of the set's own
# Every managed journal keeps its progress log ("active.progress") where the
# release writes one. A managed scenario holds "game/", "data/" and, for
# GTA6, "local/"; a saves or automatic backup one its whole home ("data/", "runtime/"); a
# community mods one "data/" and "game/"; a cloud one the data folder's
# "cloud-saves/".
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
# The local saves' writer drives the saves page's host with the release's
# stand-in save tool, as its own host tests do.
add_executable(corpus_saves_writer saves_writer.cpp)
target_link_libraries(corpus_saves_writer PRIVATE ridod_local_saves ridod_block_foundation ridod_save_snapshot
  ridod_save_store ridod_save_tool ridod_async ridod_json ridod_platform ridod_payload)
target_compile_definitions(corpus_saves_writer PRIVATE RIDOD_SAVE_TOOL_STAND_IN_EXE="${RIDOD_SAVE_TOOL_STAND_IN_EXE}")
add_executable(corpus_cloud_writer cloud_writer.cpp)
target_link_libraries(corpus_cloud_writer PRIVATE ridod_cloud_host ridod_payload ridod_json ridod_fs ridod_platform)
add_executable(corpus_auto_backup_writer auto_backup_writer.cpp)
target_link_libraries(corpus_auto_backup_writer PRIVATE ridod_auto_backup ridod_local_saves ridod_save_snapshot
  ridod_save_store ridod_save_tool ridod_platform ridod_fs ridod_json ridod_payload ridod_block_logs)
target_compile_definitions(corpus_auto_backup_writer PRIVATE RIDOD_SAVE_TOOL_STAND_IN_EXE="${RIDOD_SAVE_TOOL_STAND_IN_EXE}")
# The community mods' writer places the lantern mod with the runtime fixture
# of the release's own placement tests.
add_executable(corpus_mods_writer mods_writer.cpp)
target_link_libraries(corpus_mods_writer PRIVATE ridod_mod_transaction ridod_runtime_engine ridod_runtime_journal
  ridod_community_mods ridod_mod_records ridod_content_rules ridod_zip ridod_crypto ridod_log ridod_platform ridod_base
  ridod_test_support)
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
#include <optional>
#include <string>
#include <vector>

#include "blocks/managed/engine/change.hpp"
#include "blocks/managed/engine/managed_paths.hpp"
#include "blocks/managed/engine/managed_records.hpp"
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

// ---- The first change over a ledger of an older form ----
//
// The release before last left ledgers today's rules cannot hold (a
// reference to a selection it no longer has, a disabled GTA6 record that
// is no plug-in); a release that reads them settles them at every load and
// rewrites them only with its next commit. Each such ledger of the corpus
// ("managed/<form>", that release's own bytes) is made this scenario's
// installation: read with this release's reader, its scope set to the
// scenario's, written back with this release's writer, the form itself
// kept, beside its game files. The first change keeps what the loader
// left selected and adds the add-on "extra" (two new files), ended at every
// crash point it passes. A release that cannot read the form writes none.
struct OlderForm {
  std::string corpus;  // the scenario of the release before last
  bool gta6;
};

fsys::path first_named(const fsys::path& folder, std::string_view name) {
  for (const auto& entry : fsys::recursive_directory_iterator(folder)) {
    if (entry.path().filename() == name) return entry.path();
  }
  return {};
}

bool plant_older_form(const Scenario& s, const fsys::path& from) {
  const auto ledger = first_named(from / "data", "ledger.json");
  const auto marker = first_named(from / "data", "initialized");
  if (ledger.empty() || marker.empty()) return false;
  auto written = read_managed_snapshot(ledger);
  if (!written || !*written) return false;
  Snapshot state = **written;
  state.scope = s.context.scope;
  fsys::create_directories(s.context.install_dir);
  if (!write_managed_snapshot(s.context.install_dir / "ledger.json", state)) return false;
  write_text(s.context.install_dir / "initialized", read_text(marker));
  fsys::copy(from / "game", s.context.layout.root, fsys::copy_options::recursive | fsys::copy_options::overwrite_existing);
  return true;
}

struct FirstChange {
  std::vector<ManagedPlannedItem> items;
  std::map<std::string, Selection> selections;
};

// The change over the planted form; none when this release cannot read it.
std::optional<FirstChange> plan_first_change(const Scenario& s, bool gta6) {
  auto state = load_managed_install_state(s.context);
  if (!state) return std::nullopt;
  const std::string folder = gta6 ? "mods/Extra/" : "extra/";
  FirstChange change;
  change.items = {archive_item(s, "extra", "1.0", {{folder + "extra.dll", "extra"}, {folder + "extra.ini", "[extra]"}},
                               gta6)};
  change.selections = state->selections;
  change.selections["extra"] = Selection{"extra", "1.0", true, {}};
  return change;
}

void write_older_forms(const fsys::path& older) {
  for (const auto& form : {OlderForm{"pbz-removal-chain", false}, OlderForm{"gta6-disabled-core", true}}) {
    const std::string prefix = form.corpus + "-first-change-cut-";
    std::vector<std::string> points = {"managed.after-staged-move", "managed.after-blobs",
                                       "durable-write.after-temp-synced", "durable-write.after-replace",
                                       "managed.after-journal"};
    {
      auto probe = scenario(prefix + "probe", form.gta6);
      if (!plant_older_form(probe, older / form.corpus)) {
        check(false, probe.name + " (the form not planted)");
        continue;
      }
      auto change = plan_first_change(probe, form.gta6);
      if (!change) {
        std::cerr << "the release reads no ledger of the form " << form.corpus << ": none written\n";
        fsys::remove_all(probe.home);
        continue;
      }
      auto summary = compute_managed_change(probe.context, change->items, change->selections, {}, false, false);
      fsys::remove_all(probe.home);
      if (!summary) {
        check(false, probe.name + " (not planned)");
        continue;
      }
      // A file taken out has no copy to flush and move.
      for (std::size_t i = 0; i < summary->writes.size(); ++i) {
        points.push_back("managed.after-attempted." + std::to_string(i));
        if (!summary->writes[i].after) continue;
        points.push_back("managed.swap.after-temp-flush." + std::to_string(i));
        points.push_back("managed.swap.after-replace." + std::to_string(i));
      }
    }
    for (const char* point : {"managed.after-commit", "managed.cleanup.after-temps", "retire.after-move",
                              "retire.after-remove"}) {
      points.emplace_back(point);
    }
    for (const auto& point : points) {
      auto s = scenario(prefix + folder_word(point), form.gta6);
      std::optional<FirstChange> change;
      if (plant_older_form(s, older / form.corpus)) change = plan_first_change(s, form.gta6);
      check(change && cut_at(point, [&] { return apply(s, change->items, change->selections, "op-first"); }),
            s.name);
    }
  }
}

}  // namespace

// The set's name, then the managed scenarios of the release before last.
int main(int argc, char** argv) {
  if (argc != 3) return 2;
  set_name = argv[1];
  write_pbz();
  write_gta6();
  write_older_forms(argv[2]);
  fsys::remove_all(games / ".artifacts");
  return failures == 0 ? 0 : 1;
}
CPP

cat > "$writer_dir/saves_writer.cpp" <<'CPP'
// Plays the release's saves page through the local saves scenarios of its
// set and leaves each below /tmp/ridod-upgrade-corpus/<commit>-<name>/
// ("data/" the local data folder, "runtime/" the GTA6 runtime whose saves
// it keeps): the restore journal and its records name that place by path.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>

#include "blocks/foundation/task_kinds.hpp"
#include "blocks/saves/local/local_saves.hpp"
#include "core/json/json.hpp"
#include "platform/system.hpp"
#include "saves/store/save_names.hpp"

namespace {

namespace fsys = std::filesystem;
using namespace ridod;
using namespace ridod::blocks;
using namespace ridod::blocks::saves_local;

const fsys::path games{"/tmp/ridod-upgrade-corpus"};
std::string set_name;
int failures = 0;

void write_text(const fsys::path& path, std::string_view bytes) {
  fsys::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The saves page of the GTA6 installation "inst1" over one home, opened as
// the release's host tests open it.
struct Page {
  fsys::path local;
  fsys::path runtime;
  std::shared_ptr<PagePermit> permit = std::make_shared<PagePermit>();
  std::shared_ptr<LocalSaveService> service;

  explicit Page(const fsys::path& home) : local(home / "data"), runtime(home / "runtime") {
    auto store = open_save_store(local);
    if (!store) return;
    service = open_local_save_service(local, *store, std::make_shared<async::NamedLockTable>());
    service->admit = [this](const SavePageCall& page, PermissionGroup group) -> Result<SaveAdmission, TaskError> {
      Binding binding;
      binding.scope.game = "gta6";
      binding.scope.install = page.install_id;
      return SaveAdmission{BlockCaller{binding, AdmissionCheck(permit), group}, [this] { return permit->mounted(); }};
    };
    service->neighbours.resolve_root = [this](const payload::Scope&) -> Result<SaveRoot, TaskError> {
      return gta6_save_root(local, "inst1", runtime);
    };
    service->neighbours.open_tool = []() -> saves::SaveResult<saves::SaveToolHandle> {
      auto file = platform::File::open(RIDOD_SAVE_TOOL_STAND_IN_EXE, {});
      if (!file) return fail(saves::SaveError::of(saves::SaveErrorKind::unavailable));
      return saves::SaveToolHandle{RIDOD_SAVE_TOOL_STAND_IN_EXE, std::move(*file)};
    };
    service->neighbours.tool_time_limit = std::chrono::seconds(60);
    service->neighbours.confirm = [](const ConfirmRequest&) { return true; };
  }

  // The answer's field `field`, empty when the call failed.
  std::string call(const std::string& request, const char* field = nullptr) const {
    if (!service) return {};
    SavePageCall page{CallerView{"main", std::string(app_origin)}, 1, std::string(64, 'a'), "inst1"};
    auto answer = handle_local_save_call(service, page, json::from_text<json::Value>(request).value());
    if (!answer) return {};
    if (field == nullptr) return "ok";
    const auto* value = answer->as_object().find(field);
    return value && value->is_string() ? value->as_string() : std::string();
  }
};

// Runs `body` in a child ended at the first pass of `point`; true when it
// was ended there.
bool cut_at(const std::string& point, const std::function<bool()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("RIDOD_CRASH_AT", point.c_str(), 1);
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  (void)::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == platform::crash_exit_code;
}

std::string folder_word(std::string point) {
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

// A home with the player's saves, a whole manual snapshot of them, and the
// saves then played on ("new slot", an "extra.sav"); answers the snapshot's id.
std::string snapshot_then_play(const fsys::path& home, const Page& page) {
  const auto saves = home / "runtime" / "data" / "7952987A";
  write_text(saves / "saves" / "slot.sav", "old slot");
  write_text(saves / "storage" / "profile.bin", "old profile");
  const auto operation = page.call(R"({"name":"save.snapshot","args":{"installId":"inst1","requestId":"s"}})",
                                   "operationId");
  write_text(saves / "saves" / "slot.sav", "new slot");
  write_text(saves / "saves" / "extra.sav", "extra");
  return operation.empty() ? std::string() : save_folder_id(operation);
}

fsys::path fresh_home(const std::string& name) {
  const auto home = games / (set_name + "-" + name);
  fsys::remove_all(home);
  fsys::create_directories(home);
  return home;
}

void write_restores() {
  for (const std::string point :
       {"snapshot.receipt-pending", "save-replace.work-folder", "save-replace.replacement", "save-replace.journal",
        "save-replace.original-moved", "save-replace.replacement-moved", "save-replace.committed"}) {
    const auto home = fresh_home("gta6-restore-cut-" + folder_word(point));
    const Page page(home);
    const auto snapshot = snapshot_then_play(home, page);
    const auto plan = page.call(R"({"name":"save.preview","args":{"installId":"inst1","source":{"kind":"snapshot",)"
                                R"("snapshotId":")" + snapshot + R"("}}})",
                                "planId");
    check(!plan.empty() && cut_at(point,
                                  [&] {
                                    return !page.call(R"({"name":"save.restore","args":{"planId":")" + plan +
                                                      R"(","requestId":"r"}})")
                                                .empty();
                                  }),
          home.string());
  }
}

void write_snapshot_cut() {
  const auto home = fresh_home("gta6-snapshot-cut-snapshot-receipt-pending");
  const Page page(home);
  check(!snapshot_then_play(home, page).empty() &&
            cut_at("snapshot.receipt-pending",
                   [&] {
                     return !page.call(R"({"name":"save.snapshot","args":{"installId":"inst1","requestId":"s2"}})")
                                 .empty();
                   }),
        home.string());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  set_name = argv[1];
  write_restores();
  write_snapshot_cut();
  return failures == 0 ? 0 : 1;
}
CPP

cat > "$writer_dir/cloud_writer.cpp" <<'CPP'
// Plays the release's cloud host through the cloud scenarios of its set
// and leaves each below /tmp/ridod-upgrade-corpus/<commit>-<name>/data/
// ("cloud-saves/<account>/gta6/" of a local data folder). Each scenario
// has an account of its own, so every release's cloud records fit in one
// data folder: 76561198 0 <mark> 000 <n> for this writer's scenario n, the
// set's four-digit mark (`release_mark`) also naming its snapshot, backup
// and launch ids.
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <string>

#include "blocks/cloud_saves/host/cloud_host.hpp"
#include "blocks/cloud_saves/host/exit_note.hpp"
#include "blocks/cloud_saves/host/upload_outcomes.hpp"
#include "blocks/cloud_saves/host/upload_queue.hpp"
#include "core/fs/durable_write.hpp"

namespace {

namespace fsys = std::filesystem;
using namespace ridod;
using namespace ridod::blocks::cloud_host;

const fsys::path games{"/tmp/ridod-upgrade-corpus"};
std::string set_name;
int failures = 0;

void check(bool ok, const std::string& what) {
  if (ok) return;
  std::cerr << "not written: " << what << "\n";
  ++failures;
}

// The set's mark: 7305 for the first set written (73e305a1), whose ids
// were chosen by hand; for every later one the first four hexadecimal
// digits of its commit as a number, its last four decimal digits kept.
std::uint64_t release_mark() {
  if (set_name == "73e305a1") return 7305;
  return std::stoull(set_name.substr(0, 4), nullptr, 16) % 10000;
}

// The mark's first three digits followed by `n`: "7301" for 7305 and 1.
std::string marked_id(int n) {
  const auto mark = std::to_string(10000 + release_mark()).substr(1);
  return mark.substr(0, 3) + std::to_string(n);
}

std::uint64_t account_of(int n) { return 76561198000000000ull + release_mark() * 10000 + static_cast<std::uint64_t>(n); }

// The game folder of scenario `n`, in a data folder of its own.
fsys::path game_folder(const std::string& name, int n) {
  const auto home = games / (set_name + "-" + name);
  fsys::remove_all(home);
  const auto dir = home / "data" / "cloud-saves" / std::to_string(account_of(n)) / "gta6";
  fsys::create_directories(dir);
  return dir;
}

payload::Queued queued(int n) {
  payload::Queued entry;
  entry.store = "local";
  entry.account_id = account_of(n);
  entry.snapshot_id = "20260102T030405Z-" + marked_id(n);
  entry.digest = std::string(64, 'd');
  entry.normal = true;
  return entry;
}

void write_upload_failed() {
  const auto dir = game_folder("upload-failed", 1);
  const auto entry = queued(1);
  const UploadClock clock{[] { return std::int64_t{1767322800}; }, [](std::uint64_t) { return std::uint64_t{0}; }};
  check(replace_queue_entry(dir, entry).has_value() &&
            record_upload_failure(dir, entry, "network", std::nullopt, std::nullopt, clock).has_value(),
        "upload-failed");
}

void write_upload_published() {
  const auto dir = game_folder("upload-published", 2);
  const auto entry = queued(2);
  check(replace_queue_entry(dir, entry).has_value() &&
            record_upload_success(dir, entry, PublishedUpload{"backup-" + marked_id(2), "2026-01-02T03:04:05Z"}).has_value(),
        "upload-published");
}

// As the exit note writes a fresh state back whole.
void write_exit_noted() {
  const auto dir = game_folder("exit-noted", 3);
  auto progress = read_cloud_progress(dir);
  if (!progress) return check(false, "exit-noted");
  auto text = progress_file_text(with_noted_exit(*progress, "launch-" + marked_id(3)));
  check(text && fs::write_file_atomically(dir / "progress.json", *text).has_value(), "exit-noted");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  set_name = argv[1];
  write_upload_failed();
  write_upload_published();
  write_exit_noted();
  return failures == 0 ? 0 : 1;
}
CPP

cat > "$writer_dir/mods_writer.cpp" <<'CPP'
// Plays the release's mod transaction through the community mods scenarios
// of its set, as its own placement tests run it, and leaves each below
// /tmp/ridod-upgrade-corpus/<commit>-<name>/ ("data/" with the install
// ledger where those tests keep it, "game/" the pbz game folder the
// records name by path).
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>

#include "commands/community_mods/failure_records.hpp"
#include "commands/community_mods/mod_plan.hpp"
#include "commands/community_mods/runtime_fixture.hpp"
#include "commands/community_mods/state_file.hpp"
#include "commands/community_mods/transaction/mod_transaction.hpp"
#include "commands/community_mods/transaction/receipts.hpp"
#include "commands/game_runtime/engine/placement.hpp"
#include "platform/system.hpp"

namespace {

namespace fsys = std::filesystem;
using namespace ridod;
using namespace ridod::mod_transaction;
using content_rules::ModEntry;
using Files = std::vector<std::pair<std::string, std::string>>;

const fsys::path games{"/tmp/ridod-upgrade-corpus"};
std::string set_name;
int failures = 0;

void check(bool ok, const std::string& what) {
  if (ok) return;
  std::cerr << "not written: " << what << "\n";
  ++failures;
}

const Files lantern_one = {{"Scripts/main.lua", "print('lantern')"}, {"enabled.txt", "on"}};
const Files lantern_two = {{"Scripts/main.lua", "print('lantern 2')"}, {"enabled.txt", "on"}, {"Scripts/more.lua", "more"}};

ModEntry lantern(std::string version, const Files& files) {
  ModEntry e;
  e.id = "lantern";
  e.game = "pbz";
  e.name = "Lantern";
  e.summary = "Lights";
  e.category = "visual";
  e.version = std::move(version);
  e.upstream.provider = "nexus";
  e.upstream.page_url = "https://example.invalid/lantern";
  e.upstream.version = e.version;
  e.upstream.authors = {"Ada"};
  e.upstream.permission_evidence_ref = "evidence/lantern";
  e.delivery_artifact = {"https://dl.example.invalid/x.zip", std::string(64, 'a'), 100};
  e.install.adapter_id = "ue4ss-mods";
  e.install.mod_folder = "Lantern";
  for (const auto& [path, content] : files) e.install.files.push_back({path, crypto::sha256_hex(content), content.size()});
  return e;
}

Result<void, RuntimeStatus> not_running(std::string_view, const fsys::path&) { return ok; }

// One pbz home with the ue4ss runtime's package in its cache.
struct Home {
  fsys::path home, data, root, ledger, package;
  content_rules::RuntimeProfile profile;
  int staged = 0;

  explicit Home(const std::string& name)
      : home(games / (set_name + "-" + name)), data(home / "data"), root(home / "game"),
        ledger(data / "install_ledger.json"), package(home / "cache" / "runtimes" / "ue4ss" / "3.0.1" / "runtime.zip") {
    fsys::remove_all(home);
    fsys::create_directories(root);
    profile = ridod::testing::write_pbz_ue4ss_runtime(package, R"({"allow":["main"]})");
  }

  runtime_engine::PlacementRequest request(std::vector<runtime_engine::ToolModSource> mods) const {
    return {root, profile, std::move(mods), package, ledger, "pbz", root, content_rules::ManifestPolicy{}};
  }

  // The install or update of `mod` as the commit step builds it: the files
  // the placement would touch journalled first, the placement from the store.
  TransactionInputs place(const ModEntry& mod, const Files& files) {
    TransactionInputs in;
    in.data_folder = data;
    in.root = root;
    in.game = "pbz";
    in.ledger_path = ledger;
    in.running = not_running;
    const auto folder = data / "mods" / "staging" / (*serialize_mod_receipt(mod) + "-1-" + std::to_string(staged++));
    for (const auto& [path, content] : files) ridod::testing::write_bytes(folder / path, content);
    in.releases.emplace_back(mod, folder);
    const auto store = *community_mods::resolve_mod_store_dir(data, mod.id, mod.version);
    community_mods::Entry entry;
    entry.game = "pbz";
    entry.install_id = community_mods::mod_root_id(root);
    entry.mod_id = mod.id;
    entry.installed_version = mod.version;
    entry.desired_enabled = true;
    entry.applied_enabled = true;
    entry.receipt_id = *serialize_mod_receipt(mod);
    entry.mod_folder = mod.install.mod_folder;
    in.desired.entries.push_back(entry);
    const std::vector<runtime_engine::ToolModSource> from_stage = {{mod.id, mod.install.mod_folder, folder}};
    const std::vector<runtime_engine::ToolModSource> from_store = {{mod.id, mod.install.mod_folder, store}};
    auto journal = runtime_engine::placement_journal_files(request(from_stage));
    in.runtime_files = journal && *journal ? **journal : std::vector<fsys::path>{};
    in.runtime_step = [placement = request(from_store), files = *in.runtime_files]() -> Result<void, RuntimeStatus> {
      auto done = runtime_engine::place_game_runtime_within(placement, files);
      if (!done) return fail(std::move(done).error());
      if (done->state != RuntimeState::placed) return fail(*done);
      return ok;
    };
    return in;
  }
};

// Runs `body` in a child ended at the first pass of `point`; true when it
// was ended there.
bool cut_at(const std::string& point, const std::function<bool()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("RIDOD_CRASH_AT", point.c_str(), 1);
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  (void)::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == platform::crash_exit_code;
}

std::string folder_word(std::string point) {
  for (auto& c : point) {
    if (c == '.') c = '-';
  }
  return point;
}

// Lantern 1.0 installed with its runtime, the player's own line in
// "mods.txt", then its update to 2.0 ended at each point that passes with
// a journal open.
void write_update_cuts() {
  for (const std::string point :
       {"mods-transaction.after-store-move", "mods-transaction.after-receipt", "mods-transaction.after-index",
        "mods-transaction.after-runtime-journals", "mods-transaction.after-runtime-step",
        "mods-transaction.after-ledger", "mods-transaction.after-state", "mods-transaction.after-committed",
        "runtime-placement.after-ledger-saved", "runtime-placement.after-file", "runtime-placement.after-generated",
        "runtime-placement.after-mods-txt", "runtime-placement.after-stale", "runtime-placement.after-gone-mods",
        "runtime-placement.after-final-ledger", "runtime-journal.begin-after-copies"}) {
    Home h("mods-cut-" + folder_word(point));
    const bool installed = run_mod_transaction(h.place(lantern("1.0", lantern_one), lantern_one)).has_value();
    const auto mods_txt = h.root / "Bin" / "ue4ss" / "Mods" / "mods.txt";
    ridod::testing::write_bytes(mods_txt, ridod::testing::read_bytes(mods_txt) + "PlayerMod : 1\n");
    auto update = h.place(lantern("2.0", lantern_two), lantern_two);
    check(installed && cut_at(point, [&] { return run_mod_transaction(std::move(update)).has_value(); }),
          h.home.string());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  set_name = argv[1];
  write_update_cuts();
  return failures == 0 ? 0 : 1;
}
CPP

cat > "$writer_dir/auto_backup_writer.cpp" <<'CPP'
// Plays the release's automatic backups through the pending-backup
// scenarios of its set, as its own crash tests run them, and leaves each
// below /tmp/ridod-upgrade-corpus/<commit>-<name>/ ("data/" the local data
// folder, "runtime/" the GTA6 runtime whose run left "saves/slot.sav" and
// "storage/profile.bin"): the pending records name that runtime by path.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>

#include "blocks/saves/auto_backup/auto_backup.hpp"
#include "platform/system.hpp"

namespace {

namespace fsys = std::filesystem;
using namespace ridod;
using namespace ridod::blocks::auto_backup;

const fsys::path games{"/tmp/ridod-upgrade-corpus"};
std::string set_name;
int failures = 0;

void write_text(const fsys::path& path, std::string_view bytes) {
  fsys::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

void check(bool ok, const std::string& what) {
  if (ok) return;
  std::cerr << "not written: " << what << "\n";
  ++failures;
}

bool cut_at(const std::string& point, const std::function<bool()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("RIDOD_CRASH_AT", point.c_str(), 1);
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  (void)::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == platform::crash_exit_code;
}

std::string folder_word(std::string point) {
  for (auto& c : point) {
    if (c == '.') c = '-';
  }
  return point;
}

// One home whose GTA6 run left its slot written `slot_text`, and the
// automatic backups' setup over it with the stand-in save tool.
struct Home {
  fsys::path home, local, runtime;
  AutoBackupSetup setup;

  Home(const std::string& name, const std::string& slot_text)
      : home(games / (set_name + "-" + name)), local(home / "data"), runtime(home / "runtime") {
    fsys::remove_all(home);
    write_text(slot() / "saves" / "slot.sav", slot_text);
    write_text(slot() / "storage" / "profile.bin", "profile");
    setup.local_data_folder = local;
    setup.open_tool = []() -> saves::SaveResult<saves::SaveToolHandle> {
      auto file = platform::File::open(RIDOD_SAVE_TOOL_STAND_IN_EXE, {});
      if (!file) return fail(saves::SaveError::of(saves::SaveErrorKind::unavailable, "tool"));
      return saves::SaveToolHandle{RIDOD_SAVE_TOOL_STAND_IN_EXE, std::move(*file)};
    };
    setup.tool_time_limit = std::chrono::seconds(60);
  }
  fsys::path slot() const { return runtime / "data" / "7952987A"; }
  Result<saves::PendingBackup, std::string> pending() const {
    return build_gta6_pending_backup("0a1b2c3d4e5f", runtime, std::chrono::system_clock::now());
  }
};

// The run's record cut while it was written.
void write_record_cuts() {
  for (const std::string point : {"durable-write.after-replace", "auto-backup.record.before-verify"}) {
    const Home h("gta6-record-cut-" + folder_word(point), "run");
    auto pending = h.pending();
    check(pending && cut_at(point, [&] { return record_pending_backup(h.local, *pending).has_value(); }),
          h.home.string());
  }
}

// The run's record written, then its settle after a normal end cut.
void write_settle_cuts() {
  for (const std::string point : {"snapshot.receipt-pending", "auto-backup.after-snapshot", "auto-backup.after-retention"}) {
    const Home h("gta6-settle-cut-" + folder_word(point), "run");
    auto pending = h.pending();
    check(pending && record_pending_backup(h.local, *pending) && cut_at(point,
                                                                          [&] {
                                                                            return settle_pending_backup(
                                                                                       h.setup, *pending,
                                                                                       saves::SaveExitKind::normal)
                                                                                .has_value();
                                                                          }),
          h.home.string());
  }
}

// The run's record written, then its freeze before a later launch cut;
// once the frozen copy is whole the later run writes the slot.
void write_freeze_cuts() {
  for (const std::string point : {"auto-backup.freeze.after-copy", "auto-backup.freeze.after-source",
                                  "auto-backup.freeze.after-pending", "durable-write.after-temp-synced",
                                  "auto-backup.freeze.after-rename"}) {
    const Home h("gta6-freeze-cut-" + folder_word(point), "earlier run");
    auto pending = h.pending();
    check(pending && record_pending_backup(h.local, *pending) &&
              cut_at(point, [&] { return freeze_pending_backup(h.setup, *pending, std::nullopt).has_value(); }),
          h.home.string());
    if (point == "auto-backup.freeze.after-rename") write_text(h.slot() / "saves" / "slot.sav", "later run");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  set_name = argv[1];
  write_record_cuts();
  write_settle_cuts();
  write_freeze_cuts();
  return failures == 0 ? 0 : 1;
}
CPP

(cd "$tree" && { [ -f build/dev/CMakeCache.txt ] || cmake --preset dev >/dev/null; })
cmake --build "$tree/build/dev" --target corpus_writer corpus_saves_writer corpus_cloud_writer corpus_mods_writer corpus_auto_backup_writer -- -j"$jobs"

out=${out:-$here/$commit}
writers=$tree/build/dev/tests/corpus_writer
exec 9>/tmp/ridod-upgrade-corpus.lock
flock 9

rm -rf /tmp/ridod-upgrade-corpus
"$writers/corpus_writer" "$commit" "$here/managed"
rm -rf "$out/managed"
mkdir -p "$out/managed"
for home in /tmp/ridod-upgrade-corpus/"$commit"-*; do
  name=$(basename "$home")
  mkdir -p "$out/managed/$name"
  for part in game data local; do
    if [ -d "$home/$part" ]; then cp -a "$home/$part" "$out/managed/$name/"; fi
  done
done
# Git keeps no empty folder: the managed set holds none, so the tests run
# on what a checkout holds (planting makes the game folder itself).
find "$out/managed" -type d -empty -delete

# A cut restore's recovery needs the empty folders of its work folder:
# each saves scenario names the empty folders it was left with in
# ".empty-folders" (one path a line, relative to it), and the tests make
# them again when they plant it.
keep_empty_folders() {
  local empty
  empty=$(cd "$1" && find . -mindepth 1 -type d -empty | sed 's|^\./||' | LC_ALL=C sort)
  find "$1" -mindepth 1 -type d -empty -delete
  if [ -n "$empty" ]; then printf '%s\n' "$empty" > "$1/.empty-folders"; fi
}
rm -rf /tmp/ridod-upgrade-corpus
"$writers/corpus_saves_writer" "$commit"
rm -rf "$out/saves"
mkdir -p "$out/saves"
for home in /tmp/ridod-upgrade-corpus/"$commit"-*; do
  name=$(basename "$home")
  cp -a "$home" "$out/saves/$name"
  keep_empty_folders "$out/saves/$name"
done

# A pending backup's home is kept whole, as a saves one.
rm -rf /tmp/ridod-upgrade-corpus
"$writers/corpus_auto_backup_writer" "$commit"
rm -rf "$out/auto_backup"
mkdir -p "$out/auto_backup"
for home in /tmp/ridod-upgrade-corpus/"$commit"-*; do
  name=$(basename "$home")
  cp -a "$home" "$out/auto_backup/$name"
  keep_empty_folders "$out/auto_backup/$name"
done

# A community mods scenario keeps its data and game folders, with the empty
# folders named as a saves scenario names them.
rm -rf /tmp/ridod-upgrade-corpus
"$writers/corpus_mods_writer" "$commit"
rm -rf "$out/community_mods"
mkdir -p "$out/community_mods"
for home in /tmp/ridod-upgrade-corpus/"$commit"-*; do
  name=$(basename "$home")
  mkdir -p "$out/community_mods/$name"
  cp -a "$home/data" "$home/game" "$out/community_mods/$name/"
  keep_empty_folders "$out/community_mods/$name"
done

# A cloud scenario is a piece of a local data folder, kept as it stands.
rm -rf /tmp/ridod-upgrade-corpus
"$writers/corpus_cloud_writer" "$commit"
rm -rf "$out/cloud"
mkdir -p "$out/cloud"
for home in /tmp/ridod-upgrade-corpus/"$commit"-*; do
  cp -a "$home/data" "$out/cloud/$(basename "$home")"
done

rm -rf /tmp/ridod-upgrade-corpus
echo "wrote $(ls "$out/managed" | wc -l) managed, $(ls "$out/saves" | wc -l) saves, $(ls "$out/auto_backup" | wc -l) automatic backup, $(ls "$out/community_mods" | wc -l) community mods and $(ls "$out/cloud" | wc -l) cloud scenarios into $out"
