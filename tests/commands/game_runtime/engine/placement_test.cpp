// Placing the runtime, its allow-list file and tool mods into real game
// folders from generated runtime packages: the takeover and allow-list
// decisions row by row, mods.txt kept byte for byte, tool mods that come
// and go, and a placement killed at each of its writes, after which
// recovery leaves the root and the ledger's runtime records exactly as
// before, or as after once the commit had begun.
#include <gtest/gtest.h>

#include <map>

#include "commands/game_runtime/engine/adoption.hpp"
#include "commands/game_runtime/engine/folder_probes.hpp"
#include "commands/game_runtime/engine/marker.hpp"
#include "commands/game_runtime/engine/placement.hpp"
#include "commands/game_runtime/journal/journal.hpp"
#include "commands/ledger/bookkeeping.hpp"
#include "commands/ledger/ledger_store.hpp"
#include "commands/ledger/restore.hpp"
#include "content_rules/address_rules.hpp"
#include "core/crypto/sha256.hpp"
#include "core/zip/writer.hpp"
#include "platform/fault_injection.hpp"
#include "platform/system.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace ridod::runtime_engine {
namespace {

namespace stdfs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// Key under which the placement files its ledger records. The scene passes the game as "lostark",
// yet the tests find the runtime's entries under "lostark-runtime", so lookups with the plain game
// name would miss them.
constexpr std::string_view placed_key = "lostark-runtime";
// The exact bytes matter, not just the JSON meaning: set_gate takes both size and SHA-256 from
// them, so one added space would make a different allow-list.
const std::string placed_gate_bytes = R"({"allow":["main"]})";

// Maps each path below the root to its content, with directories as "<dir>", so an empty folder
// left behind also shows up as a difference. File times are not captured; tests that care about
// rewriting check last_write_time themselves.
std::map<std::string, std::string> root_snapshot(const stdfs::path& root) {
  std::map<std::string, std::string> out;
  // A root that does not exist gives the same empty map as an empty root. Without this check the
  // directory iterator would throw.
  if (!stdfs::exists(root)) return out;
  for (const auto& entry : stdfs::recursive_directory_iterator(root)) {
    const auto relative = stdfs::relative(entry.path(), root).generic_string();
    out[relative] = entry.is_directory() ? std::string("<dir>") : read_bytes(entry.path());
  }
  return out;
}

// One archive entry with its Unix mode. The default 0100644 is a regular file; a test passes
// 0120777 to store the entry as a symbolic link instead.
struct PackageMember {
  std::string name;
  std::string content;
  std::optional<std::uint32_t> mode = 0100644;
};

// One game folder with its cache, tools and ledger in a temporary home.
class PlacementScene {
public:
  PlacementScene() {
    profile_.id = "ue4ss-la";
    profile_.kind = "ue4ss";
    profile_.game = "lostark";
    profile_.version = "3.0.1";
    profile_.base = "Bin";
    // A file the runtime is expected to write by itself. Placement records it without creating it,
    // so it counts as owned although it is absent from the package.
    profile_.generated = {"ue4ss/UE4SS.log"};
    set_gate(placed_gate_bytes);
    set_runtime({{"dwmapi.dll", "proxy dll"}, {"ue4ss/UE4SS.dll", "runtime dll"}, {"ue4ss/UE4SS-settings.ini", "a=1"}});
    write_tool("ToolA", {{"enabled.txt", "on"}, {"Scripts/main.lua", "print('a')"}});
    write_tool("ToolB", {{"Scripts/main.lua", "print('b')"}});
    // Creates the bare game folder without its "Bin" base, so a first placement has to make that
    // folder too.
    stdfs::create_directories(root_);
  }

  // The package: the listed files plus members the profile does not list.
  void set_runtime(const std::vector<std::pair<std::string, std::string>>& files,
                   const std::vector<PackageMember>& extra = {{"README.md", "unlisted"}}) {
    // Starts the list afresh, so a test can call this again to stand for a new package version.
    // Without the clear, files of the earlier version would stay listed.
    profile_.files.clear();
    std::vector<PackageMember> members;
    for (const auto& [path, content] : files) {
      // Digest and size come from the same content that goes into the archive, so a listed file
      // matches its member unless a test deliberately adds a conflicting one.
      profile_.files.push_back({path, crypto::sha256_hex(content), content.size()});
      members.push_back({path, content});
    }
    // Extra members go into the archive but not into profile_.files. That is how a test adds an
    // unlisted file, a second spelling of a listed name, or a link.
    for (const auto& m : extra) members.push_back(m);
    auto writer = zip::ZipWriter::in_memory();
    for (const auto& m : members) {
      zip::ZipEntryOptions options;
      options.unix_mode = m.mode;
      ASSERT_TRUE(writer.add(m.name, std::as_bytes(std::span(m.content.data(), m.content.size())), options));
    }
    // The archive must be finished before its bytes are taken, because the package size and digest
    // below cover the whole file. A failing ASSERT here returns from this helper alone; the
    // calling test goes on.
    ASSERT_TRUE(writer.finish());
    const auto& bytes = writer.bytes();
    const std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    write_bytes(package_, text);
    profile_.package = {"https://" + std::string(content_rules::download_host()) + "/runtimes/ue4ss-la/runtime.zip",
                        crypto::sha256_hex(text), text.size()};
  }

  void set_gate(const std::string& bytes) {
    // The profile's allow-list is set before the file is written, because the cache file name is
    // computed from that record. Tests that want a bad cache overwrite the file afterwards under
    // the same name.
    profile_.gate = content_rules::RuntimeGate{
        "ue4ss/allowlist.json",
        "https://" + std::string(content_rules::download_host()) + "/runtimes/ue4ss-la/allowlist.json",
        crypto::sha256_hex(bytes), bytes.size(), "ue4ss-la@3.0.1", 1};
    write_bytes(package_.parent_path() / content_rules::gate_cache_file_name(*profile_.gate), bytes);
  }

