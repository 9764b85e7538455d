// The installation a configuration call works on, over real files in a
// temporary folder and a mounted GTA6 package in the block app; the running
// checks over real child processes named as the game's programs; and the
// folders a directory key may name.
#include "blocks/configuration/config_installation.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <thread>

#include "core/crypto/hex.hpp"
#include "core/crypto/sha256.hpp"
#include "platform/system.hpp"
#include "support/temp_dir.hpp"

namespace ridod::blocks::config {
namespace {

namespace stdfs = std::filesystem;
namespace cr = content_rules;
using ridod::testing::TempDir;
using ridod::testing::write_bytes;

// A name no other program on the machine uses.
std::string unique_name(std::string_view stem) {
  // Six random bytes give twelve hex digits, as in cfg-game-0a1b2c3d4e5f.exe. The running checks
  // look at the processes of the whole machine, so a fixed name could match a program from another
  // test run.
  std::array<std::uint8_t, 6> bytes{};
  EXPECT_TRUE(platform::fill_random(bytes));
  return std::string(stem) + "-" + crypto::hex_lower(bytes) + ".exe";
}

// The two builds differ in one character, enough for different digests. Both are declared in the
// package, so a file can be a known build and still not be the recorded one.
const std::string runtime_bytes = "vantle runtime build 7";
const std::string other_runtime_bytes = "vantle runtime build 8";

// A single declared file, used to tell the matching build from the one that declares none.
cr::ConfigFile controls_file() {
  cr::ConfigFile file;
  file.configId = "controls";
  file.rootId = cr::ConfigRoot::vantleRoot;
  file.relativePath = std::string(cr::controls_file_path);
  return file;
}

// The fields are the answers that the install sources give. A test changes a field and resolves
// again, with no need to rebuild the sources itself.
struct ResolveFixture {
  TempDir temp;
  stdfs::path runtime = temp / "runtime";
  stdfs::path install = temp / "install";
  stdfs::path game = temp / "install/game";
  std::string game_process = unique_name("cfg-game");
  std::shared_ptr<Preview> preview = std::make_shared<Preview>();
  std::shared_ptr<BlockApp> app = std::make_shared<BlockApp>();

  std::string version_answer = "v2";
  // When set, this replaces version_answer as the outcome of the local save source.
  std::optional<TaskError> local_save_error;
  // When false, the managed source is left as an empty function, which is a different case from a
  // source that answers no installation.
  bool managed_registered = true;
  ManagedInstallAnswer managed = std::optional<ManagedInstallFacts>();
  std::optional<stdfs::path> data_folder;
  std::optional<TaskError> data_folder_error;

  // Starts from a state that resolves: executable on disk, package mounted, managed facts
  // recorded. The managed field holds no installation until the last line here replaces it.
  ResolveFixture() {
    write_bytes(runtime / "bin/vantle.exe", runtime_bytes);
    stdfs::create_directories(game);
    app->preview = preview;
    mount_description(description());
    managed = std::optional<ManagedInstallFacts>(facts());
  }

  // Returns a fresh set of facts that agrees with the files and the package, so a case can alter
  // one field and keep the rest valid.
  ManagedInstallFacts facts() const {
    ManagedInstallFacts f;
    f.runtime_root = runtime;
    f.install_path = install;
    f.game_folder = game;
    f.identity = {"gta6", "inst-1", "slot-a"};
    f.artifact_id = "gta6-runtime";
    f.runtime_sha256 = crypto::sha256_hex(runtime_bytes);
    return f;
  }

  // v1 declares no builds. v2 declares two with the same artifact id and different digests, the
  // first without files. Getting the controls file back therefore shows that the build was chosen
  // by digest and not by artifact id alone.
  cr::GameDescription description() const {
    cr::GameDescription d;
    d.gameKey = "gta6";
    cr::GameVersion v1;
    v1.versionId = "v1";
    cr::GameVersion v2;
    v2.versionId = "v2";
    v2.processNames = {game_process};
    v2.configurations.builds.push_back(cr::ConfigBuild{"gta6-runtime", crypto::sha256_hex(other_runtime_bytes), {}});
    v2.configurations.builds.push_back(
        cr::ConfigBuild{"gta6-runtime", crypto::sha256_hex(runtime_bytes), {controls_file()}});
    d.versions = {v1, v2};
    return d;
  }

