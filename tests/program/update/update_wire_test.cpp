// The forms of the program's update commands and of their progress event
// as the front end's tests fake them: the update composed with the maker's
// key against the stand-in's feed over HTTPS, its answers and events
// written into tests/wire (see support/wire/recorded_forms.hpp).
#include <gtest/gtest.h>

#include <optional>
#include <map>
#include <string>

#include "core/http/network_settings.hpp"
#include "core/json/json.hpp"
#include "keyed_program.hpp"
#include "program/support/program_fixture.hpp"
#include "program/update/app_update_service.hpp"
#include "program/update/compose.hpp"
#include "shell/core/app_context.hpp"
#include "support/maker_services/maker_services.hpp"
#include "support/wire/recorded_forms.hpp"

namespace ridod::program {
namespace {

using ridod::testing::maker::MakerServices;
using ridod::testing::wire::RecordedForms;

class UpdateWireForms : public ::testing::Test {
protected:
  std::optional<KeyedProgram> keyed;
  testing::ProgramFixture fx;
};

TEST_F(UpdateWireForms, TheUpdateCommandsAndTheirProgressAnswerAsTheServiceDoes) {
  open_update(fx.context());
  const auto unconfigured = reserved(fx.context(), "shell:update_check", "{}");
  ASSERT_FALSE(unconfigured.ok);

  MakerServices::Options options;
  options.update_release = newer_release(std::string("#!/bin/sh\necho new build\n") + std::string(200000, 'x'));
  MakerServices services(std::move(options));
  http::ScopedNetworkOverrides overrides(services.overrides());
  keyed.emplace(fx, services.maker_key().public_key_base64());
  ProgramContext& ctx = keyed->context;
  open_update(ctx, copy_at(fx.home() / "ridod_tidewell", app_update::InstallPlace::user_owned));

  const auto offer = reserved(ctx, "shell:update_check", "{}");
  ASSERT_TRUE(offer.ok && offer.value.is_object()) << json::to_canonical_text(offer.value);
  const std::string rid_args = R"({"rid": )" + std::to_string(offer.value.as_object().find("rid")->as_unsigned()) + "}";
  const auto not_downloaded = reserved(ctx, "shell:update_install", rid_args);
  ASSERT_FALSE(not_downloaded.ok);
  const auto downloaded = reserved(ctx, "shell:update_download", rid_args);
  ASSERT_TRUE(downloaded.ok) << json::to_canonical_text(downloaded.value);
  // A copy in a system location: the downloaded build is never installed
  // over it, and the answer says where updates come from instead.
  ASSERT_TRUE(ctx.states().update);
  const auto rid = static_cast<std::uint32_t>(offer.value.as_object().find("rid")->as_unsigned());
  const auto system_copy = ctx.states().update->install(rid, fx.home() / "ridod_tidewell",
                                                        app_update::InstallPlace::system);
  ASSERT_FALSE(system_copy.has_value());
  const auto closed = reserved(ctx, "shell:update_close", rid_args);
  ASSERT_TRUE(closed.ok);
  const auto gone = reserved(ctx, "shell:update_download", rid_args);
  ASSERT_FALSE(gone.ok);

  // The same release offered to a copy in a system location: its offer says
  // so, and its download is refused before anything is fetched.
  const std::size_t events_before = fx.shell().events().size();
  open_update(ctx, copy_at(fx.home() / "ridod_tidewell", app_update::InstallPlace::system));
  const auto system_offer = reserved(ctx, "shell:update_check", "{}");
  ASSERT_TRUE(system_offer.ok && system_offer.value.is_object()) << json::to_canonical_text(system_offer.value);
  const std::string system_rid =
      R"({"rid": )" + std::to_string(system_offer.value.as_object().find("rid")->as_unsigned()) + "}";
  const auto system_download = reserved(ctx, "shell:update_download", system_rid);
  ASSERT_FALSE(system_download.ok);
  ASSERT_EQ(fx.shell().events().size(), events_before);

  // One payload of each kind the download sent to the main view. How the
  // bytes arrive in chunks is the network's: the progress recorded is the
  // last one, its chunk the whole package's, so that the record holds still.
  std::map<std::string, json::Value> sent;
  std::uint64_t received = 0;
  const std::string prefix = "main:ridod://update-download ";
  for (const auto& event : fx.shell().events()) {
    if (event.rfind(prefix, 0) != 0) continue;
    auto payload = json::from_text<json::Value>(event.substr(prefix.size()));
    ASSERT_TRUE(payload) << event;
    const std::string kind = payload->as_object().find("event")->as_string();
    if (kind == "Progress") {
      auto& data = payload->as_object().find("data")->as_object();
      received += data.find("chunkLength")->as_unsigned();
      data.insert_or_assign("chunkLength", json::Value(received));
    }
    sent.insert_or_assign(kind, std::move(*payload));
  }
  RecordedForms progress = RecordedForms::event("ridod://update-download");
  for (auto& [kind, payload] : sent) progress.payload(kind, std::move(payload));
  EXPECT_TRUE(progress.matches_checked_in());

  // The feed's own document goes to the page as it stands; its signature
  // is the run's own key's, so the record keeps the feed's other members.
  json::Value offered = offer.value;
  offered.as_object().find("rawJson")->as_object().erase("platforms");
  json::Value offered_to_system_copy = system_offer.value;
  offered_to_system_copy.as_object().find("rawJson")->as_object().erase("platforms");

  EXPECT_TRUE(RecordedForms::command("shell:update_check")
                  .answer("offered", offered)
                  .answer("offeredToSystemCopy", offered_to_system_copy)
                  .answer("upToDate", json::Value())
                  .error("notConfigured", unconfigured.value)
                  .open("rawJson")
                  .matches_checked_in());
  EXPECT_TRUE(RecordedForms::command("shell:update_download")
                  .answer("downloaded", downloaded.value)
                  .error("unknownOffer", gone.value)
                  .error("systemCopy", system_download.value)
                  .matches_checked_in());
  EXPECT_TRUE(RecordedForms::command("shell:update_install")
                  .answer("installed", json::Value())
                  .error("notDownloaded", not_downloaded.value)
                  .error("systemCopy", json::Value(system_copy.error()))
                  .error("unknownOffer", json::Value(std::string(program::update_handle_unknown_text)))
                  .matches_checked_in());
  EXPECT_TRUE(RecordedForms::command("shell:update_close").answer("closed", closed.value).matches_checked_in());
}

}  // namespace
}  // namespace ridod::program
