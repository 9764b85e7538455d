// The configuration block's installation from the managed engine's records
// on disk: a real slot binding and install ledger in a temporary data
// folder, a real runtime executable in the slot, and the GTA6 package
// mounted in the block app. Every record that is missing, damaged or for
// another installation leaves the page without an installation.
#include "blocks/configuration/config_install_records.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <functional>
#include <string>

#include "blocks/game/installations.hpp"
#include "core/crypto/sha256.hpp"
#include "support/managed_install_records.hpp"
#include "support/temp_dir.hpp"

namespace ridod::blocks::config {
namespace {

namespace stdfs = std::filesystem;
namespace cr = content_rules;
using ridod::testing::PlantedManagedInstall;
using ridod::testing::TempDir;
using ridod::testing::write_bytes;

// These bytes are written as the runtime executable, and their digest goes into both the planted
// ledger and the mounted package. A row that changes one of the three breaks the match on purpose.
const std::string recorded_runtime = "vantle runtime build 7";

// Changes the first occurrence of from and leaves later ones alone. A text that is not found fails
// the test, so a damage row cannot silently run on undamaged records after the planted form
// changes.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A complete, working installation that each test then damages. The order of the members matters:
// data is built from temp, so temp must be declared before it.
struct RecordsFixture {
  TempDir temp;
  stdfs::path data = temp / "data";
  PlantedManagedInstall planted;
  std::shared_ptr<Preview> preview = std::make_shared<Preview>();
  std::shared_ptr<BlockApp> app = std::make_shared<BlockApp>();

  // The steps depend on each other: the folder must exist before it is made canonical, the install
  // id is derived from that canonical path, the records are planted from the filled-in fields, and
  // mount() needs the runtime digest.
  RecordsFixture() {
    stdfs::create_directories(temp / "games/GTA6");
    planted.game_root = *game::canonicalize_game_directory((temp / "games/GTA6").string());
    // The slot is a sibling of the game folder: games/GTA6 gets games/GTA6-RIDOD.
    planted.slot_directory = stdfs::path(planted.game_root).parent_path() / "GTA6-RIDOD";
    planted.runtime_sha256 = crypto::sha256_hex(recorded_runtime);
    planted.install_id = game::installation_identifier("gta6", "pc", planted.game_root.string());
    write_bytes(planted.slot_directory / "Vantle/bin/vantle.exe", recorded_runtime);
    ridod::testing::plant_managed_install(data, planted);
    app->preview = preview;
    mount();
  }

  // Mounts a package with two versions that carry the same build. Since legacy comes first, an
  // answer of pc shows that the version follows from the install id and is not simply the first
  // one whose build matches.
  void mount() {
    cr::GameDescription d;
    d.gameKey = "gta6";
    for (const std::string id : {"legacy", "pc"}) {
      cr::GameVersion v;
      v.versionId = id;
      cr::ConfigFile controls;
      controls.configId = "controls";
      controls.rootId = cr::ConfigRoot::vantleRoot;
      controls.relativePath = std::string(cr::controls_file_path);
      // The build is declared under the planted digest, so runtime_sha256 must be set before
      // mount() runs.
      v.configurations.builds.push_back(cr::ConfigBuild{"vantle-nvidia", planted.runtime_sha256, {controls}});
      d.versions.push_back(std::move(v));
    }
    auto release = std::make_shared<block_manifest::LoadedBlockRelease>();
    release->game_key = "gta6";
    release->game.description = std::move(d);
    release->game.definition = *json::from_text<json::Value>(R"({"gameKey":"gta6","seq":1})");
    // The lock is held until the function returns. One star goes through the guard and the other
    // through the pointer it protects, to reach the map itself.
    auto packages = preview->mounted_packages.lock();
    (**packages)["gta6"] = std::move(release);
  }

  // Wraps the payload in a newly made envelope, so the checksum fits even an edited payload. A row
  // that uses this is therefore refused for what the ledger says and not for a broken checksum.
  void write_ledger_payload(const std::string& payload) {
    write_bytes(ridod::testing::planted_ledger_path(data, planted), ridod::testing::checked_envelope_text(payload));
  }
  std::string payload() const { return ridod::testing::managed_ledger_payload_text(planted); }

