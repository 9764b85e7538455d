// The forms of the voice_manifest command's answers, as the front end's
// tests fake them: written here by the command itself against the maker
// services' voice manifest into tests/wire (see
// support/wire/recorded_forms.hpp).
#include <gtest/gtest.h>

#include "commands/signed_sources/signed_fixture.hpp"
#include "commands/voice_manifest/voice_manifest.hpp"
#include "support/maker_services/documents.hpp"
#include "support/wire/recorded_forms.hpp"

namespace ridod::voice_manifest {
namespace {

using namespace std::chrono_literals;
using namespace signed_sources;
using ridod::testing::wire::RecordedForms;
using signed_sources::testing_support::SignedFixture;

class VoiceManifestWireForms : public SignedFixture {
protected:
  std::filesystem::path roaming() const { return dir_ / "roaming"; }
  // The command's answer, or its rejection text.
  json::Value answer_of() {
    RetryPolicy policy;
    policy.pause = 10ms;
    auto view = run(voice_manifest_in(roaming(), policy));
    if (!view) return json::Value(std::move(view).error());
    return json::to_value(*view).value();
  }
  void serve(std::uint64_t seq, std::string_view id, std::string_view extra = "") {
    const auto doc = ridod::testing::make_voice_manifest_text(seq, id, extra, "default");
    serve_pair("/tidewell/packs/v2/voice.json", doc, first_.sign(doc, "t"));
  }
};

TEST_F(VoiceManifestWireForms, TheManifestAnswersThePackOrNoneAndWhereItCameFrom) {
  serve(3, "other-pack");
  const auto no_pack = answer_of();
  serve(4, "aion2-voice-zh", R"(,"minLanternhall":"9.0.0")");
  const auto needs_update = answer_of();
  serve(5, "aion2-voice-zh");
  const auto remote = answer_of();
  // The service gone: the accepted copy answers.
  server_.handle("/tidewell/packs/v2/voice.json", body_handler("", 500));
  const auto cached = answer_of();
  std::filesystem::remove_all(roaming() / "signed-content" / "voice" / "cache");
  const auto unavailable = answer_of();
  ASSERT_TRUE(unavailable.is_string());
  EXPECT_TRUE(RecordedForms::command("voice_manifest")
                  .answer("remote", remote)
                  .answer("needsUpdate", needs_update)
                  .answer("noPack", no_pack)
                  .answer("cached", cached)
                  .error("cacheMissing", unavailable)
                  .error("unavailable", json::Value(std::string(voice_unavailable_text)))
                  .matches_checked_in());
}

}  // namespace
}  // namespace ridod::voice_manifest
