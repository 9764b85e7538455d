// The mods commands' bodies called as the dispatcher calls them, without
// the program: arguments read first, then the request's ids and the game
// root checked before anything runs, the count read from a real state file
// in a temporary data folder, and a dismissal with no record to dismiss.
#include "commands/community_mods/operation/mods_commands.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "commands/community_mods/operation/mod_operations.hpp"
#include "commands/community_mods/state_file.hpp"
#include "core/async/runtime.hpp"
#include "core/json/json.hpp"
#include "support/temp_dir.hpp"
#include "support/wire/recorded_forms.hpp"

namespace ridod::mod_operations {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

struct Answer {
  bool ok = false;
  json::Value value;
};

class ModsCommandBodies : public ::testing::Test {
protected:
  ModsCommandBodies() {
    stdfs::create_directories(root_);
    stdfs::create_directories(data_);
    auto services = std::make_shared<ModServices>();
    services->data_folder = [this]() -> Result<stdfs::path, std::string> { return data_; };
    state_ = make_mods_command_state(std::move(services), runtime_);
  }

  // `args` with "$ROOT" standing for the game folder.
  Answer call(ModsCommandBody body, std::string name, std::string args) {
    for (auto at = args.find("$ROOT"); at != std::string::npos; at = args.find("$ROOT")) {
      args.replace(at, 5, root_.string());
    }
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    shell::Resolver resolver(
        [promise](bool ok, json::Value value) { promise->set_value(Answer{ok, std::move(value)}); });
    auto payload = json::from_text<json::Value>(args);
    if (!payload) {
      ADD_FAILURE() << args;
      return {};
    }
    body(*state_, shell::CommandCall{std::move(name), std::move(*payload),
                                     shell::CallerInfo{"main", "ridod://localhost"}, resolver});
    if (future.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return {};
    }
    return future.get();
  }

  static std::string message_of(const json::Value& rejection) {
    if (!rejection.is_object()) return "";
    const auto* message = rejection.as_object().find("message");
    return message != nullptr && message->is_string() ? message->as_string() : "";
  }

