// The forms of the feedback commands and of their progress event, as the
// front end's tests fake them: each taken from a real send, list and
// preview over a temporary home against the maker-services stand-in, and
// written into tests/wire (see support/wire/recorded_forms.hpp).
#include <gtest/gtest.h>

#include "commands/feedback/send.hpp"
#include "core/http/network_settings.hpp"
#include "support/maker_services/maker_services.hpp"
#include "support/temp_dir.hpp"
#include "support/wire/recorded_forms.hpp"

namespace ridod::feedback {
namespace {

namespace stdfs = std::filesystem;
using ridod::testing::TempDir;
using ridod::testing::maker::Endpoint;
using ridod::testing::maker::Fault;
using ridod::testing::maker::MakerServices;
using ridod::testing::wire::RecordedForms;

class FeedbackWireForms : public ::testing::Test {
protected:
  TempDir dir_;
  // Upload targets outlive the hours the sends' clock moves forward.
  MakerServices maker_{[] {
    MakerServices::Options options;
    // The test's four sends move now_ forward by 4 × 3600 s, far less than these 720 hours.
    options.feedback_upload_lifetime = std::chrono::hours(24 * 30);
    return options;
  }()};
  http::ScopedNetworkOverrides overrides_{maker_.overrides()};
  std::shared_ptr<sessions::Sessions> sessions_ = std::make_shared<sessions::Sessions>();
  // A fixed clock, so that the records' times stay what they are; each send
  // an hour apart, so that none meets the hourly limit.
  std::int64_t now_ = 1'767'225'600;  // 2026-01-01T00:00:00Z
  bool open_ = true;
  // Filled in the order the stages are reported, over all sends. The test reads entries 0 and 1,
  // so a send added before the first one would change what they hold.
  std::vector<json::Value> progress_;

  // The lambdas hold this, so the result must not outlive the fixture. Both data folders lie under
  // dir_.
  FeedbackServices services() {
    FeedbackServices s;
    s.roaming = [this]() -> Result<stdfs::path, std::string> { return dir_.path() / "roaming"; };
    s.local = [this]() -> Result<stdfs::path, std::string> { return dir_.path() / "local"; };
    s.feedback_flag = [this]() -> Result<bool, std::string> { return open_; };
    s.tool_entries = [] { return std::vector<ToolEntry>{}; };
    // The init capture copies the shared_ptr, and inside the lambda its name hides the
    // FeedbackServices being filled. Each call thus hands out the same Sessions object.
    s.sessions = [s = sessions_] { return s; };
    s.api_base = built_api_base();
    s.facts.commit = std::string(40, 'c');
    s.now = [this] { return now_; };
    s.progress = [this](std::string_view id, std::string_view stage) {
      progress_.push_back(feedback_progress_value(id, stage));
    };
    s.error_line = [](std::string_view) {};
    return s;
  }

  static FeedbackContext context() {
    FeedbackContext c;
    c.game = "poe2";
    c.region = "cn";
    c.language = "zh-CN";
    return c;
  }

  // Folds both outcomes into one value: an object for an accepted send, the error as a string for
  // a refused one. Callers tell them apart with is_object and is_string. The clock moves before
  // the send, so refused sends use up an hour too.
  json::Value send(std::string description) {
    now_ += 3600;
    FeedbackForm form;
    form.category = FeedbackCategory::localization;
    form.description = std::move(description);
    form.context = context();
    auto result = feedback_send(services(), std::move(form));
    if (!result) return json::Value(result.error());
    return feedback_send_result_value(*result);
  }

