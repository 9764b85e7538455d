// The logs block's requests with the program's install lookups: a page
// mounted in a real block app with its signed release's game description,
// game folders of real files in a temporary home, the folder rule checked
// by the game library, and the install identifier the game page hands out.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "blocks/foundation/task_kinds.hpp"
#include "blocks/foundation/task_support.hpp"
#include "blocks/game/game_host.hpp"
#include "blocks/game/installations.hpp"
#include "blocks/logs/logs_host.hpp"
#include "blocks/permit/preview.hpp"
#include "commands/block_manifest/release_store.hpp"
#include "program/signed_content/logs_install_lookups.hpp"
#include "program/signed_content/program_install_lookups.hpp"
#include "program/signed_content/signed_commands.hpp"
#include "support/temp_dir.hpp"

namespace ridod::program {
namespace {

using blocks::game::FoundInstall;
using blocks::logs::LogsBlockHost;
using payload::TaskError;
using ridod::testing::write_bytes;

// The mounted release, the logs call and the game host all take their digest from here, so they
// name the same page.
constexpr std::string_view page_digest = "9f0e4c1b2a3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7";

// Describes a game with the single version v1, whose folder must hold the file pbz.marker. Tests
// use this to make a folder pass or fail the rule by writing or leaving out that one file.
std::shared_ptr<const block_manifest::LoadedBlockRelease> release_of(std::string game_key) {
  content_rules::GameVersion version;
  version.versionId = "v1";
  version.folder.anyOf = {{content_rules::Marker{"pbz.marker", content_rules::MarkerKind::file, std::nullopt}}};
  content_rules::LogSource client;
  client.sourceId = "client";
  client.rootId = content_rules::LogRoot::gameRoot;
  client.relativeDirectory = "logs";
  client.fileNames = {"*.log"};
  client.maxFiles = 4;
  client.maxBytes = 65536;
  version.logSources = {client};
  auto release = std::make_shared<block_manifest::LoadedBlockRelease>();
  // Copied here because the last use below moves the string away; swapping the two would leave
  // this key unspecified.
  release->game_key = game_key;
  release->release.game.sha256 = std::string(page_digest);
  release->game.description.gameKey = std::move(game_key);
  release->game.description.versions = {version};
  return release;
}

// Connects a logs host to page_install_lookups over three inputs a test can change: the mounted
// page, the found list and the folders on disk. The lookups hold shared pointers to the app and
// the list, so a change made after SetUp takes effect on the next request. No shown_installation
// source is set here, so an install is found by way of the finder; the derived fixture adds that
// source.
class LogsInstallLookups : public ::testing::Test {
protected:
  ridod::testing::TempDir dir;
  std::shared_ptr<blocks::BlockApp> app = std::make_shared<blocks::BlockApp>();
  // What the game library's finders report (checked against the rule).
  std::shared_ptr<std::vector<FoundInstall>> found = std::make_shared<std::vector<FoundInstall>>();
  blocks::test::Page page_permit;
  LogsBlockHost host;
  // Folders handed to open_folder are recorded here instead of being opened on the desktop, so a
  // test can check both which folder was asked for and that none was.
  std::vector<std::filesystem::path> opened;

  void SetUp() override {
    const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    app->preview = blocks::make_preview(blocks::preview_app_identifier, dir.path() / "local", now, false);
    // mount() locks app->preview, so the preview has to be made before this call.
    mount("pbz");
    PageInstallSources sources;
    sources.block_app = [app = app]() -> std::shared_ptr<const blocks::BlockApp> { return app; };
    // Reads the list at each call, so installs pushed later by a test are reported. The finder
    // does not check the folder rule itself, which lets a test report folders that break it.
    sources.find_installs = [found = found](const content_rules::GameDescription&) { return *found; };
    sources.data_folder = dir.path() / "data";
    sources.local_app_data = dir.path() / "appdata";
    host.services.lookups = page_install_lookups(std::move(sources));
    auto store = blocks::open_log_export_store(dir.path() / "data");
    ASSERT_TRUE(store);
    host.services.store = *store;
    host.services.named_locks = std::make_shared<async::NamedLockTable>();
    host.open_folder = [this](const std::filesystem::path& folder) -> Result<void, TaskError> {
      opened.push_back(folder);
      return ok;
    };
  }