  ridod::testing::TempDir dir_;
  stdfs::path data_ = dir_.path() / "data";
  stdfs::path root_ = dir_.path() / "games" / "VevidovORO";
  async::Runtime runtime_{async::Runtime::Options{2, 4}};
  std::shared_ptr<const ModsCommandState> state_;
};

TEST_F(ModsCommandBodies, ArgumentsIdsAndTheGameRootAreCheckedBeforeAnythingRuns) {
  struct Case {
    ModsCommandBody body;
    std::string_view name;
    std::string_view args;
    // Either the key whose argument fails the call, or the message of the
    // operation's rejection.
    std::string_view bad_key;
    std::string_view message;
  };
  const Case cases[] = {
      {&answer_mods_install, "mods_install", R"({"game":"pbz","modIds":["lantern-lights"],"replace":[]})", "root", ""},
      {&answer_mods_install, "mods_install", R"({"game":"pbz","root":"$ROOT","modIds":["lantern-lights"]})", "replace",
       ""},
      {&answer_mods_update, "mods_update", R"({"game":"pbz","root":"$ROOT","modId":7})", "modId", ""},
      {&answer_mods_update, "mods_update", R"({"game":"pbz","root":"$ROOT","modId":"lantern-lights","replace":3})",
       "replace", ""},
      {&answer_mods_set_enabled, "mods_set_enabled", R"({"game":"pbz","root":"$ROOT","modId":"lantern-lights"})",
       "enabled", ""},
      {&answer_mods_remove, "mods_remove", R"({"game":"pbz","root":"$ROOT","modId":"lantern-lights","cascade":"yes"})",
       "cascade", ""},
      {&answer_mods_dismiss_failure, "mods_dismiss_failure", R"({"game":"pbz","root":"$ROOT"})", "opId", ""},
      {&answer_mods_status, "mods_status", R"({"root":"$ROOT"})", "game", ""},
      {&answer_mods_install, "mods_install", R"({"game":"pbz","root":"$ROOT","modIds":[],"replace":[]})", "",
       mod_ids_invalid_text},
      {&answer_mods_override_unverified, "mods_override_unverified",
       R"({"game":"pbz","root":"$ROOT","modId":"lantern-lights-mod"})", "", mod_ids_invalid_text},
      {&answer_mods_install, "mods_install",
       R"({"game":"PBZ","root":"$ROOT","modIds":["lantern-lights"],"replace":[]})", "", game_root_invalid_text},
      {&answer_mods_remove_all, "mods_remove_all", R"({"game":"pbz","root":"relative/folder"})", "",
       game_root_invalid_text},
      {&answer_mods_disable_all, "mods_disable_all", R"({"game":"pbz","root":"$ROOT/missing"})", "",
       game_root_missing_text},
      {&answer_mods_status, "mods_status", R"({"game":"pbz","root":"$ROOT/missing"})", "", game_root_missing_text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::string(c.args));
    const auto answer = call(c.body, std::string(c.name), std::string(c.args));
    EXPECT_FALSE(answer.ok);
    if (!c.bad_key.empty()) {
      ASSERT_TRUE(answer.value.is_string()) << json::to_canonical_text(answer.value);
      const std::string prefix =
          "invalid args `" + std::string(c.bad_key) + "` for command `" + std::string(c.name) + "`";
      EXPECT_EQ(answer.value.as_string().rfind(prefix, 0), 0U) << answer.value.as_string();
    } else {
      EXPECT_EQ(message_of(answer.value), c.message) << json::to_canonical_text(answer.value);
    }
  }
  // Nothing ran: no state was written.
  EXPECT_FALSE(stdfs::exists(community_mods::mods_state_path(data_)));
}

TEST_F(ModsCommandBodies, TheLegacyCountReadsTheStateFileAndIsNullWhenItCannotBeRead) {
  const auto none = call(&answer_mods_legacy_pbz_count, "mods_legacy_pbz_count", "{}");
  ASSERT_TRUE(none.ok);
  EXPECT_EQ(none.value, json::Value(std::uint64_t{0}));

  community_mods::State state;
  for (const auto& [game, id, action] :
       {std::tuple{"pbz", "lantern-lights", std::optional<community_mods::ModAction>{}},
        std::tuple{"pbz", "harbor-maps", std::optional<community_mods::ModAction>{community_mods::ModAction::install}},
        std::tuple{"other", "lantern-lights", std::optional<community_mods::ModAction>{}}}) {
    community_mods::Entry entry;
    entry.game = game;
    entry.install_id = "install-" + std::string(id);
    entry.mod_id = id;
    entry.installed_version = "1.0.0";
    entry.pending_action = action;
    state.entries.push_back(entry);
  }
  ASSERT_TRUE(community_mods::write_mods_state(state, data_));
  const auto counted = call(&answer_mods_legacy_pbz_count, "mods_legacy_pbz_count", "{}");
  ASSERT_TRUE(counted.ok);
  EXPECT_EQ(counted.value, json::Value(std::uint64_t{1}));

  ridod::testing::write_bytes(community_mods::mods_state_path(data_), "{not json");
  const auto unreadable = call(&answer_mods_legacy_pbz_count, "mods_legacy_pbz_count", "{}");
  ASSERT_TRUE(unreadable.ok);
  EXPECT_TRUE(unreadable.value.is_null()) << json::to_canonical_text(unreadable.value);
  // The front end's start-up reads these answers.
  EXPECT_TRUE(ridod::testing::wire::RecordedForms::command("mods_legacy_pbz_count")
                  .answer("none", none.value)
                  .answer("counted", counted.value)
                  .answer("unreadable", unreadable.value)
                  .matches_checked_in());
}

TEST_F(ModsCommandBodies, ADismissalWithNoRecordAnswersNothingDismissed) {
  const auto answer = call(&answer_mods_dismiss_failure, "mods_dismiss_failure",
                           R"({"game":"pbz","root":"$ROOT","opId":"mods-1-2-3"})");
  ASSERT_TRUE(answer.ok) << json::to_canonical_text(answer.value);
  ASSERT_TRUE(answer.value.is_string());
  auto reply = json::from_text<json::Value>(answer.value.as_string());
  ASSERT_TRUE(reply && reply->is_object()) << answer.value.as_string();
  const auto* dismissed = reply->as_object().find("dismissed");
  ASSERT_NE(dismissed, nullptr);
  EXPECT_EQ(*dismissed, json::Value(false));
}

// Every call has its operation id as soon as its arguments are read, not
// when its turn comes: a status read queued behind an operation that waits
// for the slot already has its id before the slot is free.
TEST_F(ModsCommandBodies, AQueuedCallHasItsIdBeforeItsTurnComes) {
  auto services = std::make_shared<ModServices>();
  services->data_folder = [this]() -> Result<stdfs::path, std::string> { return data_; };
  services->catalogue = [](std::string_view)
      -> Result<std::optional<std::pair<std::vector<ModEntry>, bool>>, std::string> {
    return std::nullopt;
  };
  services->running = [](std::string_view, const stdfs::path&) -> Result<void, RuntimeStatus> { return ok; };
  const auto state = make_mods_command_state(std::move(services), runtime_);
  const auto start = [&](ModsCommandBody body, std::string name) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    shell::Resolver resolver(
        [promise](bool ok, json::Value value) { promise->set_value(Answer{ok, std::move(value)}); });
    auto payload = json::from_text<json::Value>(R"({"game":"pbz","root":")" + root_.string() + "\"}");
    EXPECT_TRUE(payload);
    body(*state, shell::CommandCall{std::move(name), std::move(*payload),
                                    shell::CallerInfo{"main", "ridod://localhost"}, resolver});
    return future;
  };
  // The nanoseconds of an id "mods-<pid>-<ns>-<counter>".
  const auto made_at = [](const Answer& answer) -> std::int64_t {
    std::string id;
    if (answer.value.is_string()) {
      auto reply = json::from_text<json::Value>(answer.value.as_string());
      if (reply && reply->is_object() && reply->as_object().find("opId") != nullptr) {
        id = reply->as_object().find("opId")->as_string();
      }
    } else if (answer.value.is_object() && answer.value.as_object().find("opId") != nullptr) {
      id = answer.value.as_object().find("opId")->as_string();
    }
    const auto first = id.find('-', 5);
    const auto second = id.find('-', first + 1);
    if (first == std::string::npos || second == std::string::npos) return -1;
    return std::stoll(id.substr(first + 1, second - first - 1));
  };

  std::optional<ModOperationSlot::Guard> held = mod_operation_slot().wait();
  auto operation = start(&answer_mods_disable_all, "mods_disable_all");
  auto status = start(&answer_mods_status, "mods_status");
  std::this_thread::sleep_for(200ms);
  const auto freed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  held.reset();
  ASSERT_EQ(operation.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(status.wait_for(60s), std::future_status::ready);
  const auto op = operation.get();
  const auto read = status.get();
  ASSERT_TRUE(read.ok) << json::to_canonical_text(read.value);
  EXPECT_GT(made_at(op), 0) << json::to_canonical_text(op.value);
  EXPECT_LT(made_at(op), freed);
  EXPECT_GT(made_at(read), 0) << json::to_canonical_text(read.value);
  EXPECT_LT(made_at(read), freed);
}

}  // namespace
}  // namespace ridod::mod_operations
