// The forms of the front end's two questions about an install in the
// install ledger ("has_install_backup", "install_drift"), as the front
// end's tests fake them: written here by the commands' bodies over a real
// ledger into tests/wire (see support/wire/recorded_forms.hpp).
#include <gtest/gtest.h>

#include <future>

#include "commands/ledger/ledger_store.hpp"
#include "commands/ledger_commands/ledger_commands.hpp"
#include "core/async/runtime.hpp"
#include "ledger_fixture.hpp"
#include "support/wire/recorded_forms.hpp"

namespace ridod::ledger::test {
namespace {

using namespace std::chrono_literals;
using testing::wire::RecordedForms;

// Calls the bodies of the two queries directly, with no front end between, and compares what they
// give back with the checked-in forms. answer_of turns a body's resolver callback into a plain
// return value, for an answer and a rejection alike. The test asks both questions before anything
// is installed, then installs two files, saves the ledger and alters one of them, so the second
// round has a backup to report and a drift to count. The save has to come first, since the payload
// carries only the game key and install path.
class LedgerWireForms : public GameFolder {
protected:
  // The answer (or rejection) of the command's body with the payload.
  json::Value answer_of(std::string_view name, json::Object payload) {
    const auto body = name == "install_drift" ? &ledger_commands::answer_install_drift
                                              : &ledger_commands::answer_has_install_backup;
    std::promise<json::Value> promise;
    auto answered = promise.get_future();
    // The resolver's success flag is dropped, so a rejection's value comes back like an answer;
    // the test tells them apart by passing it to .answer or .error.
    body(shell::CommandCall{std::string(name), json::Value(std::move(payload)), shell::CallerInfo{"main", "ridod://localhost"},
                            shell::Resolver([&](bool, json::Value v) { promise.set_value(std::move(v)); })},
         runtime_);
    // The bounded wait makes a body that never resolves a test failure; get() alone would block
    // forever.
    if (answered.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return json::Value();
    }
    return answered.get();
  }
  json::Object install_args() const { return json::Object{{"gameKey", "lostark"}, {"installPath", root()}}; }
  std::filesystem::path ledger_path() const { return home_ / "roaming" / "com.ridod.tidewell" / "install_ledger.json"; }

  // Declared before runtime_, so the variable is set before the runtime starts and put back only
  // after it is destroyed. The value must agree with ledger_path().
  testing::ScopedEnv config_{"XDG_CONFIG_HOME", (home_ / "roaming").c_str()};
  async::Runtime runtime_{async::Runtime::Options{2, 2}};
};

TEST_F(LedgerWireForms, TheQueriesAnswerABooleanAndACount) {
  const auto none_kept = answer_of("has_install_backup", install_args());
  const auto none_drifted = answer_of("install_drift", install_args());
  install("a.dat", "ours a");
  install("b.dat", "ours b");
  ASSERT_TRUE(save_install_ledger(ledger_path(), ledger_));
  testing::write_bytes(file("b.dat"), "changed by the user");
  const json::Object without_path{{"gameKey", "lostark"}};
  EXPECT_TRUE(RecordedForms::command("has_install_backup")
                  .answer("kept", answer_of("has_install_backup", install_args()))
                  .answer("nothingKept", none_kept)
                  .error("missingPath", answer_of("has_install_backup", without_path))
                  .matches_checked_in());
  EXPECT_TRUE(RecordedForms::command("install_drift")
                  .answer("drifted", answer_of("install_drift", install_args()))
                  .answer("none", none_drifted)
                  .error("missingPath", answer_of("install_drift", without_path))
                  .matches_checked_in());
}

}  // namespace
}  // namespace ridod::ledger::test