  void write_tool(const std::string& name, const std::map<std::string, std::string>& files) {
    // Clears the old version first, so a file that the new version no longer has does not linger
    // in the source folder and get placed.
    stdfs::remove_all(home_ / "tools" / name);
    for (const auto& [path, content] : files) write_bytes(home_ / "tools" / name / "Mod" / path, content);
  }
  // The source is the "Mod" subfolder, so paths inside it map directly below ue4ss/Mods/<name>.
  // The id differs from the name, which keeps the two from being mixed up unnoticed.
  ToolModSource tool(const std::string& name) { return {name + "-id", name, home_ / "tools" / name / "Mod"}; }

  // Success and failure both carry a RuntimeStatus, so a successful result does not yet mean
  // "placed": a profile that is still adapting also returns success. Use expect_placed where the
  // state matters.
  Result<RuntimeStatus, RuntimeStatus> place(std::vector<ToolModSource> tools) {
    return place_game_runtime({root_, profile_, std::move(tools), package_, ledger_path_, "lostark", root_});
  }
  Result<RuntimeStatus, RuntimeStatus> place_both() { return place({tool("ToolA"), tool("ToolB")}); }

  // Paths are relative to the base folder "Bin", as in the profile. The marker's mod file lists
  // are relative to the root instead and so begin with "Bin/".
  stdfs::path file(std::string_view relative) const { return root_ / "Bin" / relative; }
  // Unwraps twice: once for the read, once for the marker being there. Call it only after
  // something has put a marker into the folder.
  Marker marker() const { return read_runtime_marker(root_, "Bin").value().value(); }
  ledger::Ledger ledger() const { return ledger::load_ledger_file(ledger_path_).value(); }
  // An active.json in the journal folder means a placement was begun and neither finished nor
  // rolled back.
  bool journal_open() const {
    return stdfs::exists(runtime_journal::runtime_journal_dir(root_, ledger_path_, placed_key) / "active.json");
  }
  // Reduces the ledger to the runtime's own entries and created folders and returns them as text,
  // so two states compare as strings. Records of other games are left out, which lets a test check
  // separately that they survive.
  std::string runtime_records() const {
    auto l = ledger();
    ledger::Ledger only;
    for (const auto& e : l.entries) {
      if (e.game == placed_key) only.entries.push_back(e);
    }
    for (const auto& d : l.created_dirs) {
      if (d.game == placed_key) only.created_dirs.push_back(d);
    }
    return ledger::write_ledger_text(only);
  }

  static std::string why(const Result<RuntimeStatus, RuntimeStatus>& r) {
    return r ? r->display() : r.error().display();
  }
  // Requires the failure first, because error() is read in the lines after it. The ASSERT ends
  // this helper, not the calling test.
  static void expect_blocked(const Result<RuntimeStatus, RuntimeStatus>& r, RuntimeBlockReason reason) {
    ASSERT_FALSE(r) << why(r);
    EXPECT_EQ(r.error().state, RuntimeState::blocked);
    EXPECT_EQ(r.error().detail.reason, reason) << why(r);
  }
  // Compares the whole message, so rewording a text in the placement code breaks the tests that
  // use this. The state is not checked here.
  static void expect_failed_with(const Result<RuntimeStatus, RuntimeStatus>& r, std::string_view text) {
    ASSERT_FALSE(r) << why(r);
    EXPECT_EQ(r.error().detail.message, std::string(text)) << why(r);
  }
  static void expect_placed(const Result<RuntimeStatus, RuntimeStatus>& r) {
    ASSERT_TRUE(r) << why(r);
    EXPECT_EQ(r->state, RuntimeState::placed);
  }