  // The definition is passed apart from the description, so a test can change the definition's seq
  // and leave the rest of the package equal. A second call replaces the package mounted under the
  // same key.
  void mount_description(cr::GameDescription d, std::string definition = R"({"gameKey":"gta6","seq":1})") {
    auto release = std::make_shared<block_manifest::LoadedBlockRelease>();
    release->game_key = "gta6";
    release->game.description = std::move(d);
    release->game.definition = *json::from_text<json::Value>(definition);
    auto packages = preview->mounted_packages.lock();
    (**packages)["gta6"] = std::move(release);
  }

  // The closures keep a pointer to this fixture and read its fields when called, so the fixture
  // must outlive the context.
  ConfigResolveContext context() const {
    ConfigInstallSources sources;
    sources.local_save_version = [this](const Scope&) -> ConfigResult<std::string> {
      if (local_save_error) return fail(*local_save_error);
      return version_answer;
    };
    // Left unset otherwise; the case for an unregistered managed state depends on the function
    // being empty.
    if (managed_registered) sources.managed_install = [this](const Scope&) { return managed; };
    sources.save_data_folder = [this](const Scope&,
                                      const ManagedInstallFacts&) -> ConfigResult<std::optional<stdfs::path>> {
      if (data_folder_error) return fail(*data_folder_error);
      return data_folder;
    };
    return ConfigResolveContext{app, std::move(sources)};
  }