  // Builds the sources again on each call, so a record changed between two calls is read from disk
  // in its new state.
  ConfigResult<ConfigInstallation> resolve(std::string install_id) const {
    Scope scope;
    scope.game = "gta6";
    scope.install = std::move(install_id);
    return resolve_config_installation(ConfigResolveContext{app, recorded_install_sources(data, app)}, scope);
  }
  ConfigResult<ConfigInstallation> resolve() const { return resolve(planted.install_id); }
};

// The intact records must resolve before the damage rows below mean anything: they change one
// thing at a time from this state.
TEST(RecordedInstallSources, TheRecordsOfAManagedInstallationNameItsFoldersVersionAndRuntime) {
  RecordsFixture f;
  auto resolved = f.resolve();
  ASSERT_TRUE(resolved) << static_cast<int>(resolved.error());
  EXPECT_EQ(resolved->version_id, "pc");
  EXPECT_EQ(resolved->runtime_root, f.planted.slot_directory / "Vantle");
  EXPECT_EQ(resolved->install_path, f.planted.slot_directory / "Vantle");
  EXPECT_EQ(resolved->game_folder, f.planted.game_root);
  EXPECT_EQ(resolved->artifact_id, "vantle-nvidia");
  EXPECT_EQ(resolved->runtime_sha256, crypto::sha256_hex(recorded_runtime));
  // The identity is an ordered list: install id, game folder, slot folder.
  EXPECT_EQ(resolved->identity, (std::vector<std::string>{f.planted.install_id, f.planted.game_root.string(),
                                                          f.planted.slot_directory.string()}));
  ASSERT_EQ(resolved->files.size(), 1u);
  EXPECT_EQ(resolved->files[0].configId, "controls");
  // The same records resolve to the same installation.
  auto again = f.resolve();
  // Nothing on disk changed between the two calls, so a differing fingerprint would mean that
  // something unstable went into it.
  ASSERT_TRUE(again);
  EXPECT_EQ(again->fingerprint, resolved->fingerprint);
}

// Rows that give just a name and an arrange step expect not_installed for the planted id; the last
// two members are for the exceptions.
struct RecordCase {
  std::string name;
  std::function<void(RecordsFixture&)> arrange;
  TaskError expected = TaskError::not_installed;
  // The install id the page names; empty: the planted one.
  std::string install_id;
};

TEST(RecordedInstallSources, AnyRecordMissingDamagedOrForAnotherInstallationAnswersItsCode) {
  // The rows capture this helper by reference, which holds because it lives in the same scope as
  // the table and the loop that runs it.
  const auto binding = [](RecordsFixture& f) { return ridod::testing::planted_binding_path(f.data, f.planted); };
  const std::vector<RecordCase> cases = {
      {"no records at all", [](RecordsFixture& f) { stdfs::remove_all(f.data); }},
      {"binding missing", [&](RecordsFixture& f) { stdfs::remove(binding(f)); }},
      {"binding in the older bare form", [&](RecordsFixture& f) { write_bytes(binding(f), R"("adjacent")"); }},
      {"binding with a key it does not know",
       [&](RecordsFixture& f) {
         // The first closing brace is replaced by an extra member and a new brace, so the text
         // stays valid JSON and the unknown key is what gets refused.
         write_bytes(binding(f), replaced(ridod::testing::managed_binding_text(f.planted), "}", R"(,"extra":1})"));
       }},
      {"binding with a repeated key",
       [&](RecordsFixture& f) {
         // The added location goes in front of the planted members, so the key appears twice with
         // different values. A reader that quietly kept the last one would accept this binding.
         write_bytes(binding(f), replaced(ridod::testing::managed_binding_text(f.planted), "{",
                                          R"({"location":"fallback",)"));
       }},
      {"binding of another location word",
       [&](RecordsFixture& f) {
         write_bytes(binding(f), replaced(ridod::testing::managed_binding_text(f.planted), "adjacent", "elsewhere"));
       }},
      {"binding over its size cap",
       [&](RecordsFixture& f) {
         // Spaces after a JSON value are allowed, so the content is still valid. The file is
         // larger than the cap by exactly the length of the binding text.
         write_bytes(binding(f), ridod::testing::managed_binding_text(f.planted) + std::string(slot_binding_cap, ' '));
       }},
      {"binding reached through a link",
       [&](RecordsFixture& f) {
         // The link leads to a correct binding, so the refusal comes from the link and not from
         // the content behind it.
         const auto real = f.temp / "elsewhere.json";
         write_bytes(real, ridod::testing::managed_binding_text(f.planted));
         stdfs::remove(binding(f));
         stdfs::create_symlink(real, binding(f));
       }},
      {"binding for another game folder",
       [&](RecordsFixture& f) {
         // The other folder is really created, so the binding is refused for naming the wrong
         // folder and not for naming a missing one.
         stdfs::create_directories(f.temp / "games/Other");
         auto other = f.planted;
         other.game_root = f.temp / "games/Other";
         write_bytes(binding(f), ridod::testing::managed_binding_text(other));
       }},
      {"game folder gone", [](RecordsFixture& f) { stdfs::remove_all(f.planted.game_root); }},
      {"ledger missing",
       [](RecordsFixture& f) { stdfs::remove(ridod::testing::planted_ledger_path(f.data, f.planted)); }},
      {"ledger whose checksum no longer matches",
       [](RecordsFixture& f) {
         // The edit is made after the envelope was built, so the checksum still belongs to the old
         // payload. This is the opposite of write_ledger_payload.
         const std::string good = ridod::testing::checked_envelope_text(f.payload());
         write_bytes(ridod::testing::planted_ledger_path(f.data, f.planted), replaced(good, "op-install", "op-other"));
       }},
      {"ledger with a key its form does not have",
       [](RecordsFixture& f) { f.write_ledger_payload(replaced(f.payload(), R"("schema":1,)", R"("schema":1,"extra":0,)")); }},
      {"ledger of another schema",
       [](RecordsFixture& f) { f.write_ledger_payload(replaced(f.payload(), R"("schema":1)", R"("schema":2)")); }},
      {"ledger of another installation",
       [](RecordsFixture& f) {
         f.write_ledger_payload(replaced(f.payload(), f.planted.install_id, std::string(64, 'b')));
       }},
      {"ledger of another game",
       [](RecordsFixture& f) { f.write_ledger_payload(replaced(f.payload(), R"("game":"gta6")", R"("game":"pbz")")); }},
      {"ledger scoped by another game folder",
       [](RecordsFixture& f) {
         // This folder exists; the row after it names one that does not, so a mismatch and a
         // missing folder are covered apart.
         stdfs::create_directories(f.temp / "games/Other");
         f.write_ledger_payload(replaced(f.payload(), ridod::testing::quoted_json(f.planted.game_root.string()),
                                         ridod::testing::quoted_json((f.temp / "games/Other").string())));
       }},
      {"ledger scoped by a game folder that is gone",
       [](RecordsFixture& f) {
         // Both paths are put in their quoted JSON form, so the search matches the whole string
         // value as it stands in the payload, and not a longer path that starts the same way.
         f.write_ledger_payload(replaced(f.payload(), ridod::testing::quoted_json(f.planted.game_root.string()),
                                         ridod::testing::quoted_json((f.temp / "games/Gone").string())));
       }},
      {"ledger scoped by a relative folder",
       [](RecordsFixture& f) {
         // A relative root would depend on the working folder of the process that reads it, so it
         // is refused even though its last parts match the real folder.
         f.write_ledger_payload(replaced(f.payload(), ridod::testing::quoted_json(f.planted.game_root.string()),
                                         ridod::testing::quoted_json("games/GTA6")));
       }},
      {"ledger scoped by the folder holding the slot, its receipt naming the slot",
       [](RecordsFixture& f) {
         // This ledger agrees with itself: its root is moved up to the slot's parent, and the
         // receipt is moved along to GTA6-RIDOD/Vantle/bin/vantle.exe, which joins to the real
         // executable. A check that merely looked for the file would accept it.
         const auto holder = f.planted.slot_directory.parent_path();
         auto text = replaced(f.payload(), ridod::testing::quoted_json(f.planted.game_root.string()),
                              ridod::testing::quoted_json(holder.string()));
         const std::string slot = f.planted.slot_directory.filename().string();
         std::string upper = slot;
         // The receipt's key is the upper-case form of its path, so the slot name in front of it
         // is raised too. The cast to unsigned char is needed because toupper is undefined for
         // negative char values.
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         text = replaced(text, R"("VANTLE/BIN/VANTLE.EXE")", "\"" + upper + R"(/VANTLE/BIN/VANTLE.EXE")");
         f.write_ledger_payload(replaced(text, R"("path":"Vantle/bin/vantle.exe")",
                                         R"("path":")" + slot + R"(/Vantle/bin/vantle.exe")"));
       }},
      {"no runtime installed on the track",
       [](RecordsFixture& f) {
         // The runtime stays recorded but under another track, so looking up the gta6 track finds
         // nothing.
         f.write_ledger_payload(replaced(f.payload(), R"("fullByTrack":{"gta6")", R"("fullByTrack":{"other")"));
       }},
      {"no receipt of the runtime executable",
       [](RecordsFixture& f) {
         // The executable is still in the slot; without a receipt for it in the ledger, its
         // presence on disk does not count.
         f.write_ledger_payload(
             replaced(f.payload(), R"("path":"Vantle/bin/vantle.exe")", R"("path":"Vantle/bin/other.exe")"));
       }},
      {"install id outside the rule", [](RecordsFixture&) {}, TaskError::not_installed, "../../managed-installs"},
      {"install id of another version or folder", [](RecordsFixture&) {}, TaskError::not_installed,
       std::string(64, 'c')},
      {"runtime executable replaced by another build",
       [](RecordsFixture& f) { write_bytes(f.planted.slot_directory / "Vantle/bin/vantle.exe", "another build"); },
       TaskError::unavailable},
  };
  // Each row gets a fixture of its own, so damage from one row cannot carry over. The row's
  // arrange step runs after planting and mounting, on a state that would otherwise resolve.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordsFixture f;
    c.arrange(f);
    // An empty install id in the row means the planted one, so an empty id itself is not tested
    // here.
    auto resolved = c.install_id.empty() ? f.resolve() : f.resolve(c.install_id);
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error(), c.expected);
  }
}