  // home_ must stay the first member: the paths below are initialised from it, and members are
  // initialised in the order they are declared.
  TempDir home_;
  stdfs::path root_ = home_ / "Games" / "Lost Ark";
  stdfs::path package_ = home_ / "cache" / "runtimes" / "ue4ss-la" / "runtime.zip";
  stdfs::path ledger_path_ = home_ / "roaming" / "install_ledger.json";
  content_rules::RuntimeProfile profile_;
};

// The scene is a separate base without any gtest parent, so the table tests can create a new one
// for each row inside a single test.
class Placement : public ::testing::Test, public PlacementScene {};

TEST_F(Placement, AFreshFolderGetsEverythingUnderTheJournalAndTheLedger) {
  expect_placed(place_both());
  EXPECT_EQ(read_bytes(file("dwmapi.dll")), "proxy dll");
  EXPECT_EQ(read_bytes(file("ue4ss/UE4SS.dll")), "runtime dll");
  EXPECT_EQ(read_bytes(file("ue4ss/allowlist.json")), placed_gate_bytes);
  EXPECT_EQ(read_bytes(file("ue4ss/Mods/ToolA/Scripts/main.lua")), "print('a')");
  // The lines follow the order in which the tools were passed in.
  EXPECT_EQ(read_bytes(file("ue4ss/Mods/mods.txt")), "ToolA : 1\nToolB : 1\n");
  EXPECT_FALSE(stdfs::exists(file("README.md")));  // unlisted package member
  EXPECT_FALSE(stdfs::exists(file("ue4ss/UE4SS.log")));  // generated: recorded, never written
  const auto m = marker();
  EXPECT_TRUE(m.owned_runtime);
  ASSERT_TRUE(m.gate);
  EXPECT_TRUE(m.gate->owned);
  EXPECT_EQ(m.generated, std::vector<std::string>{"ue4ss/UE4SS.log"});
  ASSERT_EQ(m.mods.size(), 2u);
  // The list is sorted by byte value: "Scripts" comes before "enabled.txt" because capital S
  // (0x53) is less than small e (0x65).
  EXPECT_EQ(m.mods[0].files,
            (std::vector<std::string>{"Bin/ue4ss/Mods/ToolA/Scripts/main.lua", "Bin/ue4ss/Mods/ToolA/enabled.txt"}));
  const auto l = ledger();
  // UE4SS.log is in this list although it is not on disk: a later removal can then find the file
  // the runtime will have written.
  for (const auto* p : {"dwmapi.dll", "ue4ss/UE4SS.dll", "ue4ss/allowlist.json", "ue4ss/Mods/mods.txt",
                        "ue4ss/ridod-runtime.json", "ue4ss/UE4SS.log", "ue4ss/Mods/ToolB/Scripts/main.lua"}) {
    EXPECT_TRUE(ledger_records_file_for_root(l, placed_key, root_.string(), file(p))) << p;
  }
  // The folder itself must be on record as created by the placement, not just the files inside it.
  const bool ue4ss_created = std::any_of(l.created_dirs.begin(), l.created_dirs.end(), [&](const auto& d) {
    return d.game == placed_key && d.path == file("ue4ss").string();
  });
  EXPECT_TRUE(ue4ss_created);
  EXPECT_FALSE(journal_open());
  // No drift is reported even though the recorded UE4SS.log does not exist, so a generated file
  // that is still missing does not count as a change.
  EXPECT_EQ(ledger::detect_install_drift(l, placed_key, root_.string()), 0u);
}

TEST_F(Placement, AProfileWithoutAUsableAllowListAdaptsWithoutReadingTheCache) {
  for (int variant = 0; variant < 3; ++variant) {
    auto p = profile_;
    if (variant == 0) p.gate.reset();
    if (variant == 1) p.gate->size = 0;
    if (variant == 2) p.gate->runtime_id = "ue4ss-la@9";
    stdfs::remove_all(package_.parent_path());  // nothing there to read
    auto r = place_game_runtime({root_, p, {}, package_, ledger_path_, "lostark", root_});
    ASSERT_TRUE(r) << why(r);
    // Adapting is a successful result with a reason attached, not an error, and it leaves the
    // folder empty.
    EXPECT_EQ(r->state, RuntimeState::adapting);
    EXPECT_EQ(r->detail.reason, RuntimeBlockReason::build_unknown);
  }
  EXPECT_TRUE(root_snapshot(root_).empty());
}

TEST_F(Placement, TheCachedAllowListIsProvenBeforeAnythingElse) {
  // The replaced file has 19 bytes where the profile lists 18, under the cache name the profile
  // leads to, so it is found and then refused.
  write_bytes(package_.parent_path() / content_rules::gate_cache_file_name(*profile_.gate), "{\"allow\":[\"mainX\"]}");
  expect_failed_with(place({}), "白名单大小或 SHA256 不符");
  // The profile lists 65536 bytes and the cached file has one more. The message must differ from
  // the plain mismatch above, so this refusal has to come from another check than the size and
  // digest comparison. set_gate runs first because it writes the matching file itself.
  const std::string big(65537, ' ');
  set_gate(big.substr(0, 65536));
  write_bytes(package_.parent_path() / content_rules::gate_cache_file_name(*profile_.gate), big);
  auto r = place({});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().detail.message, std::string("白名单大小或 SHA256 不符")) << why(r);
  EXPECT_TRUE(root_snapshot(root_).empty());
  // A bare file name has no parent folder, so there is no cache directory in which to look for the
  // allow-list.
  auto no_folder = place_game_runtime({root_, profile_, {}, "runtime.zip", ledger_path_, "lostark", root_});
  expect_failed_with(no_folder, "缺少缓存目录");
}