  // The install id is fixed, since the sources here ignore the scope; what varies between calls is
  // the game key and the fixture's fields.
  ConfigResult<ConfigInstallation> resolve(std::string game_key = "gta6") const {
    Scope scope;
    scope.game = std::move(game_key);
    scope.install = "inst-1";
    return resolve_config_installation(context(), scope);
  }
};

struct RefusalCase {
  std::string name;
  std::function<void(ResolveFixture&)> arrange;
  std::string game_key;
  TaskError expected;
};

// Some rows break two things at once. The code that comes back then shows which check is made
// first, so changing the order of the checks in the resolver changes these answers.
TEST(ConfigInstallationResolve, RefusalsInTheirOrder) {
  const std::vector<RefusalCase> cases = {
      {"another game, before anything else is asked",
       [](ResolveFixture& f) {
         // Both sources are broken, yet the answer is not_permitted, so the game key is settled
         // before either of them counts.
         f.local_save_error = TaskError::failed;
         f.managed_registered = false;
       },
       "pbz", TaskError::not_permitted},
      {"local save status code passes", [](ResolveFixture& f) { f.local_save_error = TaskError::not_installed; },
       "gta6", TaskError::not_installed},
      {"local save status before the package",
       [](ResolveFixture& f) {
         // With the package gone too, the other answer would be unavailable. Getting not_permitted
         // shows that the local save status wins.
         f.local_save_error = TaskError::not_permitted;
         (**f.preview->mounted_packages.lock()).clear();
       },
       "gta6", TaskError::not_permitted},
      {"no mounted package", [](ResolveFixture& f) { (**f.preview->mounted_packages.lock()).clear(); }, "gta6",
       TaskError::unavailable},
      {"no preview state", [](ResolveFixture& f) { f.app->preview.reset(); }, "gta6", TaskError::unavailable},
      {"managed state not registered", [](ResolveFixture& f) { f.managed_registered = false; }, "gta6",
       TaskError::unavailable},
      {"no managed installation", [](ResolveFixture& f) { f.managed = std::optional<ManagedInstallFacts>(); }, "gta6",
       TaskError::not_installed},
      {"managed task code 1 passes", [](ResolveFixture& f) { f.managed = fail(ManagedInstallCode{1}); }, "gta6",
       TaskError::not_permitted},
      {"managed task code 8 passes", [](ResolveFixture& f) { f.managed = fail(ManagedInstallCode{8}); }, "gta6",
       TaskError::not_installed},
      {"unfinished install is busy", [](ResolveFixture& f) { f.managed = fail(ManagedInstallCode{9}); }, "gta6",
       TaskError::busy},
      {"files in use is busy", [](ResolveFixture& f) { f.managed = fail(ManagedInstallCode{10}); }, "gta6",
       TaskError::busy},
      {"version not declared", [](ResolveFixture& f) { f.version_answer = "v3"; }, "gta6", TaskError::unavailable},
      {"version without configuration builds", [](ResolveFixture& f) { f.version_answer = "v1"; }, "gta6",
       TaskError::unavailable},
      {"another artifact",
       [](ResolveFixture& f) {
         // The digest still matches a declared build, so the artifact id must match as well.
         auto facts = f.facts();
         facts.artifact_id = "gta6-other";
         f.managed = std::optional<ManagedInstallFacts>(facts);
       },
       "gta6", TaskError::unavailable},
      {"recorded digest of no build",
       [](ResolveFixture& f) {
         // The file on disk stays a declared build while the record names none. The next row is
         // the reverse: the file becomes the other declared build while the record keeps the old
         // digest. Both are unavailable, so record, file and package have to agree.
         auto facts = f.facts();
         facts.runtime_sha256 = crypto::sha256_hex(std::string_view("unknown build"));
         f.managed = std::optional<ManagedInstallFacts>(facts);
       },
       "gta6", TaskError::unavailable},
      {"runtime executable replaced by another build",
       [](ResolveFixture& f) { write_bytes(f.runtime / "bin/vantle.exe", other_runtime_bytes); }, "gta6",
       TaskError::unavailable},
      {"runtime executable missing", [](ResolveFixture& f) { stdfs::remove(f.runtime / "bin/vantle.exe"); }, "gta6",
       TaskError::unavailable},
      {"save data folder code passes", [](ResolveFixture& f) { f.data_folder_error = TaskError::offline; }, "gta6",
       TaskError::offline},
  };
  // Each case changes a fixture of its own, which would resolve if left alone.
  for (const auto& c : cases) {
    ResolveFixture f;
    c.arrange(f);
    auto resolved = f.resolve(c.game_key);
    // A failure here ends the whole test, because error() may be read just when there is no value.
    ASSERT_FALSE(resolved) << c.name;
    EXPECT_EQ(resolved.error(), c.expected) << c.name;
  }
}

// First fixes what an undisturbed fixture resolves to, then checks which changes move the
// fingerprint and which do not.
TEST(ConfigInstallationResolve, ResolvesTheDeclaredBuildWithAStableFingerprint) {
  ResolveFixture f;
  auto first = f.resolve();
  ASSERT_TRUE(first) << static_cast<int>(first.error());
  // Sixty-four lower-case hex digits, the length of a SHA-256 digest written in hex.
  EXPECT_EQ(first->fingerprint.size(), 64u);
  EXPECT_EQ(first->fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);
  // One file means that the second build of v2 was picked; the first one declares none.
  ASSERT_EQ(first->files.size(), 1u);
  EXPECT_EQ(first->files[0].configId, "controls");
  EXPECT_EQ(first->runtime_root, f.runtime);
  EXPECT_EQ(first->game_folder, f.game);
  EXPECT_EQ(first->install_path, f.install);
  EXPECT_EQ(first->install_id, "inst-1");
  EXPECT_EQ(first->process_names, std::vector<std::string>{f.game_process});
  auto second = f.resolve();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->fingerprint, first->fingerprint);
  // Compares the two results through the block's own test for sameness, beside the direct
  // comparison of fingerprints.
  EXPECT_TRUE(same_installation(*first, *second));

