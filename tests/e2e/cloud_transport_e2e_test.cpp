// The cloud-save transport's ties to the running program, end to end: the
// program, built with the stand-in's key, hands over a sign-in as account
// 7 and then 8 (the cloud account generation's files follow each one), the
// automatic-upload setting becomes readable only once the mounted GTA6
// page holds a permit whose release grants cloud save backups, the settings
// dialog then shows its row and the row's switch writes the settings file,
// the front end's "back online" report is answered, and once the block
// list behind the permit expires the open dialog's row goes away and the
// setting is no longer offered.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "stand_in_run.hpp"

namespace ridod::e2e {
namespace {

using namespace std::chrono_literals;

class CloudTransportRun : public StandInRun {
protected:
  // The block list, and so the GTA6 permit, expires this long after the
  // stand-in starts: long enough for the steps before it on a loaded
  // machine, short enough to be waited for.
  static constexpr auto permit_lifetime = std::chrono::seconds(90);
  std::vector<std::string> stand_in_arguments() override {
    return {"--cloud-save-grant", "--block-list-seconds", std::to_string(permit_lifetime.count())};
  }

  // The front end's hand-over of a sign-in, repeated until it holds (the
  // front end publishes its own signed-out state once while it starts).
  void sign_in_as(int account, const std::string& instance) {
    ASSERT_TRUE(hand_over_sign_in(account, "local-services-account", instance));
  }

  std::filesystem::path cloud() const { return local() / "cloud-saves"; }
  // The generation record's account and revocation, and the revocation file's id.
  json::Value record() const {
    auto parsed = json::from_text<json::Value>(read_file_text(cloud() / "account-generation.json"));
    return parsed ? *parsed : json::Value();
  }
  std::uint64_t record_account() const {
    const json::Value r = record();
    const json::Value* id = r.is_object() ? r.as_object().find("id") : nullptr;
    return id && id->kind() == json::Kind::unsigned_int ? id->as_unsigned() : 0;
  }
  std::string revocation_file_id() const {
    auto parsed = json::from_text<json::Value>(read_file_text(cloud() / "account-revocation.json"));
    return parsed && parsed->is_string() ? parsed->as_string() : std::string();
  }
};

TEST_F(CloudTransportRun, SignInsAdvanceTheAccountGenerationAndTheSettingFollowsTheGrant) {
  ASSERT_TRUE(wait_until(
      [&] {
        auto state = session_->run("return document.readyState + ' ' + typeof window.__RIDOD_IPC__;");
        return state && *state == json::Value("complete object");
      },
      30s));

  // Before any page grants cloud saves the setting is not offered.
  sign_in_as(7, "e2e-7");
  EXPECT_TRUE(ok_value(invoke("cloud_save_settings_get")).is_null());

  ASSERT_TRUE(wait_until([&] { return record().is_object(); }, 20s)) << program_log();
  const json::Value first = record();
  EXPECT_EQ(record_account(), 7u);
  const std::string first_revocation = revocation_file_id();
  EXPECT_EQ(first_revocation.size(), 32u);
  EXPECT_EQ(string_member(first, "revocation"), first_revocation);
  EXPECT_EQ(string_member(first, "generation").size(), 32u);

  // Another account in the same run: a new generation under a new
  // revocation id, nothing of account 7's kept.
  sign_in_as(8, "e2e-8");
  ASSERT_TRUE(wait_until([&] { return record_account() == 8; }, 20s))
      << read_file_text(cloud() / "account-generation.json");
  const json::Value second = record();
  EXPECT_NE(string_member(second, "generation"), string_member(first, "generation"));
  EXPECT_NE(revocation_file_id(), first_revocation);
  EXPECT_EQ(string_member(second, "revocation"), revocation_file_id());
  EXPECT_FALSE(std::filesystem::exists(local() / "cloud-recovery-revoked.json"));

  // The GTA6 page mounted under a release that grants cloud save backups:
  // the setting is offered, its change is written, and the report that
  // the network is back is answered.
  const json::Value allowed = offer_and_mount_page("gta6", 9);
  ASSERT_EQ(string_member(allowed, "kind"), "allowed");
  json::Value setting;
  ASSERT_TRUE(wait_until(
      [&] {
        setting = ok_value(invoke("cloud_save_settings_get"));
        return setting.is_object();
      },
      20s))
      << json::to_text(setting);
  EXPECT_EQ(json::to_text(setting), R"({"automaticCloudBackup":true})") << "a missing file means on";

  // The settings dialog shows the row; its switch writes the file.
  const auto probe = [&](const std::string& script) {
    auto answer = session_->run(script);
    return answer && answer->is_string() ? answer->as_string() : json::to_text(answer.value_or(json::Value()));
  };
  EXPECT_EQ(probe("const b = [...document.querySelectorAll('nav.sidebar button')].find(e => e.textContent.includes('设置'));"
                  "if (!b) return 'missing'; b.click(); return 'clicked';"),
            "clicked");
  std::string row;
  EXPECT_TRUE(wait_until(
      [&] {
        row = probe("const d = document.querySelector('.settings-dialog'); if (!d) return 'no dialog';"
                    "const s = d.querySelector('[aria-label=\"自动上传云存档\"]'); if (!s) return 'no row';"
                    "return s.disabled ? 'disabled' : 'yes';");
        return row == "yes";
      },
      20s))
      << row;
  EXPECT_EQ(probe("document.querySelector('.settings-dialog [aria-label=\"自动上传云存档\"]').click(); return 'clicked';"),
            "clicked");
  EXPECT_TRUE(wait_until(
      [&] { return read_file_text(local() / "cloud-save-settings.json") == R"({"automaticCloudBackup":false})"; }, 20s))
      << read_file_text(local() / "cloud-save-settings.json");
  EXPECT_EQ(json::to_text(ok_value(invoke("cloud_save_settings_get"))), R"({"automaticCloudBackup":false})");
  EXPECT_TRUE(ok_value(invoke("cloud_save_network_recovered")).is_null());

  // The permit expires with its block list: the row of the dialog that is
  // still open goes away without a new read, and the setting is no longer
  // offered (the file written above stays as it was).
  const auto row_state = [&] {
    return probe("const d = document.querySelector('.settings-dialog'); if (!d) return 'no dialog';"
                 "return d.querySelector('[aria-label=\"自动上传云存档\"]') ? 'row' : 'no row';");
  };
  EXPECT_EQ(row_state(), "row");
  EXPECT_TRUE(wait_until([&] { return (row = row_state()) == "no row"; }, permit_lifetime + 30s))
      << row << "\n" << program_log();
  EXPECT_TRUE(ok_value(invoke("cloud_save_settings_get")).is_null());
  EXPECT_EQ(read_file_text(local() / "cloud-save-settings.json"), R"({"automaticCloudBackup":false})");
}

}  // namespace
}  // namespace ridod::e2e
