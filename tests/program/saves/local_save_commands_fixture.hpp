// The local saves commands' fixture: the commands registered on a
// dispatcher of the test's own runtime, as the program registers them,
// the program's local saves opened on a temporary home's folders with the
// stand-in save tool, and what the page's watch channels were sent. The
// tests of the page's calls, of the GTA6 launch backups and of the
// VevidovORO launch backups share it, each in a file of its own.
#pragma once

#include "program/saves/local_save_commands.hpp"
#include "program/saves/auto_backup_wiring.hpp"
#include "blocks/saves/local/gta6_profiles.hpp"

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include <asio/post.hpp>
#include <gtest/gtest.h>

#include "blocks/game/installations.hpp"
#include "blocks/permit/preview.hpp"
#include "commands/cloud_save_settings/cloud_save_settings.hpp"
#include "commands/block_manifest/release_store.hpp"
#include "core/async/runtime.hpp"
#include "core/base/utc_time.hpp"
#include "saves/steam/steam_players.hpp"
#include "core/json/json.hpp"
#include "platform/fault_injection.hpp"
#include "platform/process_list.hpp"
#include "saves/manifest_text.hpp"
#include "saves/snapshot/snapshot_receipt.hpp"
#include "saves/store/save_journal.hpp"
#include "saves/store/save_locks.hpp"
#include "saves/store/save_names.hpp"
#include "saves/store/slot_scan.hpp"
#include "shell/core/command_wiring.hpp"
#include "shell/wiring_check.hpp"
#include "program/saves/page_launch_scope.hpp"
#include "program/saves/recorded_game_root.hpp"
#include "games/slots/gta6_slots.hpp"
#include "saves/snapshot/pending_backup.hpp"
#include "support/running_stub_game.hpp"
#include "support/temp_dir.hpp"
#include "support/wire/body_answers.hpp"

namespace ridod::program {
using shell::CallerInfo;
using shell::CommandCall;
using shell::Dispatcher;
using shell::Resolver;
using shell::command_owner;
using shell::register_not_built_commands;

using namespace std::chrono_literals;
namespace local = blocks::saves_local;

// What the launch knows of a GTA6 version that declares its saves (no
// cloud): the runtime's save folder.
inline blocks::game::LaunchBackupFacts gta6_saves_declared() {
  content_rules::VersionSaveSync declaration;
  content_rules::SaveMember member;
  member.memberId = "saves";
  member.relativePath = "data/7952987A/saves";
  declaration.members.push_back(member);
  return blocks::game::LaunchBackupFacts{declaration};
}

using Answer = testing::wire::BodyReply;

inline const CallerInfo main_page{"main", "ridod://localhost"};

class LocalSaveCommandsTest : public ::testing::Test {
protected:
  LocalSaveCommandsTest() {
    EXPECT_TRUE(register_local_save_commands(dispatcher_, states_, runtime_,
                                             [this](const std::string& label, const std::string& script) {
                                               std::lock_guard lock(mutex_);
                                               scripts_.emplace_back(label, script);
                                               return true;
                                             }));
  }
  // A page's watch ends at its next look (every 500 ms) once its page is
  // gone; the page goes before the runtime, as in the program, so no watch
  // is left waiting when the runtime stops. Nothing else here looks at the
  // page: a test that started no watch has nothing to wait for.
  ~LocalSaveCommandsTest() override {
    permit_->unmount();
    if (watched_) std::this_thread::sleep_for(700ms);
    runtime_.shutdown();
  }

  Answer call(std::string name, std::string_view payload, CallerInfo caller = main_page) {
    if (name.find("watch") != std::string::npos) watched_ = true;
    return testing::wire::call_dispatched(dispatcher_, std::move(name), payload, std::move(caller));
  }

  void start_service() {
    testing::write_bytes(dir_ / "runtime" / "data" / "7952987A" / "saves" / "slot.sav", "slot");
    testing::write_bytes(dir_ / "runtime" / "data" / "7952987A" / "storage" / "profile.bin", "profile");
    auto service = open_program_local_saves(dir_ / "local", std::make_shared<async::NamedLockTable>());
    ASSERT_TRUE(service);
    service->admit = [permit = permit_](const local::SavePageCall& page,
                                        payload::PermissionGroup group) -> Result<local::SaveAdmission, payload::TaskError> {
      if (page.caller.label != "main" || page.page_sha256 != std::string(64, 'a'))
        return fail(payload::TaskError::not_permitted);
      blocks::Binding binding;
      binding.scope.game = "gta6";
      binding.scope.install = page.install_id;
      return local::SaveAdmission{blocks::BlockCaller{binding, blocks::AdmissionCheck(permit), group},
                                  [permit] { return permit->mounted(); }};
    };
    service->neighbours.resolve_root = [this](const payload::Scope& scope) -> Result<local::SaveRoot, payload::TaskError> {
      return local::gta6_save_root(dir_ / "local", scope.install.value_or(""), dir_ / "runtime");
    };
    service->neighbours.open_tool = []() -> saves::SaveResult<saves::SaveToolHandle> {
      auto file = platform::File::open(RIDOD_SAVE_TOOL_STAND_IN_EXE, {});
      if (!file) return fail(saves::SaveError::of(saves::SaveErrorKind::unavailable));
      return saves::SaveToolHandle{RIDOD_SAVE_TOOL_STAND_IN_EXE, std::move(*file)};
    };
    service->neighbours.game_used = [this](const std::string& game) {
      std::lock_guard lock(mutex_);
      used_.push_back(game);
    };
    states_->set_service(std::move(service));
  }