  // Each fact the fingerprint stands for moves it.
  std::vector<std::pair<std::string, std::function<void(ResolveFixture&)>>> moves = {
      {"data folder apart from the runtime", [](ResolveFixture& g) { g.data_folder = g.temp / "saves"; }},
      {"data folder equal to the runtime", [](ResolveFixture& g) { g.data_folder = g.runtime; }},
      {"another install path",
       [](ResolveFixture& g) {
         // The new path is not created on disk, and the installation must still resolve: the
         // install path counts here as a recorded fact.
         auto facts = g.facts();
         facts.install_path = g.temp / "install2";
         g.managed = std::optional<ManagedInstallFacts>(facts);
       }},
      {"another description",
       [](ResolveFixture& g) { g.mount_description(g.description(), R"({"gameKey":"gta6","seq":2})"); }},
  };
  // The before and after values come from the same fixture. Two fixtures have different temporary
  // folders and process names, so their fingerprints could not be compared with each other.
  for (const auto& [name, move] : moves) {
    ResolveFixture g;
    auto before = g.resolve();
    ASSERT_TRUE(before) << name;
    move(g);
    auto after = g.resolve();
    ASSERT_TRUE(after) << name;
    // The exception among the moves: a data folder that is the runtime folder itself leaves the
    // fingerprint as it was with no data folder given. The row guards against treating that answer
    // as a change.
    if (name == "data folder equal to the runtime") {
      EXPECT_EQ(after->fingerprint, before->fingerprint) << name;
    } else {
      EXPECT_NE(after->fingerprint, before->fingerprint) << name;
    }
  }
}

// In a program without the managed services the answer is not_installed, not an error that
// suggests trying again.
TEST(ConfigInstallationResolve, ProgramWithoutManagedServicesKnowsNoInstallation) {
  ResolveFixture f;
  Scope scope;
  scope.game = "gta6";
  scope.install = "inst-1";
  auto resolved = resolve_config_installation(ConfigResolveContext{f.app, unbuilt_install_sources()}, scope);
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error(), TaskError::not_installed);
  // Its managed side alone answers no installation either.
  const auto sources = unbuilt_install_sources();
  // The result has two layers: the call succeeds, and the optional inside it is empty. An error in
  // the outer layer would be mapped to a task code instead.
  auto managed = sources.managed_install(scope);
  ASSERT_TRUE(managed);
  EXPECT_FALSE(*managed);
}

// Several codes share one answer: 4, 9, 10 and 255 all become busy. Code 0 is an error code here
// and not success; it becomes invalid_params.
TEST(ConfigInstallationResolve, ManagedCodesAsTheBlockAnswersThem) {
  const std::vector<std::pair<ManagedInstallCode, TaskError>> cases = {
      {0, TaskError::invalid_params}, {2, TaskError::unavailable}, {4, TaskError::busy},
      {5, TaskError::failed},         {8, TaskError::not_installed}, {9, TaskError::busy},
      {10, TaskError::busy},          {255, TaskError::busy}};
  for (const auto& [code, expected] : cases) EXPECT_EQ(config_code_of_managed(code), expected) << code;
}

// ---- Running checks ------------------------------------------------------------------
platform::RunningProcess listed(std::string name, std::optional<stdfs::path> image) {
  // Makes an entry by hand, so the check can be tried on process lists that are hard to bring
  // about for real. An absent image stands for a process whose program path could not be read.
  platform::RunningProcess p;
  p.pid = 4242;
  p.name = std::move(name);
  p.image = std::move(image);
  return p;
}