// A trailing separator changes path arithmetic: the parent_path of games/GTA6/ is games/GTA6, not
// games. The slot beside the game folder must still be found from such a root.
TEST(RecordedInstallSources, ALedgerRootEndingInASeparatorStillNamesTheSlot) {
  RecordsFixture f;
  const std::string root = f.planted.game_root.string();
  f.write_ledger_payload(replaced(f.payload(), ridod::testing::quoted_json(root), ridod::testing::quoted_json(root + "/")));
  auto resolved = f.resolve();
  ASSERT_TRUE(resolved) << static_cast<int>(resolved.error());
  EXPECT_EQ(resolved->runtime_root, f.planted.slot_directory / "Vantle");
}

// The counterpart of the test above: tolerating trailing separators must not let the slot folder
// pass as the root it belongs to.
TEST(RecordedInstallSources, ASlotFolderThatIsTheLedgerRootItselfIsNoSlot) {
  // A ledger scoped by the slot folder, with or without a trailing
  // separator, is not the one the engine keeps for the game folder.
  for (const std::string suffix : {"", "/", "//"}) {
    SCOPED_TRACE("root suffix \"" + suffix + "\"");
    RecordsFixture f;
    f.write_ledger_payload(replaced(f.payload(), ridod::testing::quoted_json(f.planted.game_root.string()),
                                    ridod::testing::quoted_json(f.planted.slot_directory.string() + suffix)));
    auto resolved = f.resolve();
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error(), TaskError::not_installed);
  }
}