  // Replaces whatever page is mounted, and nullopt leaves no page at all. The lock lasts until the
  // function returns, so a lookup made afterwards sees the finished change.
  void mount(std::optional<std::string> game_key) {
    auto locked = app->preview->mount.lock();
    ASSERT_TRUE(locked);
    if (!game_key) {
      **locked = std::nullopt;
      return;
    }
    blocks::BlockMount page;
    page.game_key = *game_key;
    page.generation = 1;
    page.signed_release = release_of(*game_key);
    **locked = std::move(page);
  }

  // A game folder with the version's marker and one log of its own.
  std::filesystem::path game_folder(const std::string& name, bool marker) {
    // The folder name also goes into the log text, so an answer shows which install it was read
    // from: folder second logs "started second". The password line is there to check that its
    // value does not reach the page.
    const auto folder = dir.path() / "games" / name;
    if (marker) write_bytes(folder / "pbz.marker", "marker");
    write_bytes(folder / "logs" / "client.log", "started " + name + "\n<password>hunter2</password>\n");
    // Resolved last, because the path must exist by then. Writing the log creates the folder even
    // when the marker is left out.
    return std::filesystem::canonical(folder);
  }

  // Works on the path text alone, so it also gives an id for a folder that does not exist or was
  // removed. For a real folder, pass the canonical path from game_folder(), since another spelling
  // of the same path would give another id.
  static std::string install_id_of(const std::filesystem::path& folder) {
    return blocks::game::installation_identifier("pbz", "v1", folder.string());
  }