// When the check cannot tell, it answers running: an unreadable process list counts, and so does a
// vantle.exe without a known path. Answering not running there would let a change go ahead beside
// a live game.
TEST(ConfigRunningCheck, DoubtCountsAsRunning) {
  ConfigInstallation installation;
  installation.runtime_root = "/games/runtime";
  installation.game_folder = "/games/gta6";
  installation.process_names = {"Scarlett-Edge.exe"};
  struct Case {
    std::string name;
    ProcessSnapshot snapshot;
    bool running;
  };
  // The runtime and the game count by where they were started from, a declared process by its name
  // alone. Names ignore letter case. The folder /games/gta6-copy begins with the same characters
  // as /games/gta6 and must not match, so paths are compared by whole parts and not as text
  // prefixes.
  const std::vector<Case> cases = {
      {"nothing runs", std::vector<platform::RunningProcess>{listed("bash", stdfs::path("/usr/bin/bash"))}, false},
      {"the list cannot be read", fail(IoError::custom(IoErrorKind::permission_denied, "no /proc")), true},
      {"the runtime, in another letter case",
       std::vector<platform::RunningProcess>{listed("VANTLE.EXE", stdfs::path("/games/runtime/bin/VANTLE.EXE"))}, true},
      {"another runtime", std::vector<platform::RunningProcess>{listed("vantle.exe", stdfs::path("/other/bin/vantle.exe"))},
       false},
      {"a runtime process that cannot be examined",
       std::vector<platform::RunningProcess>{listed("vantle.exe", std::nullopt)}, true},
      {"the game from its folder",
       std::vector<platform::RunningProcess>{listed("gta6.exe", stdfs::path("/games/gta6/gta6.exe"))}, true},
      {"the game of another folder",
       std::vector<platform::RunningProcess>{listed("gta6.exe", stdfs::path("/games/gta6-copy/gta6.exe"))}, false},
      {"a declared process anywhere",
       std::vector<platform::RunningProcess>{listed("scarlett-edge.exe", stdfs::path("/elsewhere/scarlett-edge.exe"))},
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(config_game_running_in(installation, c.snapshot), c.running) << c.name;
}

// The answer keeps the link in the path instead of the folder it leads to, and it is the path of
// the executable, not of a folder. No executable exists here, so the path is formed without
// needing one.
TEST(ConfigRunningCheck, VantleBinDirIsAbsoluteWithoutResolvingLinks) {
  TempDir temp;
  stdfs::create_directories(temp / "real");
  stdfs::create_directory_symlink(temp / "real", temp / "link");
  auto path = vantle_bin_dir(temp / "link");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, temp / "link" / "bin" / "vantle.exe");
  // A relative root is made absolute, so the result can be compared with the full program paths of
  // running processes.
  auto relative = vantle_bin_dir("runtime");
  ASSERT_TRUE(relative);
  EXPECT_TRUE(relative->is_absolute());
  EXPECT_EQ(relative->filename(), "vantle.exe");
}

// A copy of a small program under the given name, started and waited for
// until the process list names it.
struct NamedChild {
  platform::ProcessHandle handle;
  // Returns as soon as the process list shows the copy's file name. Tests may therefore check
  // right after construction without racing the start of the child.
  NamedChild(const stdfs::path& program, const stdfs::path& where) {
    stdfs::create_directories(where.parent_path());
    stdfs::copy_file(program, where, stdfs::copy_options::overwrite_existing);
    // The owner needs execute permission to start the copy, and write permission lets it be
    // replaced or removed later.
    stdfs::permissions(where, stdfs::perms::owner_all);
    platform::ChildCommand command;
    command.program = where;
    // Passed to the sleep program, this keeps the child alive for thirty seconds, far longer than
    // the check takes, and ends it by itself should the termination fail.
    command.arguments = {"30"};
    command.working_folder = where.parent_path();
    auto started = platform::start_child(command);
    EXPECT_TRUE(started);
    if (started) handle = std::move(*started);
    // A steady clock is used so that a change of the system time cannot shorten or stretch the
    // five-second limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      // Right after the start, the path for this pid may be missing or not yet that of the copy,
      // so it is polled every ten milliseconds until the file names agree.
      auto image = platform::running_program_path(handle.pid());
      if (image && image->filename() == where.filename()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Reached when the limit runs out. ADD_FAILURE is used because the ASSERT macros contain a
    // return with a value of type void, which a constructor does not allow.
    ADD_FAILURE() << "the child never ran as " << where;
  }
  // Ends the child and waits for it, so that the process is gone before a later check looks for it
  // and before its temporary folder is removed. A child that did not start has no open handle and
  // is skipped.
  ~NamedChild() {
    if (handle.is_open()) {
      (void)handle.terminate();
      (void)handle.wait_for_exit(std::chrono::seconds(5));
    }
  }
};

// Repeats part of the table above with live processes, so reading the real process list is covered
// too and not just the decision made on it.
TEST(ConfigRunningCheck, RealProcessesNamedAsTheGamesPrograms) {
  const stdfs::path sleep_program = "/bin/sleep";
  ASSERT_TRUE(stdfs::exists(sleep_program));
  struct Case {
    std::string name;
    // Works out the copy's path from the installation, because the folders and the declared name
    // are not known until the row runs.
    std::function<stdfs::path(const ConfigInstallation&, const TempDir&)> where;
    bool running;
  };
  const std::vector<Case> cases = {
      {"the runtime, in another letter case",
       [](const ConfigInstallation& i, const TempDir&) { return i.runtime_root / "bin" / "Vantle.EXE"; }, true},
      {"a runtime of another root",
       [](const ConfigInstallation&, const TempDir& t) { return t / "other-runtime/bin/vantle.exe"; }, false},
      {"a declared process outside the installation",
       [](const ConfigInstallation& i, const TempDir& t) { return t / "elsewhere" / i.process_names[0]; }, true},
      {"an unrelated program", [](const ConfigInstallation&, const TempDir& t) { return t / "elsewhere/tool.exe"; },
       false},
  };
  for (const auto& c : cases) {
    TempDir temp;
    ConfigInstallation installation;
    installation.runtime_root = temp / "runtime";
    installation.game_folder = temp / "game";
    // A new declared name for each row keeps a leftover child of an earlier row from counting in
    // this one.
    installation.process_names = {unique_name("cfg-declared")};
    stdfs::create_directories(installation.game_folder);
    // Without this check first, a true answer below could come from something that was already
    // running.
    EXPECT_FALSE(is_config_game_running(installation)) << c.name << ": before the child";
    {
      // The child lives until the end of this block, which is what lets the check after the block
      // expect that nothing runs.
      NamedChild child(sleep_program, c.where(installation, temp));
      EXPECT_EQ(is_config_game_running(installation), c.running) << c.name;
      // This second check looks at the runtime alone. A declared process started elsewhere makes
      // the first check true and leaves this one false.
      auto runtime = is_game_runtime_running(installation.runtime_root);
      ASSERT_TRUE(runtime) << c.name;
      EXPECT_EQ(*runtime, c.name == "the runtime, in another letter case") << c.name;
    }
    EXPECT_FALSE(is_config_game_running(installation)) << c.name << ": after the child ended";
  }
}

// ---- Directory choices -------------------------------------------------------------------
TEST(ConfigDirectoryChoice, FoldersADirectoryKeyMayName) {
  // Most refused rows name a folder that really exists, so they are refused for where it lies and
  // not for being absent.
  TempDir temp;
  ConfigInstallation installation;
  installation.runtime_root = temp / "runtime";
  installation.game_folder = temp / "game";
  // The data folder is not part of the installation and is passed as an argument of its own.
  const stdfs::path data = temp / "home/data";
  for (const auto* folder : {"runtime/cache/shaders", "runtime/bin", "game/sub", "home/data/inner", "free/choice",
                             "free/link-target"}) {
    stdfs::create_directories(temp / folder);
  }
  write_bytes(temp / "free/file.txt", "x");
  // The link's target is a free folder that would be accepted by its own path, so the link is the
  // reason for the refusal.
  stdfs::create_directory_symlink(temp / "free/link-target", temp / "free/link");
  // The byte 0xFF does not occur in valid UTF-8, so this name exists on disk but cannot be written
  // as Unicode text.
  stdfs::create_directories(temp / "free" / std::string("bad-\xFF-name"));
  struct Case {
    std::string name;
    stdfs::path chosen;
    bool accepted;
  };
  // The overlap rule works both ways: a folder inside the game or data folder is refused, and so
  // is one that contains it, such as home, which holds home/data. The runtime's cache is the
  // exception within the runtime root: runtime/cache and what lies below it are accepted, while
  // runtime/bin is not.
  const std::vector<Case> cases = {
      {"a free folder", temp / "free/choice", true},
      {"inside the runtime's cache", temp / "runtime/cache/shaders", true},
      {"the runtime's cache itself", temp / "runtime/cache", true},
      {"elsewhere inside the runtime", temp / "runtime/bin", false},
      {"the runtime root", temp / "runtime", false},
      {"inside the game folder", temp / "game/sub", false},
      {"holding the game folder", temp.path(), false},
      {"inside the data folder", temp / "home/data/inner", false},
      {"holding the data folder", temp / "home", false},
      {"the root of the file system", "/", false},
      {"a relative path", "free/choice", false},
      {"a missing folder", temp / "free/missing", false},
      {"a file", temp / "free/file.txt", false},
      {"through a link", temp / "free/link", false},
      {"a name that is not Unicode", temp / "free" / std::string("bad-\xFF-name"), false},
  };
  for (const auto& c : cases) {
    // The installation and data folder are the same for the whole table, so the verdicts differ by
    // the chosen path alone.
    auto checked = validate_config_directory(installation, data, c.chosen);
    EXPECT_EQ(checked.has_value(), c.accepted) << c.name;
    if (checked && c.accepted) {
      // An accepted folder comes back as it was chosen, without being rewritten.
      EXPECT_EQ(*checked, c.chosen) << c.name;
    }
  }
}

}  // namespace
}  // namespace ridod::blocks::config
