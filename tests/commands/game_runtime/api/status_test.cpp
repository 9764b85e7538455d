// The answer of the runtime status from what lies on disk, row by row: the
// install ledger and the placement marker decide between "placed" and
// {waiting, preparing}, an unreadable ledger or marker and a record leaving
// the root give "failed", the player's own mod files never count, consent
// holds up only a waiting root, and a published repairing, adapting,
// blocked or failed state stays until another is published.
#include <gtest/gtest.h>

#include <functional>

#include "commands/game_runtime/api/ensure.hpp"
#include "runtime_scene.hpp"

namespace ridod::runtime_api::test {
namespace {

constexpr const char* placed = R"({"state":"placed","detail":{}})";
constexpr const char* preparing = R"({"state":"waiting","detail":{"reason":"preparing"}})";

void place(RuntimeScene& s) {
  auto status = ensure_runtime_and_report(s.services_, "lostark", s.root(), "page");
  ASSERT_TRUE(status) << status.error();
  ASSERT_EQ(status->state, RuntimeState::placed) << status->display();
}

TEST(RuntimeStatusAnswer, FromTheLedgerAndTheMarkerRowByRow) {
  struct Row {
    const char* name;
    std::function<void(RuntimeScene&)> arrange;
    // The whole answer, or the start of it where the message carries an
    // operating-system or parser text.
    std::string answer;
    bool whole = true;
  };
  const std::vector<Row> rows = {
      {"nothing placed", [](RuntimeScene&) {}, preparing},
      {"placed", place, placed},
      {"a runtime library changed", [](RuntimeScene& s) {
         place(s);
         write_bytes(s.file("ue4ss/UE4SS.dll"), "changed by hand");
       }, preparing},
      {"a runtime library deleted", [](RuntimeScene& s) {
         place(s);
         stdfs::remove(s.file("dwmapi.dll"));
       }, preparing},
      {"the player changed the tool mod's script", [](RuntimeScene& s) {
         place(s);
         write_bytes(s.file("ue4ss/Mods/TrellanMap/Scripts/main.lua"), "print('mine')");
       }, placed},
      {"the marker deleted", [](RuntimeScene& s) {
         place(s);
         stdfs::remove(s.file("ue4ss/ridod-runtime.json"));
       }, preparing},
      {"the marker not JSON", [](RuntimeScene& s) {
         place(s);
         write_bytes(s.file("ue4ss/ridod-runtime.json"), "{not json");
       }, R"({"state":"failed","detail":{"reason":"other",)", false},
      {"the ledger not JSON", [](RuntimeScene& s) {
         place(s);
         write_bytes(s.ledger_path(), "{not json");
       }, R"({"state":"failed","detail":{"reason":"other","message":")", false},
      {"a ledger record outside the root", [](RuntimeScene& s) {
         place(s);
         auto ledger = s.ledger();
         ASSERT_FALSE(ledger.entries.empty());
         ledger.entries.front().path = s.home_.path() / "elsewhere.dll";
         ASSERT_TRUE(ledger::save_install_ledger(s.ledger_path(), ledger));
       }, R"({"state":"failed","detail":{"reason":"other","message":")", false},
      {"placed, no consent", [](RuntimeScene& s) {
         place(s);
         s.consent_ = false;
       }, placed},
      {"not placed, no consent", [](RuntimeScene& s) { s.consent_ = false; },
       R"({"state":"waiting","detail":{"reason":"consent"}})"},
      {"changed, no consent", [](RuntimeScene& s) {
         place(s);
         s.consent_ = false;
         stdfs::remove(s.file("dwmapi.dll"));
       }, R"({"state":"waiting","detail":{"reason":"consent"}})"},
      {"a profile without allow-list", [](RuntimeScene& s) { s.profile_.gate.reset(); },
       R"({"state":"adapting","detail":{"reason":"buildUnknown"}})"},
      {"a failed state published stays over a placed runtime", [](RuntimeScene& s) {
         place(s);
         emit_game_runtime_state(s.services_, "lostark", s.root(), classify_failure_text("拒绝访问。 (os error 5)"));
       }, R"x({"state":"failed","detail":{"reason":"accessDenied","osCode":5,"message":"拒绝访问。 (os error 5)"}})x"},
      {"a blocked state published stays", [](RuntimeScene& s) {
         emit_game_runtime_state(s.services_, "lostark", s.root(),
                                 runtime_status_of(RuntimeState::blocked, RuntimeBlockReason::foreign_dwmapi));
       }, R"({"state":"blocked","detail":{"reason":"foreignDwmapi"}})"},
      {"a repairing state published stays", [](RuntimeScene& s) {
         emit_game_runtime_state(s.services_, "lostark", s.root(), runtime_status_of(RuntimeState::repairing));
       }, R"({"state":"repairing","detail":{}})"},
      {"a placed state published is read again from disk", [](RuntimeScene& s) {
         place(s);
         emit_game_runtime_state(s.services_, "lostark", s.root(), runtime_status_of(RuntimeState::placed));
         write_bytes(s.file("ue4ss/UE4SS.dll"), "changed by hand");
       }, preparing},
  };
  for (const auto& row : rows) {
    RuntimeScene scene;
    row.arrange(scene);
    if (::testing::Test::HasFatalFailure()) return;
    const auto answer = answer_runtime_status(scene.services_, "lostark", scene.root());
    ASSERT_TRUE(answer) << row.name << ": " << answer.error();
    const std::string text = status_text(*answer);
    if (row.whole) {
      EXPECT_EQ(text, row.answer) << row.name;
    } else {
      EXPECT_TRUE(text.starts_with(row.answer)) << row.name << ": " << text;
    }
    // The answer is read, never published.
    scene.forget_seen();
    (void)answer_runtime_status(scene.services_, "lostark", scene.root());
    EXPECT_TRUE(scene.events_named(runtime_state_event).empty()) << row.name;
  }
}

// After a community-mod commit the root's state is read from its files
// again, whatever was published before, and sent once when it changed.
TEST(RuntimeStatusAnswer, AModCommitPublishesTheStateItsFilesGive) {
  RuntimeScene scene;
  place(scene);
  emit_game_runtime_state(scene.services_, "lostark", scene.root(), classify_failure_text("拒绝访问。 (os error 5)"));
  scene.forget_seen();
  auto published = publish_runtime_state_after_mods_commit(scene.services_, "lostark", scene.root());
  ASSERT_TRUE(published) << published.error();
  EXPECT_EQ(status_text(*published), placed);
  EXPECT_EQ(scene.events_named(runtime_state_event).size(), 1u);
  EXPECT_EQ(status_text(answer_runtime_status(scene.services_, "lostark", scene.root()).value()), placed);

  // Nothing changed since: nothing is sent. The commit took the runtime
  // out: it is sent as waiting to be prepared.
  scene.forget_seen();
  ASSERT_TRUE(publish_runtime_state_after_mods_commit(scene.services_, "lostark", scene.root()));
  EXPECT_TRUE(scene.events_named(runtime_state_event).empty());
  stdfs::remove(scene.file("dwmapi.dll"));
  published = publish_runtime_state_after_mods_commit(scene.services_, "lostark", scene.root());
  ASSERT_TRUE(published) << published.error();
  EXPECT_EQ(status_text(*published), preparing);
  EXPECT_EQ(scene.events_named(runtime_state_event).size(), 1u);
}

// The command's answers for a game without a profile and through the
// argument reader are the dispatcher tests'; here the profile lookup.
TEST(RuntimeStatusAnswer, NoProfileForTheGameIsRefusedWithItsText) {
  RuntimeScene scene;
  scene.profile_.game = "poe1";
  const auto answer = answer_runtime_status(scene.services_, "lostark", scene.root());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "缺少可用的运行库档案");
}

}  // namespace
}  // namespace ridod::runtime_api::test

