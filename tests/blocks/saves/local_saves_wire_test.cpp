// The forms of the local saves host's answers to the page's calls that the
// front end's relay reads, as its tests fake them: written here by the
// host on real folders into tests/wire (see support/wire/recorded_forms.hpp).
// The relay takes the read's abandoned restores, owner choices, owner scope
// and reason for the main window and hands the rest to the page; every
// refusal is {code, message}.
#include <gtest/gtest.h>

#include "core/async/runtime.hpp"
#include "core/async/spawn.hpp"
#include "local_saves_pbz_fixture.hpp"
#include "saves/snapshot/snapshot_listing.hpp"
#include "support/wire/recorded_forms.hpp"

namespace ridod::blocks::saves_local {
namespace {

using ridod::testing::wire::RecordedForms;

// A read's owner choices with what differs each run (the token hashes the
// temporary game folder, the time is the player's files') set to one fixed
// value of the same form, so that the record stays.
json::Value steadied(json::Value read) {
  json::Object object;
  for (const auto& [key, member] : read.as_object()) {
    if (key != "ownerChoices") {
      object.insert_or_assign(key, member);
      continue;
    }
    json::Array choices;
    for (const auto& choice : member.as_array()) {
      json::Object fixed;
      for (const auto& [field, value] : choice.as_object()) {
        if (field == "choice" && value.is_string()) {
          fixed.insert_or_assign(field, json::Value(std::string(value.as_string().size(), 'd')));
        } else if (field == "playedAt" && value.is_number()) {
          fixed.insert_or_assign(field, json::Value(std::int64_t{1'798'675'200}));
        } else {
          fixed.insert_or_assign(field, value);
        }
      }
      choices.push_back(json::Value(std::move(fixed)));
    }
    object.insert_or_assign(key, json::Value(std::move(choices)));
  }
  return json::Value(std::move(object));
}

json::Value refusal(Result<json::Value, TaskError> answer) {
  EXPECT_FALSE(answer);
  return local_save_error_value(answer ? TaskError::failed : answer.error());
}

TEST(LocalSavesWireForms, TheReadsTheRelayTakesApartAndTheRefusals) {
  PbzHost host;
  const auto nobody = host.ok("save.read");
  // Player 5 has played and Steam knows its name; player 6 has no save
  // file of its own yet and no name.
  ridod::testing::write_bytes(host.player(5) / "a.sav", "five");
  ridod::testing::write_bytes(host.player(6) / "notes", "six");
  ridod::testing::write_bytes(host.steam / "config" / "loginusers.vdf",
                              "\"users\"\n{\n\t\"" + saves::steam_id64_from_account_id(5) +
                                  "\"\n\t{\n\t\t\"PersonaName\"\t\t\"阿青\"\n\t}\n}\n");
  const auto choosing = steadied(host.ok("save.read"));
  const auto listed_choosing = steadied(host.ok("save.list"));
  const auto unavailable = refusal(host.call("save.snapshot", R"("requestId":"r1")"));
  const auto not_permitted = refusal(host.call("save.profiles", ""));
  host.picked.reset();
  const auto cancelled = refusal(host.call("save.pickplayer", ""));
  const auto picked = host.ok("save.pickplayer", R"("choice":")" + saves::hash_pbz_install_id(6, host.game) + "\"");
  auto owned = host.ok("save.read");
  // The owner scope hashes the temporary game folder too.
  ASSERT_TRUE(owned.as_object().find("ownerScope") != nullptr);
  const auto scope_size = owned.as_object().find("ownerScope")->as_string().size();
  owned.as_object().insert_or_assign("ownerScope", json::Value(std::string(scope_size, 'f')));
  // A restore a stopped program left, as the read lists it.
  auto abandoned = saves::write_abandoned_restore_list(
      {saves::AbandonedRestore{std::string(32, 'p'), std::filesystem::path("/home/player/.local/saves/VevidovORO")}});
  ASSERT_TRUE(abandoned) << abandoned.error();
  auto with_abandoned = owned;
  with_abandoned.as_object().insert_or_assign("abandonedRestores", *abandoned);
  auto invalid = handle_local_save_call(
      host.service, SavePageCall{CallerView{"main", std::string(app_origin)}, 1, std::string(64, 'a'), "inst1"},
      json::Value(json::Object{{"name", json::Value("save.nothing")}}));
  EXPECT_TRUE(RecordedForms::command("block_preview_save")
                  .answer("notCreated", nobody)
                  .answer("unknownOwner", choosing)
                  .answer("listUnknownOwner", listed_choosing)
                  .answer("owned", owned)
                  .answer("abandonedRestore", with_abandoned)
                  .answer("playerPicked", picked)
                  .error("unavailable", unavailable)
                  .error("notPermitted", not_permitted)
                  .error("cancelled", cancelled)
                  .error("invalidParams", refusal(std::move(invalid)))
                  .matches_checked_in());

  // The page's watch of the owner's saves answers its subscription id,
  // fresh each time: recorded in its form.
  async::Runtime runtime{async::Runtime::Options{1, 1}};
  const SavePageCall page{CallerView{"main", std::string(app_origin)}, 1, std::string(64, 'a'), "inst1"};
  const auto watching =
      async::block_on(runtime, start_save_watch(runtime, host.service, page, [](const json::Value&) { return true; }));
  ASSERT_TRUE(watching && *watching);
  const std::string id = **watching;
  ASSERT_TRUE(unwatch_save_subscription(*host.service, id));
  auto without_install = page;
  without_install.install_id.clear();
  const auto refused =
      async::block_on(runtime, start_save_watch(runtime, host.service, without_install,
                                                [](const json::Value&) { return true; }));
  ASSERT_TRUE(refused && !*refused);
  EXPECT_TRUE(RecordedForms::command("block_preview_save_watch")
                  .answer("watching", json::Value(std::string(id.size(), 'e')))
                  .error("invalidParams", local_save_error_value((*refused).error()))
                  .matches_checked_in());
  runtime.shutdown();
}

}  // namespace
}  // namespace ridod::blocks::saves_local