  std::vector<std::string> scripts_for(std::uint64_t channel) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> found;
    for (const auto& [label, script] : scripts_) {
      if (label == "main" && script.find("runCallback(" + std::to_string(channel) + ",") != std::string::npos) found.push_back(script);
    }
    return found;
  }

  // A stand-in GTA6 run: it writes `text` into the save folder (GTA6's own
  // unless `saves` names another), then runs until `let_the_game_end()`,
  // then runs `then` (more shell, e.g. "exit 3"). It keeps running until the
  // hook was told its process, so a loaded machine cannot let it end (and
  // be reaped) before the hook looks for it.
  Result<platform::ProcessHandle, IoError> start_game_writing(
      std::string_view text, std::string_view then = {}, std::optional<std::filesystem::path> saves = {}) {
    platform::ChildCommand game;
    game.program = "/bin/sh";
    std::string script = "echo " + std::string(text) + " > \"$0/slot.sav\"; while [ ! -e \"$1\" ]; do sleep 0.05; done";
    if (!then.empty()) script += "; " + std::string(then);
    game.arguments = {"-c", script, saves.value_or(dir_ / "runtime" / "data" / "7952987A" / "saves").string(),
                      (dir_ / "game-may-end").string()};
    game.working_folder = dir_.path();
    return platform::start_child(game);
  }
  void let_the_game_end() { testing::write_bytes(dir_ / "game-may-end", ""); }

  // A GTA6 backup's frozen copy as a stopped program leaves it: the two
  // save folders, the record and the source list, without the live record.
  struct FrozenCopy {
    saves::PendingBackup pending;
    std::filesystem::path folder;
    saves::FrozenSource source;
  };
  FrozenCopy plant_frozen_copy(const std::string& install, saves::SaveExitKind exit) {
    auto pending = blocks::auto_backup::build_gta6_pending_backup(install, dir_ / "runtime", std::chrono::system_clock::now());
    EXPECT_TRUE(pending);
    pending->exit = exit;
    FrozenCopy copy{*pending, dir_ / "local" / "local-saves" / "pending-backups" / ("frozen-" + pending->key), {}};
    testing::write_bytes(copy.folder / "source" / "saves" / "slot.sav", "frozen slot");
    testing::write_bytes(copy.folder / "source" / "storage" / "profile.bin", "frozen profile");
    testing::write_bytes(copy.folder / "pending.json", *saves::write_pending_backup_text(*pending));
    for (const char* id : {"saves", "storage"})
      copy.source.tree[id] = *saves::collect_save_tree_entries(copy.folder / "source" / id, saves::SaveWalkMode::all);
    EXPECT_TRUE(saves::write_backup_source_file(copy.folder, copy.source));
    return copy;
  }

  testing::TempDir dir_;
  async::Runtime runtime_{async::Runtime::Options{2, 2}};
  Dispatcher dispatcher_{[this](std::function<void()> work) { asio::post(runtime_.executor(), std::move(work)); }};
  std::shared_ptr<LocalSaveStates> states_ = std::make_shared<LocalSaveStates>();
  // Set by a call of a watch command (see the destructor).
  bool watched_ = false;
  std::shared_ptr<blocks::PagePermit> permit_ = std::make_shared<blocks::PagePermit>();
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> scripts_;
  std::vector<std::string> used_;
};

inline const std::string page_args = R"("generation":3,"seq":7,"pageSha256":")" + std::string(64, 'a') + R"(","installId":"inst1")";
// The same fields of a page of installation `install` at the block list's
// sequence `seq`.
inline std::string page_args_of(const std::string& install, int seq) {
  return R"("generation":3,"seq":)" + std::to_string(seq) + R"(,"pageSha256":")" + std::string(64, 'a') +
         R"(","installId":")" + install + R"(")";
}

}  // namespace ridod::program