namespace ridod::runtime_api::test {
namespace {

// A facts file as the tools' facts command leaves it: one current install
// in `dir`, and keys the records do not know.
std::string facts_text(const std::string& game, const std::string& dir, const std::string& game_mod = "") {
  return "{\n" + game_mod + R"(  "contract": 1,
  "writtenAt": "2026-03-01T08:00:00Z",
  "game": ")" + game + R"(",
  "unknownTop": true,
  "installs": [
    {
      "installId": "a1",
      "current": true,
      "region": {"value": "EA", "source": "page", "verifiedAt": "2026-03-01T08:00:00Z", "state": "ok"},
      "gameDir": {"value": )" + json::to_text(json::Value(dir)) + R"(, "source": "steam", "verifiedAt": null, "state": "ok"},
      "channel": {"value": null, "source": null, "verifiedAt": null, "state": "unknown"},
      "clientBuild": {"value": "123", "source": "steam", "verifiedAt": "2026-03-01T08:00:00Z", "state": "ok", "x": 1},
      "localization": null
    }
  ]
})";
}

class Facts : public RuntimeScene, public ::testing::Test {
protected:
  Facts() {
    services_.now_text = [this] { return now_; };
  }
  stdfs::path facts_path() const { return local_ / "tools" / "trellan-map" / "facts.json"; }
  // The file's game mod, keys in name order.
  std::string game_mod_of(const std::string& text) {
    auto value = json::from_text<json::Value>(text);
    if (!value) return "unreadable";
    const json::Value* mod = value->as_object().find("gameMod");
    return mod ? json::to_text(*mod) : "none";
  }
  std::string written_at_of(const std::string& text) {
    auto value = json::from_text<json::Value>(text);
    return value ? value->as_object().find("writtenAt")->as_string() : "unreadable";
  }
  std::string now_ = "2026-03-02T09:00:00Z";
};