  // Sends a request as the mounted page would, with generation 1 and the shared digest. The scope
  // always says pbz, even when a test has mounted another game, which is how the mismatch case
  // comes about.
  Result<json::Value, TaskError> send(const std::string& name, const std::string& install_id) {
    blocks::logs::LogsPageCall call;
    call.generation = 1;
    call.page_sha256 = std::string(page_digest);
    call.install_id = install_id;
    // The id is captured by value, so the callback does not depend on the argument's lifetime. It
    // grants whichever permission group the request asks for, so refusals in these tests do not
    // come from here.
    call.admit = [this, install_id](payload::PermissionGroup group) -> Result<blocks::logs::LogsAdmission, TaskError> {
      payload::Scope scope;
      scope.game = "pbz";
      scope.install = install_id;
      return blocks::logs::LogsAdmission{page_permit.caller(group, scope), "pbz", [] { return true; }};
    };
    json::Object args{{"installId", install_id}};
    return blocks::logs::dispatch_logs_block_call(host, call, json::Object{{"name", name}, {"args", std::move(args)}});
  }
};

TEST_F(LogsInstallLookups, ARequestReadsTheLogsOfTheInstallThePageNames) {
  const auto first = game_folder("first", true);
  const auto second = game_folder("second", true);
  found->push_back(FoundInstall{"v1", first.string(), std::nullopt});
  found->push_back(FoundInstall{"v1", second.string(), std::nullopt});

  // Both installs are valid and reported, with the wanted one second in the list, so taking the
  // first match or merging the logs would fail the checks below.
  auto answer = send("logs.read", install_id_of(second));
  ASSERT_TRUE(answer) << static_cast<int>(answer.error());
  const std::string text = json::to_text(*answer);
  EXPECT_NE(text.find("started second"), std::string::npos) << text;
  EXPECT_EQ(text.find("started first"), std::string::npos) << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;

  ASSERT_TRUE(send("logs.open", install_id_of(first)));
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(std::filesystem::canonical(opened.front()), first / "logs");
}

TEST_F(LogsInstallLookups, AnInstallThatCannotBeFoundNowIsNotServed) {
  struct Case {
    std::string name;
    std::function<std::string()> arrange;  // gives the install id to ask for
    TaskError code;
  };
  const std::vector<Case> cases = {
      {"identifier of no found folder",
       [this] {
         // One valid install is reported as well, so the refusal is due to the id and not to an
         // empty list.
         found->push_back(FoundInstall{"v1", game_folder("kept", true).string(), std::nullopt});
         return install_id_of(dir.path() / "games" / "elsewhere");
       },
       TaskError::not_installed},
      {"folder that fails the version's rule",
       [this] {
         // The folder is reported and its id is correct; the missing marker alone makes it fail.
         const auto folder = game_folder("unmarked", false);
         found->push_back(FoundInstall{"v1", folder.string(), std::nullopt});
         return install_id_of(folder);
       },
       TaskError::not_installed},
      {"folder found for a version the description does not have",
       [this] {
         const auto folder = game_folder("other-version", true);
         found->push_back(FoundInstall{"v2", folder.string(), std::nullopt});
         // Computed directly because install_id_of() always uses v1. The id matches the reported
         // install exactly, but release_of() describes no version v2.
         return blocks::game::installation_identifier("pbz", "v2", folder.string());
       },
       TaskError::not_installed},
      {"folder removed since the page got its identifier",
       [this] {
         // The canonical path and the report are taken while the folder still exists. The id stays
         // correct after the removal, so the lookup has to notice that the folder is gone.
         const auto folder = game_folder("removed", true);
         found->push_back(FoundInstall{"v1", folder.string(), std::nullopt});
         std::filesystem::remove_all(folder);
         return install_id_of(folder);
       },
       TaskError::not_installed},
      {"a page of another game mounted",
       [this] {
         const auto folder = game_folder("other-game", true);
         found->push_back(FoundInstall{"v1", folder.string(), std::nullopt});
         // The folder itself is still a valid pbz install, but the request's game no longer
         // matches the mounted page, so the answer is unavailable and not not_installed.
         mount("gta6");
         return install_id_of(folder);
       },
       TaskError::unavailable},
      {"no page mounted",
       [this] {
         const auto folder = game_folder("unmounted", true);
         found->push_back(FoundInstall{"v1", folder.string(), std::nullopt});
         mount(std::nullopt);
         return install_id_of(folder);
       },
       TaskError::unavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    found->clear();
    // Resets the state before arrange() runs, because two of the cases change the mount and each
    // one adds to the list.
    mount("pbz");
    const auto install_id = c.arrange();
    for (const auto* name : {"logs.read", "logs.open"}) {
      auto answer = send(name, install_id);
      ASSERT_FALSE(answer) << name;
      EXPECT_EQ(answer.error(), c.code) << name;
    }
  }
  // Checked once after the loop: none of the refused logs.open requests got as far as open_folder.
  EXPECT_TRUE(opened.empty());
}


// The game page the lookups ask first: a real host of the mounted page's
// description in the page slot, shown a folder by its own state refresh
// (its registry built by the same finders the lookups would ask).
class ShownInstallLookups : public LogsInstallLookups {
protected:
  // Counts finder calls. It is shared because the game host and the lookups each hold their own
  // copy of the finder, and both add to this one number.
  std::shared_ptr<int> searches = std::make_shared<int>(0);
  std::shared_ptr<blocks::game::GameHostSlot> slot = std::make_shared<blocks::game::GameHostSlot>();

  blocks::game::InstallFinder counting_finder() {
    return [found = found, searches = searches](const content_rules::GameDescription&) {
      ++*searches;
      return *found;
    };
  }

  // The page built for the mount of generation 1 and shown `folder`.
  void show(const std::filesystem::path& folder) {
    auto services = std::make_shared<blocks::game::GameHostServices>();
    services->find_installs = counting_finder();
    auto release = release_of("pbz");
    // The pointer refers to the description but shares ownership of the whole release, so the
    // description stays valid for as long as the host holds it.
    auto host = blocks::game::new_game_host(
        std::shared_ptr<const content_rules::GameDescription>(release, &release->game.description), services,
        std::string(page_digest));
    blocks::game::Settings settings;
    settings.selected_version_id = "v1";
    // Makes the folder the page's current directory, which the refresh below turns into the
    // installation the page shows. The refresh may call the counting finder, so a test that counts
    // searches resets the counter afterwards.
    settings.current = blocks::game::CurrentDirectory{folder.string(), "v1"};
    auto state = host->with_working(
        [&](blocks::game::GameWorking& working) { return blocks::game::refresh_game_block_state(*host, working, settings); });
    ASSERT_TRUE(state) << state.error().message;
    // Kind, generation and host are set under one lock, so a reader that takes the mutex never
    // sees a new host with an old generation. The generation is 1 to match mount().
    std::lock_guard lock(slot->mutex);
    slot->kind = blocks::game::HostSource::accepted;
    slot->generation = 1;
    slot->host = std::move(host);
  }

  blocks::logs::LogInstallLookups lookups_asking_the_page() {
    PageInstallSources sources;
    sources.block_app = [app = app]() -> std::shared_ptr<const blocks::BlockApp> { return app; };
    sources.find_installs = counting_finder();
    // The source that sets these lookups apart from the base fixture's. It passes on the
    // generation, so a slot filled for an older page can be told from one for the mounted page.
    sources.shown_installation = [slot = slot](std::string_view game_key, std::uint32_t generation,
                                               std::string_view install_id) {
      return blocks::game::check_selected_installation(*slot, game_key, generation, install_id);
    };
    sources.data_folder = dir.path() / "data";
    return page_install_lookups(std::move(sources));
  }

  static payload::Scope scope_of(const std::string& install_id) {
    payload::Scope scope;
    scope.game = "pbz";
    scope.install = install_id;
    return scope;
  }
};

// A page's cards ask for its installation again and again: the one it
// shows is served as the page holds it, without another search of the
// machine, and stays right once its folder changes.
TEST_F(ShownInstallLookups, TheInstallationThePageShowsIsServedWithoutASearch) {
  const auto shown = game_folder("shown", true);
  const auto other = game_folder("other", true);
  found->push_back(FoundInstall{"v1", shown.string(), std::nullopt});
  found->push_back(FoundInstall{"v1", other.string(), std::nullopt});
  show(shown);
  const auto lookups = lookups_asking_the_page();
  *searches = 0;

  // Repeated to show that no call falls back to a search, neither the first nor a later one.
  for (int call = 0; call < 3; ++call) {
    auto installed = lookups.find_install(scope_of(install_id_of(shown)));
    ASSERT_TRUE(installed) << static_cast<int>(installed.error());
    EXPECT_EQ(installed->game_root, shown);
    EXPECT_EQ(installed->version_id, "v1");
  }
  EXPECT_EQ(*searches, 0) << "the shown installation was searched for";

  struct Case {
    std::string name;
    std::function<std::string()> arrange;  // gives the install id to ask for
    // nullopt means the lookup must refuse with not_installed.
    std::optional<std::filesystem::path> served;
    int searches;
  };
  // The cases run in order and build on each other: the second removes the shown folder, and the
  // third writes it again. Moving or dropping one changes what the next one starts from.
  const std::vector<Case> cases = {
      {"an installation found but not shown is searched for",
       [&] { return install_id_of(other); }, other, 1},
      {"the shown folder removed: not served, and not found again",
       [&] {
         // The found list still names this folder. The page no longer vouches for it, so one
         // search is made, and the reported folder is then refused because it is gone from the
         // disk.
         std::filesystem::remove_all(shown);
         return install_id_of(shown);
       },
       std::nullopt, 1},
      {"a new page mounted, the old page not asked",
       [&] {
         // Only the mount moves to generation 2; the slot still holds the page of generation 1.
         // The folder is written again at the same path and so keeps its id, but it now takes one
         // search to find it. The lock is released when the lambda returns, before the lookup.
         auto locked = app->preview->mount.lock();
         (**locked)->generation = 2;
         return install_id_of(game_folder("shown", true));
       },
       shown, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto install_id = c.arrange();
    *searches = 0;
    auto installed = lookups.find_install(scope_of(install_id));
    if (c.served) {
      ASSERT_TRUE(installed) << static_cast<int>(installed.error());
      EXPECT_EQ(installed->game_root, *c.served);
    } else {
      ASSERT_FALSE(installed);
      EXPECT_EQ(installed.error(), TaskError::not_installed);
    }
    EXPECT_EQ(*searches, c.searches);
  }
}

// A launch holds the page's working state while it asks its cloud check,
// which looks up the same installation: the lookup must answer without
// waiting for that state.
TEST_F(ShownInstallLookups, TheShownInstallationIsAnsweredWhileThePageIsAtWork) {
  const auto shown = game_folder("shown", true);
  found->push_back(FoundInstall{"v1", shown.string(), std::nullopt});
  show(shown);
  const auto lookups = lookups_asking_the_page();
  // held tells the test that the working state is taken, and answered tells the thread it may let
  // go. The lookup therefore starts while the state is certainly held.
  std::promise<void> held;
  std::promise<void> answered;
  std::shared_future<void> answered_seen = answered.get_future().share();
  std::thread working([&] {
    slot->host->with_working([&](blocks::game::GameWorking&) {
      held.set_value();
      // Let go after the answer came, or after long enough to fail.
      (void)answered_seen.wait_for(std::chrono::seconds(10));
      return 0;
    });
  });
  held.get_future().wait();
  // Runs on its own thread so that a lookup that blocks shows up as a timeout. The 5 second limit
  // is shorter than the 10 seconds the state is held, so a blocked lookup cannot finish in time by
  // chance.
  auto pending = std::async(std::launch::async, [&] { return lookups.find_install(scope_of(install_id_of(shown))); });
  const bool in_time = pending.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // The thread is released and joined before the ASSERT, since leaving the test with a joinable
  // std::thread would end the whole process. It also lets a blocked lookup finish, which the
  // future's destructor waits for.
  answered.set_value();
  working.join();
  ASSERT_TRUE(in_time) << "the lookup waited for the page's working state";
  const auto installed = pending.get();
  ASSERT_TRUE(installed) << static_cast<int>(installed.error());
  EXPECT_EQ(installed->game_root, shown);
}

// The program's lookups ask the page slot the signed states hold: the
// machine's own discovery finds nothing for this description, so only the
// page can name the installation.
TEST_F(ShownInstallLookups, TheProgramsLookupsAskThePageSlotOfTheStates) {
  const auto shown = game_folder("shown", true);
  found->push_back(FoundInstall{"v1", shown.string(), std::nullopt});
  // The found list feeds the page's refresh here and is not passed to the program's lookups below.
  show(shown);
  auto states = std::make_shared<SignedCommandStates>();
  ASSERT_TRUE(states->register_block_app(app));
  // Built before the slot is given to the states, and used unchanged both before and after. The
  // second lookup can succeed only if the slot is fetched from the states at each call and not
  // once at construction.
  const auto lookups = program_page_install_lookups(states, dir.path() / "data", dir.path() / "appdata");
  auto unasked = lookups.find_install(scope_of(install_id_of(shown)));
  ASSERT_FALSE(unasked) << "no page slot given yet";
  EXPECT_EQ(unasked.error(), TaskError::not_installed);

  states->set_game_pages(slot);
  auto installed = lookups.find_install(scope_of(install_id_of(shown)));
  ASSERT_TRUE(installed) << static_cast<int>(installed.error());
  EXPECT_EQ(installed->game_root, shown);
}

}  // namespace
}  // namespace ridod::program
