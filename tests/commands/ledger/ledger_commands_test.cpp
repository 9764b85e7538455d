// The bodies of "install_drift" and "has_install_backup", called as the
// dispatcher calls them, on a ledger in a temporary roaming folder.
#include <gtest/gtest.h>

#include <future>
#include <map>

#include "commands/ledger/ledger_store.hpp"
#include "commands/ledger_commands/ledger_commands.hpp"
#include "core/async/runtime.hpp"
#include "core/json/json.hpp"
#include "ledger_fixture.hpp"

namespace ridod::ledger::test {
namespace {

using namespace std::chrono_literals;
using testing::read_bytes;
using testing::ScopedEnv;
using testing::write_bytes;

// Runs the command bodies on a worker runtime against a ledger under home_. The base class is
// built first, so home_ exists when config_ takes its path. runtime_ is declared last and so
// destroyed first, while the environment override and the folders are still there.
class LedgerCommands : public GameFolder {
protected:
  // Calls the body of the command `name` with the payload and waits for
  // its answer.
  std::pair<bool, json::Value> call(std::string name, json::Value payload) {
    static const std::map<std::string, void (*)(shell::CommandCall, async::Runtime&)> bodies = {
        {"install_drift", ledger_commands::answer_install_drift},
        {"has_install_backup", ledger_commands::answer_has_install_backup},
    };
    const auto body = bodies.find(name);
    if (body == bodies.end()) {
      ADD_FAILURE() << "no body for " << name;
      return {false, json::Value()};
    }
    std::promise<std::pair<bool, json::Value>> promise;
    auto answered = promise.get_future();
    // The answer may come from another thread, so it travels through a promise. The promise takes
    // one value only; a second set_value would throw.
    shell::Resolver resolver([&](bool ok, json::Value v) { promise.set_value({ok, std::move(v)}); });
    body->second(shell::CommandCall{std::move(name), std::move(payload), shell::CallerInfo{"main", "ridod://localhost"},
                                    std::move(resolver)},
                 runtime_);
    // The wait has a limit so that a body that never answers fails the test and does not hang the
    // whole run.
    if (answered.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return {false, json::Value()};
    }
    return answered.get();
  }
  json::Value args(std::string game, std::string path) {
    return json::Object{{"gameKey", std::move(game)}, {"installPath", std::move(path)}};
  }
  std::filesystem::path ledger_path() const { return home_ / "roaming" / "com.ridod.tidewell" / "install_ledger.json"; }

  // The commands take no ledger path; they find the folder through this variable. "roaming" is not
  // created here, which lets the first test see the lookup create it.
  ScopedEnv config_{"XDG_CONFIG_HOME", (home_ / "roaming").c_str()};
  async::Runtime runtime_{async::Runtime::Options{2, 2}};
};

TEST_F(LedgerCommands, AFreshMachineAnswersZeroAndFalseAndMakesOnlyTheFolder) {
  EXPECT_EQ(call("install_drift", args("lostark", root())), std::make_pair(true, json::Value(0)));
  EXPECT_EQ(call("has_install_backup", args("lostark", root())), std::make_pair(true, json::Value(false)));
  EXPECT_TRUE(std::filesystem::is_directory(ledger_path().parent_path()));
  EXPECT_FALSE(std::filesystem::exists(ledger_path()));
}

TEST_F(LedgerCommands, AnswersFromTheLedgerOnDisk) {
  // install() records into the ledger_ object in memory only. The commands read the disk, so
  // nothing is visible to them before the save below.
  install("a.dat", "ours a");
  install("b.dat", "ours b");
  ASSERT_TRUE(save_install_ledger(ledger_path(), ledger_));
  // Changed after the digest was recorded and saved: b.dat no longer matches its record while
  // a.dat does, so the drift is 1.
  write_bytes(file("b.dat"), "changed by the user");
  // The recorded root has no trailing slash; the spelling with one must still find the same
  // entries.
  EXPECT_EQ(call("install_drift", args("lostark", root() + "/")), std::make_pair(true, json::Value(1)));
  // True even though neither file existed before install() wrote it, so there was no original to
  // copy.
  EXPECT_EQ(call("has_install_backup", args("lostark", root())), std::make_pair(true, json::Value(true)));
  // The game key is compared with its case, unlike the trailing slash of the root, which is
  // forgiven.
  EXPECT_EQ(call("has_install_backup", args("LOSTARK", root())), std::make_pair(true, json::Value(false)));
}

TEST_F(LedgerCommands, ADamagedLedgerReadsEmptyAndStaysOnDisk) {
  // Valid JSON, but without the required "entries" list, so it counts as damaged. Both commands
  // then answer as if there were no ledger, and since they only ask, they must not move the file
  // away.
  write_bytes(ledger_path(), "{}");
  EXPECT_EQ(call("install_drift", args("lostark", root())), std::make_pair(true, json::Value(0)));
  EXPECT_EQ(call("has_install_backup", args("lostark", root())), std::make_pair(true, json::Value(false)));
  EXPECT_EQ(read_bytes(ledger_path()), "{}");
}

TEST_F(LedgerCommands, AMissingOrMistypedArgumentIsRefusedWithItsName) {
  auto missing = call("install_drift", json::Object{{"gameKey", "lostark"}});
  EXPECT_FALSE(missing.first);
  ASSERT_TRUE(missing.second.is_string());
  EXPECT_NE(missing.second.as_string().find("installPath"), std::string::npos);
  // The key is present but holds a number; the message must name this argument and not the valid
  // path beside it.
  auto mistyped = call("has_install_backup", json::Object{{"gameKey", 7}, {"installPath", "/g"}});
  EXPECT_FALSE(mistyped.first);
  ASSERT_TRUE(mistyped.second.is_string());
  EXPECT_NE(mistyped.second.as_string().find("gameKey"), std::string::npos);
}

TEST_F(LedgerCommands, AnUnreadableLedgerRejectsWithTheSystemText) {
  // Writing the file first also creates its parent folders, which create_directory below would not
  // do, as it makes one level only.
  write_bytes(ledger_path(), "{\"entries\":[]}");
  std::filesystem::remove(ledger_path());
  std::filesystem::create_directory(ledger_path());  // a folder where the file should be
  // A read failure is not treated like damage: an answer of 0 would claim that nothing had drifted
  // when the ledger was never read.
  auto answer = call("install_drift", args("lostark", root()));
  EXPECT_FALSE(answer.first);
  ASSERT_TRUE(answer.second.is_string());
  EXPECT_NE(answer.second.as_string().find("os error"), std::string::npos) << answer.second.as_string();
}

}  // namespace
}  // namespace ridod::ledger::test