TEST_F(Facts, TheGameModFactFollowsEveryPublishedState) {
  write_bytes(facts_path(), facts_text("lostark", root()));
  ASSERT_EQ(ensure_runtime_and_report(services_, "lostark", root(), "page")->state, RuntimeState::placed);
  const std::string placed = read_bytes(facts_path());
  EXPECT_EQ(game_mod_of(placed), R"({"state":"active"})");
  EXPECT_EQ(written_at_of(placed), now_);
  // Written whole, indented, keys in the file's order; what the records do
  // not know is gone, a null localization left out, null facts kept.
  EXPECT_EQ(placed, R"({
  "gameMod": {
    "state": "active"
  },
  "contract": 1,
  "writtenAt": "2026-03-02T09:00:00Z",
  "game": "lostark",
  "installs": [
    {
      "installId": "a1",
      "current": true,
      "region": {
        "value": "EA",
        "source": "page",
        "verifiedAt": "2026-03-01T08:00:00Z",
        "state": "ok"
      },
      "gameDir": {
        "value": )" + json::to_text(json::Value(root())) + R"(,
        "source": "steam",
        "verifiedAt": null,
        "state": "ok"
      },
      "channel": {
        "value": null,
        "source": null,
        "verifiedAt": null,
        "state": "unknown"
      },
      "clientBuild": {
        "value": "123",
        "source": "steam",
        "verifiedAt": "2026-03-01T08:00:00Z",
        "state": "ok"
      }
    }
  ]
})");

  // The same state again writes nothing: the time stays.
  now_ = "2026-03-02T10:00:00Z";
  emit_game_runtime_state(services_, "lostark", root(), runtime_status_of(RuntimeState::placed));
  EXPECT_EQ(read_bytes(facts_path()), placed);

  // A reason comes and goes.
  emit_game_runtime_state(services_, "lostark", root(),
                          runtime_status_of(RuntimeState::waiting, RuntimeBlockReason::game_running));
  EXPECT_EQ(game_mod_of(read_bytes(facts_path())), R"({"reason":"gameRunning","state":"pending"})");
  EXPECT_EQ(written_at_of(read_bytes(facts_path())), now_);
  emit_game_runtime_state(services_, "lostark", root(), runtime_status_of(RuntimeState::failed));
  EXPECT_EQ(game_mod_of(read_bytes(facts_path())), R"({"state":"pending"})");
  emit_game_runtime_state(services_, "lostark", root(),
                          runtime_status_of(RuntimeState::blocked, RuntimeBlockReason::foreign_runtime));
  EXPECT_EQ(game_mod_of(read_bytes(facts_path())), R"({"reason":"foreignRuntime","state":"blocked"})");

  // A build the tool's mod does not list: unsupported, whatever the state.
  tool_.install.game_mod->builds = {"77"};
  emit_game_runtime_state(services_, "lostark", root(), runtime_status_of(RuntimeState::placed));
  EXPECT_EQ(game_mod_of(read_bytes(facts_path())), R"({"reason":"buildNotListed","state":"unsupportedBuild"})");
  // No profile for the game.
  profile_.game = "poe1";
  emit_game_runtime_state(services_, "lostark", root(), runtime_status_of(RuntimeState::repairing));
  EXPECT_EQ(game_mod_of(read_bytes(facts_path())), R"({"reason":"buildUnknown","state":"unsupportedBuild"})");
  EXPECT_TRUE(logs_.empty());
}