  // A feedback's local id ends in random digits: the record holds each id
  // the sends made with those digits fixed, the same in every answer.
  static json::Value steady(const json::Value& value, const std::vector<std::string>& ids) {
    // Working on the text rather than the tree replaces an id wherever it stands, however deep.
    std::string text = json::to_canonical_text(value);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const auto dash = ids[i].rfind('-');
      const char digit = "0123456789abcdef"[i % 16];
      // Keeps all up to the last dash and repeats one digit over the rest, so the length stays the
      // same. With i = 1, an id ending in "-1a2b" ends in "-1111". The digit comes from the
      // position in ids, which keeps ids apart even when they share a prefix.
      const std::string fixed = ids[i].substr(0, dash + 1) + std::string(ids[i].size() - dash - 1, digit);
      // The search goes on behind the replaced text. Starting again at the same place would never
      // end for an id that already has the fixed digits.
      for (auto at = text.find(ids[i]); at != std::string::npos; at = text.find(ids[i], at + fixed.size())) {
        text.replace(at, ids[i].size(), fixed);
      }
    }
    auto parsed = json::from_text<json::Value>(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? std::move(*parsed) : json::Value();
  }
  // Call it only on an answer known to be an object with a string localId; the test asserts
  // is_object on both answers first.
  static std::string local_id_of(const json::Value& answer) {
    return answer.as_object().find("localId")->as_string();
  }
};

// The order of the steps matters: the empty list is taken before the first send, the server fault
// covers only the second, and the closed flag stays set until the closed preview has been taken.
TEST_F(FeedbackWireForms, SendListPrepareAndProgress) {
  auto empty = feedback_list(services());
  ASSERT_TRUE(empty) << empty.error();
  const auto sent = send("游戏启动后黑屏");
  ASSERT_TRUE(sent.is_object()) << json::to_canonical_text(sent);
  ASSERT_TRUE(maker_.set_fault(Endpoint::feedback, Fault::server_error));
  const auto queued = send("汉化补丁没有生效");
  ASSERT_TRUE(queued.is_object()) << json::to_canonical_text(queued);
  // Cleared here so that the refusals below cannot come from the server fault.
  maker_.clear_faults();
  const auto undescribed = send("");
  ASSERT_TRUE(undescribed.is_string());
  open_ = false;
  const auto closed = send("还能发吗");
  ASSERT_TRUE(closed.is_string());
  // Positions choose the digits: the sent id ends in 0s, the queued one in 1s. Every steady call
  // gets this same vector, so the ids agree between the answers, the events and the list.
  const std::vector<std::string> ids{local_id_of(sent), local_id_of(queued)};
  // The hourly limit text comes from its constant, because sends an hour apart do not reach the
  // limit.
  EXPECT_TRUE(RecordedForms::command("feedback_send")
                  .answer("sent", steady(sent, ids))
                  .answer("queued", steady(queued, ids))
                  .error("descriptionInvalid", undescribed)
                  .error("closed", closed)
                  .error("hourlyLimit", json::Value(std::string(hourly_limit_text)))
                  .matches_checked_in());
  ASSERT_GE(progress_.size(), 2u);
  EXPECT_TRUE(RecordedForms::event("feedback-progress")
                  .payload("collecting", steady(progress_[0], ids))
                  .payload("uploading", steady(progress_[1], ids))
                  .matches_checked_in());

  auto list = feedback_list(services());
  ASSERT_TRUE(list) << list.error();
  // Only the sent and the queued feedback are listed; the two refused sends leave no record. The
  // flag is still closed here, which does not stop the listing.
  ASSERT_EQ(list->as_array().size(), 2u);
  EXPECT_TRUE(RecordedForms::command("feedback_list")
                  .answer("sentAndQueued", steady(*list, ids))
                  .answer("empty", *empty)
                  .error("dataDirFailed", json::Value(std::string(data_dir_failed_text)))
                  .matches_checked_in());

  auto closed_preview = feedback_prepare(services(), context());
  ASSERT_FALSE(closed_preview);
  open_ = true;
  auto preview = feedback_prepare(services(), context());
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_TRUE(RecordedForms::command("feedback_prepare")
                  .answer("preview", *preview)
                  .error("closed", json::Value(closed_preview.error()))
                  .matches_checked_in());
}

}  // namespace
}  // namespace ridod::feedback