// Every row of the takeover decision: who may own the runtime's files.
TEST_F(Placement, TakeoverTable) {
  struct Row {
    const char* name;
    std::function<void(PlacementScene&)> setup;
    std::optional<RuntimeBlockReason> blocked;  // none: placed
    bool owned_runtime = true;                   // the new marker's claim when placed
  };
  // Builds a setup that places the runtime once and then disturbs the result. The inner lambda
  // captures by value because it is called after this function has returned.
  auto placed_then = [](std::function<void(PlacementScene&)> after) {
    return [after](PlacementScene& t) {
      ASSERT_TRUE(t.place({}));
      after(t);
    };
  };
  // With the ledger gone, the marker in the game folder is the one remaining claim to the files.
  auto ledger_lost = [](PlacementScene& t) { stdfs::remove(t.ledger_path_); };
  const Row rows[] = {
      {"owned, recorded: placed again over a changed file",
       placed_then([](PlacementScene& t) { write_bytes(t.file("ue4ss/UE4SS.dll"), "changed"); }), std::nullopt, true},
      {"owned by marker, not recorded, intact", placed_then(ledger_lost), std::nullopt, true},
      {"owned by marker, not recorded, the marker's own files intact",
       placed_then([&](PlacementScene& t) {
         // The profile moves on to v2 while the disk still holds the first version. The files
         // match the marker's own digests but not the new profile's, so ownership has to be judged
         // by the marker; comparing with the profile would wrongly block this update.
         ledger_lost(t);
         t.set_runtime({{"dwmapi.dll", "proxy dll"}, {"ue4ss/UE4SS.dll", "runtime dll v2"},
                        {"ue4ss/UE4SS-settings.ini", "a=1"}});
       }),
       std::nullopt, true},
      {"owned by marker, not recorded, changed",
       placed_then([&](PlacementScene& t) {
         // Neither proof is left: the ledger has no record and the file no longer matches the
         // marker. Overwriting could destroy someone else's file, so the row expects a block.
         ledger_lost(t);
         write_bytes(t.file("ue4ss/UE4SS.dll"), "changed");
       }),
       RuntimeBlockReason::foreign_runtime},
      {"not owned, nothing there", [](PlacementScene&) {}, std::nullopt, true},
      {"not owned, a foreign dwmapi.dll", [](PlacementScene& t) { write_bytes(t.file("dwmapi.dll"), "someone's"); },
       RuntimeBlockReason::foreign_dwmapi},
      {"not owned, dwmapi.dll is the whole runtime and intact",
       [](PlacementScene& t) {
         // A dwmapi.dll that was not placed here normally blocks. Here it is the whole listed
         // runtime and matches byte for byte, so it is accepted but not claimed as owned.
         t.set_runtime({{"dwmapi.dll", "proxy dll"}});
         write_bytes(t.file("dwmapi.dll"), "proxy dll");
       },
       std::nullopt, false},
      {"not owned, foreign files, runtime not intact",
       [](PlacementScene& t) { write_bytes(t.file("ue4ss/settings.txt"), "player"); }, RuntimeBlockReason::foreign_runtime},
      {"not owned, foreign files, runtime intact (another installer's copy)",
       [](PlacementScene& t) {
         // All three listed files match. One missing or different file would turn this into the
         // foreign-runtime row above.
         write_bytes(t.file("dwmapi.dll"), "proxy dll");
         write_bytes(t.file("ue4ss/UE4SS.dll"), "runtime dll");
         write_bytes(t.file("ue4ss/UE4SS-settings.ini"), "a=1");
       },
       std::nullopt, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new scene for each row, so neither files, marker nor ledger of one row can influence the
    // next.
    PlacementScene t;
    row.setup(t);
    // Taken after the setup, so a blocked row must leave the prepared state as it is, foreign
    // files included.
    const auto before = root_snapshot(t.root_);
    auto r = t.place({});
    if (row.blocked) {
      expect_blocked(r, *row.blocked);
      EXPECT_EQ(root_snapshot(t.root_), before);
      EXPECT_FALSE(t.journal_open());
      continue;
    }
    expect_placed(r);
    EXPECT_EQ(t.marker().owned_runtime, row.owned_runtime);
    if (row.owned_runtime) {
      EXPECT_TRUE(runtime_files_intact(t.root_, "Bin", t.profile_.files).value());
    } else {
      // When the runtime belongs to another installer, its log is not claimed either; otherwise a
      // removal could take a file that is not ours.
      EXPECT_TRUE(t.marker().generated.empty());
    }
    EXPECT_FALSE(t.journal_open());
  }
}

// Another installer's copy of the runtime, exactly as listed: the marker
// names it, but it stays that installer's (no ledger record, so no removal
// ever deletes it).
TEST_F(Placement, ARuntimeAlreadyThereAsListedIsNamedNotRewritten) {
  set_runtime({{"dwmapi.dll", "proxy dll"}});
  write_bytes(file("dwmapi.dll"), "proxy dll");
  const auto old_time = stdfs::file_time_type::clock::now() - std::chrono::hours(48);
  // Sets the time two days back, so even a rewrite with identical bytes would show.
  stdfs::last_write_time(file("dwmapi.dll"), old_time);
  expect_placed(place({}));
  EXPECT_EQ(stdfs::last_write_time(file("dwmapi.dll")), old_time);
  EXPECT_FALSE(ledger_records_file_for_root(ledger(), placed_key, root_.string(), file("dwmapi.dll")));
  EXPECT_FALSE(marker().owned_runtime);
  // The marker still lists the file; not being owned shows in the flag and in the missing ledger
  // record.
  ASSERT_EQ(marker().files.size(), 1u);
  EXPECT_EQ(marker().files[0].path, "dwmapi.dll");
}

TEST_F(Placement, AGameFileItReplacesIsKeptAsTheLedgersBackupFirst) {
  set_runtime({{"loader.dll", "runtime loader"}, {"ue4ss/UE4SS.dll", "runtime dll"}});
  write_bytes(file("loader.dll"), "the game's loader");
  // Killed right after the first ledger save: the ledger already names the
  // backup, which already holds the original; the game file is untouched.
  const auto child = testing::run_in_child([&] { return place({}) ? 0 : 1; },
                                           {{"RIDOD_CRASH_AT", std::string(crash_place_after_ledger_saved)}});
  // The special exit code proves the child died at the chosen point. A child that ran to its end
  // would return 0 or 1.
  ASSERT_EQ(child.code, platform::crash_exit_code);
  EXPECT_EQ(read_bytes(file("loader.dll")), "the game's loader");
  EXPECT_EQ(read_bytes(file("loader.dll.bak")), "the game's loader");
  EXPECT_EQ(ledger::find_ledger_backup_path(ledger(), placed_key, root_.string(), file("loader.dll")),
            std::optional<stdfs::path>(file("loader.dll.bak")));

  // No recovery is called in between, so this placement has to cope with what the killed one left.
  // The backup must still hold the game's loader afterwards: backing up a second time from a
  // replaced file would lose the original.
  expect_placed(place({}));
  EXPECT_EQ(read_bytes(file("loader.dll")), "runtime loader");
  EXPECT_EQ(read_bytes(file("loader.dll.bak")), "the game's loader");
  EXPECT_EQ(ledger::find_ledger_backup_path(ledger(), placed_key, root_.string(), file("loader.dll")),
            std::optional<stdfs::path>(file("loader.dll.bak")));
}

// Every row of the allow-list decision.
TEST_F(Placement, AllowListTable) {
  struct Row {
    const char* name;
    std::optional<GateRecord> marker_gate;  // in a marker that claims no runtime file
    std::optional<std::string> present;     // the file already at the target
    bool recorded_by_another_install;
    std::optional<bool> owned;  // none: blocked foreignRuntime
  };
  const auto same_sha = crypto::sha256_hex(placed_gate_bytes);
  const std::string old_bytes = R"({"allow":[]})";
  // Describes the older allow-list of 12 bytes as the marker would have recorded it. The variants
  // below change the owned flag or the content, so that each row differs in few conditions.
  const GateRecord old_owned{"ue4ss/allowlist.json", crypto::sha256_hex(old_bytes), old_bytes.size(), true, 1};
  auto not_owned = old_owned;
  not_owned.owned = false;
  auto same_not_owned = GateRecord{"ue4ss/allowlist.json", same_sha, placed_gate_bytes.size(), false, 1};
  auto same_owned = same_not_owned;
  same_owned.owned = true;
  // The pattern behind the rows: a ledger record gives ownership whatever the content is. Without
  // one, a differing file may be replaced only if the marker owns it and its digest still fits. A
  // matching file with no claim to it is used but not owned.
  const Row rows[] = {
      {"no marker gate, missing", std::nullopt, std::nullopt, false, true},
      {"no marker gate, same, not recorded", std::nullopt, placed_gate_bytes, false, false},
      {"no marker gate, same, recorded", std::nullopt, placed_gate_bytes, true, true},
      {"no marker gate, differs, recorded", std::nullopt, old_bytes, true, true},
      {"no marker gate, differs, not recorded", std::nullopt, old_bytes, false, std::nullopt},
      {"marker gate, same, owned", same_owned, placed_gate_bytes, false, true},
      {"marker gate, same, not owned", same_not_owned, placed_gate_bytes, false, false},
      {"marker gate, same, not owned, recorded", same_not_owned, placed_gate_bytes, true, true},
      {"marker gate, differs, recorded", not_owned, old_bytes, true, true},
      {"marker gate, differs, owned and as the marker recorded it", old_owned, old_bytes, false, true},
      {"marker gate, differs, owned but changed since", old_owned, "{\"allow\":[1]}", false, std::nullopt},
      {"marker gate, differs, not owned", not_owned, old_bytes, false, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    PlacementScene t;
    if (row.present) write_bytes(t.file("ue4ss/allowlist.json"), *row.present);
    if (row.marker_gate) {
      // Same runtime id but an older version, so the marker is not refused as another runtime's.
      // It claims no runtime file and lists none, which leaves the allow-list record as its one
      // relevant content.
      Marker m{"ue4ss-la", "3.0.0", 1, false, {}, {}, {}, row.marker_gate};
      write_bytes(t.file("ue4ss/ridod-runtime.json"), encode_runtime_marker(m).value());
    }
    if (row.recorded_by_another_install) {
      ledger::Ledger other;
      // The entry is filed under "lostark", not under the runtime's key, and still has to count as
      // a record of the file.
      other.entries.push_back(ledger::make_entry("lostark", t.root_.string(),
                                                 t.file("ue4ss/allowlist.json").string(), std::nullopt));
      ASSERT_TRUE(ledger::save_install_ledger(t.ledger_path_, other));
    }
    // The runtime itself is already there as listed, so only the
    // allow-list decides.
    write_bytes(t.file("dwmapi.dll"), "proxy dll");
    write_bytes(t.file("ue4ss/UE4SS.dll"), "runtime dll");
    write_bytes(t.file("ue4ss/UE4SS-settings.ini"), "a=1");
    const auto before = root_snapshot(t.root_);
    auto r = t.place({});
    if (!row.owned) {
      expect_blocked(r, RuntimeBlockReason::foreign_runtime);
      // A refused allow-list stops the whole placement: the marker from the setup must also stay
      // as it was.
      EXPECT_EQ(root_snapshot(t.root_), before);
      continue;
    }
    expect_placed(r);
    ASSERT_TRUE(t.marker().gate);
    EXPECT_EQ(t.marker().gate->owned, *row.owned);
    // A row that ends without ownership has a file present, so the dereference holds; the one row
    // with nothing there ends up owned.
    const auto expected = *row.owned ? placed_gate_bytes : *row.present;
    EXPECT_EQ(read_bytes(t.file("ue4ss/allowlist.json")), expected);
  }
}

TEST_F(Placement, TheModListKeepsThePlayersLinesByteForByte) {
  expect_placed(place_both());
  // The player edits the list: own mods, a comment, text that is not
  // UTF-8, CRLF line ends, the tool's line moved down, no final newline.
  const std::string player = "PlayerMod : 1\r\nToolA : 1\r\n; note\r\nBroken\xff : 1\r\nToolB : 1\r\nLast : 0";
  // Written without touching the tools, so the next placement finds both tool lines present and
  // has no reason to rebuild the list.
  write_bytes(file("ue4ss/Mods/mods.txt"), player);
  expect_placed(place_both());
  EXPECT_EQ(read_bytes(file("ue4ss/Mods/mods.txt")), player);  // nothing changed: not even rebuilt

  // A changed tool file makes the placement rebuild the list. The tool lines move to the front in
  // tool order, the other lines follow in their old order, CRLF is kept, the \xff byte passes
  // through unchanged, and "Last : 0" still ends without a newline.
  write_tool("ToolA", {{"enabled.txt", "on"}, {"Scripts/main.lua", "print('a2')"}});
  expect_placed(place_both());
  EXPECT_EQ(read_bytes(file("ue4ss/Mods/mods.txt")),
            "ToolA : 1\r\nToolB : 1\r\nPlayerMod : 1\r\n; note\r\nBroken\xff : 1\r\nLast : 0");
  EXPECT_EQ(read_bytes(file("ue4ss/Mods/ToolA/Scripts/main.lua")), "print('a2')");
}

TEST_F(Placement, PlacingTheSamePackageAgainWritesNoGameFile) {
  expect_placed(place_both());
  // Two days back is far enough that a rewritten file cannot happen to carry the same time.
  const auto old_time = stdfs::file_time_type::clock::now() - std::chrono::hours(48);
  for (const auto* p : {"dwmapi.dll", "ue4ss/UE4SS.dll", "ue4ss/Mods/ToolA/enabled.txt", "ue4ss/Mods/mods.txt"}) {
    stdfs::last_write_time(file(p), old_time);
  }
  ledger::Ledger l = ledger();
  // Setting the times touched the files after the ledger had recorded them, so the recorded
  // digests are refreshed and saved. The second placement then starts from a ledger that agrees
  // with the disk.
  for (auto& e : l.entries) ledger::refresh_recorded_file_digest(l, stdfs::path(e.path));
  ASSERT_TRUE(ledger::save_install_ledger(ledger_path_, l));
  const auto before = root_snapshot(root_);
  expect_placed(place_both());
  for (const auto* p : {"dwmapi.dll", "ue4ss/UE4SS.dll", "ue4ss/Mods/ToolA/enabled.txt", "ue4ss/Mods/mods.txt"}) {
    EXPECT_EQ(stdfs::last_write_time(file(p)), old_time) << p;
  }
  auto after = root_snapshot(root_);
  // The marker is left out on both sides of the comparison; everything else, folders included,
  // must be identical.
  after.erase("Bin/ue4ss/ridod-runtime.json");  // its time of placement is new
  auto expected = before;
  expected.erase("Bin/ue4ss/ridod-runtime.json");
  EXPECT_EQ(after, expected);
  EXPECT_FALSE(journal_open());
}

TEST_F(Placement, AToolThatLeftIsTakenOutWithItsFoldersAndLine) {
  expect_placed(place_both());
  // The player's line stands after the tool lines, so taking out ToolB has to remove a line from
  // the middle and keep what follows.
  write_bytes(file("ue4ss/Mods/mods.txt"), "ToolA : 1\nToolB : 1\nPlayerMod : 1\n");
  expect_placed(place({tool("ToolA")}));
  EXPECT_FALSE(stdfs::exists(file("ue4ss/Mods/ToolB")));
  EXPECT_EQ(read_bytes(file("ue4ss/Mods/mods.txt")), "ToolA : 1\nPlayerMod : 1\n");
  EXPECT_EQ(marker().mods.size(), 1u);
  const auto l = ledger();
  // The record must go together with the file. A leftover entry would claim whatever the player
  // later puts at that path.
  EXPECT_FALSE(ledger_records_file_for_root(l, placed_key, root_.string(), file("ue4ss/Mods/ToolB/Scripts/main.lua")));
  EXPECT_TRUE(ledger_records_file_for_root(l, placed_key, root_.string(), file("ue4ss/Mods/ToolA/enabled.txt")));
  // A player's file in a leaving tool's folder keeps the folder.
  expect_placed(place_both());
  // This file is in no ledger record. The placement may take out its own files and the emptied
  // Scripts folder, but ToolB itself has to stay because it is not empty.
  write_bytes(file("ue4ss/Mods/ToolB/notes.txt"), "mine");
  expect_placed(place({tool("ToolA")}));
  EXPECT_EQ(read_bytes(file("ue4ss/Mods/ToolB/notes.txt")), "mine");
  EXPECT_FALSE(stdfs::exists(file("ue4ss/Mods/ToolB/Scripts")));
}

TEST_F(Placement, ToolModsThatCannotBePlacedChangeNothing) {
  // A file of the player's where a tool mod file would go.
  set_runtime({{"dwmapi.dll", "proxy dll"}});
  expect_placed(place({}));
  // The runtime was placed without tools, so nothing records this path as ours and the content is
  // assumed to be someone else's. ARecordedModFileIsAcceptedOverItsOldContent shows the opposite
  // case.
  write_bytes(file("ue4ss/Mods/ToolA/enabled.txt"), "someone's");
  const auto placed = root_snapshot(root_);
  expect_blocked(place({tool("ToolA")}), RuntimeBlockReason::external_file);
  EXPECT_EQ(root_snapshot(root_), placed);
  // Back to an empty folder without a ledger, so the checks at the end can show that none of the
  // refusals below wrote anything.
  stdfs::remove_all(root_);
  stdfs::remove(ledger_path_);
  stdfs::create_directories(root_);
  const std::string long_name(65, 'a');
  // Three lists that are refused with the same message: a name with a space, a name of 65 letters,
  // and two tools of the same name. In the last one the ids and sources differ, so it is the name
  // that must be unique.
  for (const auto& tools : std::vector<std::vector<ToolModSource>>{
           {{"x", "Bad Name", home_ / "tools" / "ToolA" / "Mod"}},
           {{"x", long_name, home_ / "tools" / "ToolA" / "Mod"}},
           {tool("ToolA"), {"y", "ToolA", home_ / "tools" / "ToolB" / "Mod"}}}) {
    expect_failed_with(place(tools), "工具 Mod 名重复");
  }
  // The package lists the very path at which ToolB's script would land, so two sources would
  // compete for one file.
  set_runtime({{"dwmapi.dll", "proxy dll"}, {"ue4ss/Mods/ToolB/Scripts/main.lua", "runtime's"}});
  expect_failed_with(place({tool("ToolB")}), "Mod 与运行库文件冲突");
  // mods.txt is put together from the tools and the player's lines, so a package may not bring its
  // own, even when no tool is passed.
  set_runtime({{"dwmapi.dll", "proxy dll"}, {"ue4ss/Mods/mods.txt", "from the package"}});
  expect_failed_with(place({}), "档案不能提供生成的 mods.txt");
  EXPECT_TRUE(root_snapshot(root_).empty());
  EXPECT_FALSE(stdfs::exists(ledger_path_));
}

TEST_F(Placement, ARecordedModFileIsAcceptedOverItsOldContent) {
  expect_placed(place_both());
  // The edit is overwritten, not blocked, because the first placement recorded this file in the
  // ledger.
  write_bytes(file("ue4ss/Mods/ToolA/enabled.txt"), "player edited");
  write_tool("ToolA", {{"enabled.txt", "on v2"}, {"Scripts/main.lua", "print('a')"}});
  expect_placed(place_both());
  EXPECT_EQ(read_bytes(file("ue4ss/Mods/ToolA/enabled.txt")), "on v2");
}

TEST_F(Placement, RefusedPackagesAndMarkersLeaveTheFolderAlone) {
  // A listed member given twice in another letter case, or as a link.
  set_runtime({{"dwmapi.dll", "proxy dll"}}, {{"DWMAPI.dll", "proxy dll"}});
  // "DWMAPI.dll" and "dwmapi.dll" are one file where letter case does not count, so it would be
  // unclear which member is meant, even though both hold the same bytes here.
  ASSERT_FALSE(place({}));
  set_runtime({{"dwmapi.dll", "proxy dll"}}, {});
  auto bytes = read_bytes(package_);
  // Mode 0120777 marks the member as a symbolic link whose content is its target.
  set_runtime({{"ue4ss/UE4SS.dll", "runtime dll"}}, {{"dwmapi.dll", "target", 0120777}});
  // Listed by hand with the correct digest and the 6 bytes of "target", so size and hash both fit
  // and the link type is what remains to refuse. Passing it through the file list would have
  // stored a regular file.
  profile_.files.push_back({"dwmapi.dll", crypto::sha256_hex("target"), 6});
  ASSERT_FALSE(place({}));
  EXPECT_TRUE(root_snapshot(root_).empty());
  EXPECT_FALSE(journal_open());

  // A marker of another runtime profile, even with the ledger's records.
  set_runtime({{"dwmapi.dll", "proxy dll"}});
  expect_placed(place({}));
  auto m = marker();
  m.id = "other-runtime";
  // Kept so that the next case can start from a valid marker again.
  const auto own_marker = read_bytes(file("ue4ss/ridod-runtime.json"));
  write_bytes(file("ue4ss/ridod-runtime.json"), encode_runtime_marker(m).value());
  const auto before = root_snapshot(root_);
  expect_blocked(place({}), RuntimeBlockReason::foreign_runtime);
  EXPECT_EQ(root_snapshot(root_), before);

  // Records of the runtime outside the base folder: the base has moved.
  write_bytes(file("ue4ss/ridod-runtime.json"), own_marker);
  auto l = ledger();
  // An entry of the runtime outside "Bin" looks like a placement made with another base. Going on
  // would leave those old files behind, so the message asks for the old folder to be restored
  // first.
  l.entries.push_back(ledger::make_entry(placed_key, root_.string(), (root_ / "Other" / "x.dll").string(), std::nullopt));
  ASSERT_TRUE(ledger::save_install_ledger(ledger_path_, l));
  const auto moved = root_snapshot(root_);
  expect_failed_with(place({}), "运行库的 base 已变化，请先还原旧目录");
  EXPECT_EQ(root_snapshot(root_), moved);
}

TEST_F(Placement, AWriteFailingMidwayRollsTheRootAndTheRecordsBack) {
  expect_placed(place_both());
  // The player's line comes first, an order the placement would not produce itself, so a rollback
  // that merely rebuilt the list would be noticed.
  write_bytes(file("ue4ss/Mods/mods.txt"), "PlayerMod : 1\nToolA : 1\nToolB : 1\n");
  const auto before = root_snapshot(root_);
  const auto records = runtime_records();
  write_tool("ToolA", {{"enabled.txt", "on v2"}, {"Scripts/main.lua", "print('a2')"}});
  for (const int code : {5, 32, 33}) {
    // Lives inside the loop, so the fault armed for one code is gone before the next one is tried.
    platform::ScopedFaults faults;
    // The second tool file is refused after the first was written.
    platform::arm_fault(platform::FsOp::open_write, file("ue4ss/Mods/ToolA/enabled.txt"), code);
    // ToolB is dropped in the same call, so the rollback also has to leave that tool's files and
    // records in place.
    auto r = place({tool("ToolA")});
    ASSERT_FALSE(r) << code;
    EXPECT_EQ(r.error().state, RuntimeState::failed);
    EXPECT_EQ(r.error().detail.os_code, code) << why(r);
    EXPECT_EQ(r.error().detail.reason, failure_class_for_code(code));
    // All three rounds use the same folder, so an incomplete rollback would also spoil the
    // starting point of the next one.
    EXPECT_EQ(root_snapshot(root_), before) << code;
    EXPECT_EQ(runtime_records(), records) << code;
    EXPECT_FALSE(journal_open());
  }
}

TEST_F(Placement, TheRuntimeFilePlanTellsIntactFromPreparing) {
  // A lambda, not a stored value: the plan is collected from disk again at each call and so sees
  // the changes made in between.
  auto plan = [&] { return collect_runtime_file_plan(root_, "lostark", "Bin", ledger_path_).value(); };
  EXPECT_FALSE(plan().intact);
  EXPECT_EQ(plan().reason, RuntimeBlockReason::preparing);
  expect_placed(place_both());
  EXPECT_TRUE(plan().intact);
  EXPECT_EQ(plan().reason, std::nullopt);
  // Tool mod files may be edited without the runtime counting as damaged; a changed file of the
  // runtime itself does count, as the next step shows.
  write_bytes(file("ue4ss/Mods/ToolA/enabled.txt"), "player's setting");
  EXPECT_TRUE(plan().intact);
  write_bytes(file("ue4ss/UE4SS.dll"), "changed dll");
  EXPECT_FALSE(plan().intact);
  EXPECT_EQ(plan().reason, RuntimeBlockReason::preparing);
  write_bytes(ledger_path_, "");
  EXPECT_FALSE(collect_runtime_file_plan(root_, "lostark", "Bin", ledger_path_));
}

TEST(PlacementHelpers, PartitionAndMissingParents) {
  // The result keeps the order of the first list, not that of the second, and "/g/a/" matches
  // "/g/a" despite the trailing slash.
  const auto [in, out] = partition_paths_by_list({"/g/a", "/g/b", "/g/c"}, {"/g/c", "/g/a/"});
  EXPECT_EQ(in, (std::vector<stdfs::path>{"/g/a", "/g/c"}));
  EXPECT_EQ(out, (std::vector<stdfs::path>{"/g/b"}));
  TempDir dir;
  stdfs::create_directories(dir / "root" / "Bin");
  ledger::Ledger l;
  // "Bin" exists, so it is not recorded. The two missing folders are listed deepest first, Mods
  // and then ue4ss, and the file name itself is not taken for a folder.
  record_missing_parent_folders(l, placed_key, dir / "root", dir / "root" / "Bin" / "ue4ss" / "Mods" / "f.txt");
  std::vector<std::string> recorded;
  for (const auto& d : l.created_dirs) recorded.push_back(d.path);
  EXPECT_EQ(recorded, (std::vector<std::string>{(dir / "root" / "Bin" / "ue4ss" / "Mods").string(),
                                                (dir / "root" / "Bin" / "ue4ss").string()}));
}

// A re-placement that changes a tool mod, drops another, and keeps the
// player's lines, killed at each point of its writes.
class PlacementKilled : public Placement, public ::testing::WithParamInterface<std::string_view> {
protected:
  void SetUp() override {
    ASSERT_TRUE(place_both());
    write_bytes(file("ue4ss/Mods/mods.txt"), "PlayerMod : 1\nToolA : 1\nToolB : 1\n");
    // Covers three cases in one tool: enabled.txt changes, main.lua stays the same and extra.json
    // is new.
    write_tool("ToolA", {{"enabled.txt", "on v2"}, {"Scripts/main.lua", "print('a')"}, {"extra.json", "{}"}});
    auto l = ledger();
    // A record of another game. Placement and recovery both rewrite the shared ledger, and this
    // entry must survive that.
    l.entries.push_back(ledger::make_entry("poe1", "/poe", "/poe/x", std::nullopt));
    ASSERT_TRUE(ledger::save_install_ledger(ledger_path_, l));
    // Taken last, after the edited list and ledger are in place; this is the state a rollback has
    // to reach.
    before_root_ = root_snapshot(root_);
    before_records_ = runtime_records();
  }
  // The finished state, checked after a recovery that kept the placement and again after the next
  // placement, so both paths must end alike.
  void expect_after() {
    EXPECT_EQ(read_bytes(file("ue4ss/Mods/ToolA/enabled.txt")), "on v2");
    EXPECT_EQ(read_bytes(file("ue4ss/Mods/ToolA/extra.json")), "{}");
    EXPECT_FALSE(stdfs::exists(file("ue4ss/Mods/ToolB")));
    EXPECT_EQ(read_bytes(file("ue4ss/Mods/mods.txt")), "ToolA : 1\nPlayerMod : 1\n");
    EXPECT_EQ(marker().mods.size(), 1u);
    EXPECT_FALSE(journal_open());
  }
  std::map<std::string, std::string> before_root_;
  std::string before_records_;
};

TEST_P(PlacementKilled, RecoveryLeavesBeforeOrAfter) {
  // The crash point is handed to the child through its environment, so recovery and the later
  // placement in this process run undisturbed.
  const auto child = testing::run_in_child([&] { return place({tool("ToolA")}) ? 0 : 1; },
                                           {{"RIDOD_CRASH_AT", std::string(GetParam())}});
  ASSERT_TRUE(child.exited);
  // Guards against a point that is never reached: the child would then return 0 or 1, and the test
  // would prove nothing about recovery.
  ASSERT_EQ(child.code, platform::crash_exit_code) << GetParam();
  ASSERT_TRUE(runtime_journal::recover_all_runtime_journals(root_, ledger_path_, std::string(placed_key)));
  // The two "retire." points lie after the commit began, so undoing is no longer allowed. At the
  // other points the root and the runtime's records must be exactly as before.
  if (GetParam().starts_with("retire.")) {
    expect_after();  // the commit had begun: the placement stands
  } else {
    EXPECT_EQ(root_snapshot(root_), before_root_);
    EXPECT_EQ(runtime_records(), before_records_);
  }
  auto l = ledger();
  EXPECT_TRUE(std::any_of(l.entries.begin(), l.entries.end(), [](const auto& e) { return e.path == "/poe/x"; }));
  // The next placement finishes the work either way.
  expect_placed(place({tool("ToolA")}));
  expect_after();
}

// A crash point added to the placement needs a line here to be tested. Names starting with
// "retire." are expected to keep the placement, others to roll it back.
INSTANTIATE_TEST_SUITE_P(Points, PlacementKilled,
                         ::testing::Values(runtime_journal::crash_begin_after_copies, crash_place_after_stale,
                                           ledger::crash_restore_after_entry, std::string_view("durable-write.after-temp-synced"),
                                           std::string_view("durable-write.after-replace"), crash_place_after_ledger_saved,
                                           crash_place_after_file, crash_place_after_mods_txt,
                                           crash_place_after_generated, crash_place_after_gone_mods,
                                           crash_place_after_final_ledger, std::string_view("retire.after-move"),
                                           std::string_view("retire.after-remove")),
                         [](const auto& info) {
                           // gtest accepts just letters, digits and underscores in such names, so
                           // "retire.after-move" becomes "retire_after_move". The cast is needed
                           // because std::isalnum is undefined for negative char values.
                           std::string name;
                           for (const char c : info.param) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

}  // namespace
}  // namespace ridod::runtime_engine
