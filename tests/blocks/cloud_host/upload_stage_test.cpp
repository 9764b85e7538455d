// The stage report of a cloud-save upload against a fake cloud-save host.
#include <gtest/gtest.h>

#include <vector>

#include "blocks/cloud_saves/host/upload_stage.hpp"

namespace ridod::blocks::cloud_host::test {
namespace {

// Plays the host with plain fields a test can change between calls: who is signed in, which
// profile is current and whether the update is refused. The defaults agree with the context the
// fixture builds, so a report goes through unless a test changes something.
struct FakeHost : CloudUploadHost {
  std::optional<CloudAccountIdentity> account = CloudAccountIdentity{"user-1", "region-a"};
  std::string profile = "profile-1";
  std::optional<CloudUploadStop> refuse;
  struct Update {
    std::string upload;
    CloudUploadTask stage;
    bool changed;
  };
  std::vector<Update> updates;

  std::optional<CloudAccountIdentity> current_account_identity() override { return account; }
  bool is_current_profile(std::string_view, std::string_view p) override { return p == profile; }
  std::variant<CloudUploadTask, CloudUploadStop> update_upload_task(std::string_view upload,
                                                                    const CloudUploadTask& stage,
                                                                    bool changed) override {
    // Recorded before the refusal is looked at, so an empty list means that the host was not asked
    // at all, not that it said no.
    updates.push_back({std::string(upload), stage, changed});
    if (refuse) return *refuse;
    return stage;
  }
};

class CloudUploadStage : public ::testing::Test {
protected:
  CloudUploadStage() {
    // The context keeps a pointer to host_, so tests change or assign to that object in place.
    context_.host = &host_;
    context_.account = CloudAccountIdentity{"user-1", "region-a"};
    context_.install = "/games/pbz";
    context_.profile = "profile-1";
    context_.upload_id = "upload-7";
    context_.may_go_on = [this] { return !cancelled_; };
  }
  FakeHost host_;
  CloudUploadContext context_;
  bool cancelled_ = false;
};

TEST_F(CloudUploadStage, SavingRegistersAndEveryOtherPhaseTransfers) {
  // No stage is stored yet, so this first report counts as a change.
  EXPECT_TRUE(std::holds_alternative<CloudUploadContinue>(report_cloud_transfer_stage(context_, "saving", 10, 10)));
  EXPECT_TRUE(std::holds_alternative<CloudUploadContinue>(report_cloud_transfer_stage(context_, "uploading", 3, 10)));
  EXPECT_TRUE(std::holds_alternative<CloudUploadContinue>(report_cloud_transfer_stage(context_, "uploading", 6, 10)));
  ASSERT_EQ(host_.updates.size(), 3u);
  EXPECT_EQ(host_.updates[0].stage, (CloudUploadTask{"registering", 10, 10}));
  EXPECT_TRUE(host_.updates[0].changed);
  EXPECT_EQ(host_.updates[1].stage.stage, "transferring");
  EXPECT_TRUE(host_.updates[1].changed);
  // The byte count moved from 3 to 6, but the stage is still "transferring", and only a new stage
  // sets the flag.
  EXPECT_FALSE(host_.updates[2].changed) << "the stage of the stored record";
  EXPECT_EQ(host_.updates[2].upload, "upload-7");
  EXPECT_EQ(context_.stored_task, (CloudUploadTask{"transferring", 6, 10}));
}

TEST_F(CloudUploadStage, AnUploadNoLongerCurrentStopsBeforeAnythingIsStored) {
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"cancelled", [this] { cancelled_ = true; }},
      {"signed out", [this] { host_.account.reset(); }},
      {"another account", [this] { host_.account = CloudAccountIdentity{"user-2", "region-a"}; }},
      {"another profile", [this] { host_.profile = "profile-2"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHost fresh;
    // Assigning a fresh host undoes the change of the previous case while the context's pointer
    // stays valid. The reset has to come before c.change(), or it would wipe out the case's own
    // setting.
    host_ = fresh;
    cancelled_ = false;
    c.change();
    auto outcome = report_cloud_transfer_stage(context_, "uploading", 1, 2);
    ASSERT_TRUE(std::holds_alternative<CloudUploadStop>(outcome));
    // These stops carry the end marker, because the upload no longer belongs to the current
    // account, profile or run.
    EXPECT_TRUE(std::get<CloudUploadStop>(outcome).end_marker);
    EXPECT_TRUE(host_.updates.empty());
  }
}

TEST_F(CloudUploadStage, AHostThatCannotStoreTheUpdateStopsWithItsResult) {
  host_.refuse = CloudUploadStop{false, std::string(backup_storage_unavailable_code)};
  auto outcome = report_cloud_transfer_stage(context_, "saving", 0, 0);
  ASSERT_TRUE(std::holds_alternative<CloudUploadStop>(outcome));
  EXPECT_EQ(std::get<CloudUploadStop>(outcome).code, "BACKUP_STORAGE_UNAVAILABLE");
  // The stored record follows only updates the host accepted. If it were set here, the next
  // "saving" report would look unchanged although nothing had been stored.
  EXPECT_FALSE(context_.stored_task);
}

}  // namespace
}  // namespace ridod::blocks::cloud_host::test