// The installation the planting program leaves, as `scripts/run
// --local-services` plants it: the slot claimed through the program's own
// claim and the ledger written by the managed engine's writer. The
// configuration finds its runtime.
TEST(RecordedInstallSources, TheLedgerTheEnginesWriterLeavesNamesTheRuntimeOfTheClaimedSlot) {
  TempDir temp;
  const stdfs::path data = temp / "local" / "com.ridod.tidewell";
  // The space in the folder name is deliberate input: the path travels as one argv entry without a
  // shell, so it needs no quoting.
  const stdfs::path game_folder = temp / "Steam" / "steamapps" / "common" / "Page Game";
  stdfs::create_directories(game_folder);
  const stdfs::path printed = temp / "planted.txt";
  // The planting program, run as `scripts/plant-local-home` runs it; it
  // prints the slot folder it claimed.
  posix_spawn_file_actions_t actions;
  ASSERT_EQ(::posix_spawn_file_actions_init(&actions), 0);
  // The child's standard output goes into a file instead of a pipe, so there is nothing to drain
  // while waiting for it.
  ASSERT_EQ(::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, printed.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                               0600),
            0);
  // argv takes pointers to writable characters, so the arguments are held in named strings that
  // outlive the spawn call. The list has to end with a null pointer.
  std::string program = RIDOD_PLANT_MANAGED_INSTALL;
  std::string data_arg = data.string();
  std::string game_arg = game_folder.string();
  char* argv[] = {program.data(), data_arg.data(), game_arg.data(), nullptr};
  pid_t child = -1;
  const int spawned = ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  // Checked after the file actions are destroyed, because a failing ASSERT returns from the test
  // at once. posix_spawn returns the error number itself, so zero is success.
  ASSERT_EQ(spawned, 0) << program;
  int status = 0;
  // Waiting comes before the output is read, so the file is complete by then. The exit status is
  // looked at just for a child that exited normally, since it has no meaning after a signal.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::string slot_text = ridod::testing::read_bytes(printed);
  while (!slot_text.empty() && slot_text.back() == '\n') slot_text.pop_back();
  const stdfs::path slot(slot_text);
  ASSERT_TRUE(stdfs::is_regular_file(slot / "Vantle/bin/vantle.exe")) << slot;

  const auto canonical = game::canonicalize_game_directory(game_folder.string());
  ASSERT_TRUE(canonical);
  // The id is computed here from the canonical game folder and not taken from the program's
  // output, so the records are found just if the planting side derived the same id.
  const std::string install_id = game::installation_identifier("gta6", "pc", *canonical);
  // Reads the records without a block app or a mounted package, so this result rests on the files
  // alone.
  const auto facts = read_recorded_managed_install(data, install_id);
  ASSERT_TRUE(facts.has_value());
  EXPECT_EQ(facts->game_folder, stdfs::path(*canonical));
  EXPECT_EQ(facts->runtime_root, slot / "Vantle");
  EXPECT_EQ(facts->install_path, slot / "Vantle");
  // The recorded digest is compared with one taken from the executable now in the slot, which ties
  // the ledger to the bytes on disk.
  EXPECT_EQ(facts->runtime_sha256, crypto::sha256_hex(ridod::testing::read_bytes(slot / "Vantle/bin/vantle.exe")));
  EXPECT_FALSE(facts->artifact_id.empty());
}

TEST(RecordedInstallSources, WithoutAMountedGtaPackageTheVersionIsUnavailable) {
  RecordsFixture f;
  {
    // The inner block ends the lock's life before the version lookup below runs.
    auto packages = f.preview->mounted_packages.lock();
    (*packages)->clear();
  }
  // The records are intact, so the answer is unavailable and not not_installed: the installation
  // is there, but no package can name its version.
  auto version = recorded_install_version(f.data, f.app.get(), f.planted.install_id);
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error(), TaskError::unavailable);
  // The managed facts do not depend on the mount.
  EXPECT_TRUE(read_recorded_managed_install(f.data, f.planted.install_id).has_value());
}

}  // namespace
}  // namespace ridod::blocks::config