TEST_F(Facts, FilesThatAreNotTheRootsAreLeftByteForByte) {
  struct Row {
    const char* name;
    std::string text;
  };
  std::string windows_form = root();
  for (auto& c : windows_form) {
    if (c == '/') c = '\\';
  }
  const std::vector<Row> untouched = {
      {"another game", facts_text("poe1", root())},
      {"another folder", facts_text("lostark", root() + "-other")},
      {"no current install", [&] {
         auto text = facts_text("lostark", root());
         text.replace(text.find(R"("current": true)"), 15, R"("current": false)");
         return text;
       }()},
      {"no folder value", [&] {
         auto text = facts_text("lostark", root());
         const auto at = text.find(R"("gameDir": {"value": )") + 21;
         text.replace(at, text.find(',', at) - at, "null");
         return text;
       }()},
  };
  for (const auto& row : untouched) {
    write_bytes(facts_path(), row.text);
    emit_game_runtime_state(services_, "lostark", root(), runtime_status_of(RuntimeState::placed));
    EXPECT_EQ(read_bytes(facts_path()), row.text) << row.name;
    clear_runtime_state_cache();
  }
  EXPECT_TRUE(logs_.empty());

  // The same folder written the other way round counts as the root.
  write_bytes(facts_path(), facts_text("lostark", windows_form + "\\"));
  emit_game_runtime_state(services_, "lostark", root(), runtime_status_of(RuntimeState::placed));
  EXPECT_EQ(game_mod_of(read_bytes(facts_path())), R"({"state":"active"})");

  // Unreadable files are logged and left; a missing one is not made.
  const std::vector<Row> unreadable = {
      {"contract as a fraction", [&] {
         auto text = facts_text("lostark", root());
         text.replace(text.find(R"("contract": 1)"), 13, R"("contract": 1.0)");
         return text;
       }()},
      {"negative contract", [&] {
         auto text = facts_text("lostark", root());
         text.replace(text.find(R"("contract": 1)"), 13, R"("contract": -1)");
         return text;
       }()},
      {"no installs", [&] {
         auto text = facts_text("lostark", root());
         return text.substr(0, text.find(R"(  "installs")")) + "  \"x\": 0\n}";
       }()},
      {"not JSON", "{"},
      {"a reason the runtime does not name", facts_text("lostark", root(),
                                                         "  \"gameMod\": {\"state\": \"pending\", \"reason\": \"GameRunning\"},\n")},
      {"a state of no game mod", facts_text("lostark", root(), "  \"gameMod\": {\"state\": \"running\"},\n")},
  };
  for (const auto& row : unreadable) {
    forget_seen();
    write_bytes(facts_path(), row.text);
    emit_game_runtime_state(services_, "lostark", root(), runtime_status_of(RuntimeState::failed));
    EXPECT_EQ(read_bytes(facts_path()), row.text) << row.name;
    ASSERT_EQ(logs_.size(), 1u) << row.name;
    EXPECT_TRUE(logs_[0].starts_with(facts_refresh_failed_prefix)) << logs_[0];
    clear_runtime_state_cache();
  }
  stdfs::remove(facts_path());
  forget_seen();
  emit_game_runtime_state(services_, "lostark", root(), runtime_status_of(RuntimeState::placed));
  EXPECT_FALSE(stdfs::exists(facts_path()));
  EXPECT_TRUE(logs_.empty());

  // A tool without a game mod, or of another game, is never touched.
  write_bytes(facts_path(), facts_text("lostark", root()));
  tool_.install.game_mod.reset();
  emit_game_runtime_state(services_, "lostark", root(), runtime_status_of(RuntimeState::repairing));
  EXPECT_EQ(read_bytes(facts_path()), facts_text("lostark", root()));
}

}  // namespace
}  // namespace ridod::runtime_api::test
