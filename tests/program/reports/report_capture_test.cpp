// The report capture command as the program registers it: a capture
// belongs to the collection window open when the page filed it, not to the
// one open when a thread of the blocking pool gets to it. The pool is held
// full while the command's body runs and the player switches reporting off
// and on, so the capture's writing waits through the switch.
//
// Reporting is process-wide once started, so this runs in a process of its
// own.
#include <gtest/gtest.h>

#include <asio/post.hpp>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "commands/reports/reports_state.hpp"
#include "core/json/json.hpp"
#include "program/reports/compose.hpp"
#include "program/support/program_fixture.hpp"
#include "program/tools/compose.hpp"
#include "support/own_process_case.hpp"
#include "support/temp_dir.hpp"

namespace ridod::program {
namespace {

using namespace std::chrono_literals;

// Work that holds its thread until opened, and tells when it holds it.
class Gate {
public:
  void hold_on(const asio::any_io_executor& executor) {
    auto held = std::make_shared<std::promise<void>>();
    held_.push_back(held->get_future());
    asio::post(executor, [held, opened = opened_] {
      held->set_value();
      opened.wait();
    });
  }
  void wait_until_held() {
    for (auto& h : held_) ASSERT_EQ(h.wait_for(60s), std::future_status::ready);
  }
  void open() { open_.set_value(); }

private:
  std::promise<void> open_;
  std::shared_future<void> opened_ = open_.get_future().share();
  std::vector<std::future<void>> held_;
};

// The queue's reports holding `piece`, as they are now.
std::vector<std::string> queued_texts_holding(const testing::ProgramFixture& fx, const std::string& piece) {
  std::vector<std::string> out;
  const auto folder = fx.roaming_folder() / "reports" / "queue";
  if (!std::filesystem::exists(folder)) return out;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::string text = ridod::testing::read_bytes(entry.path());
    if (text.find(piece) != std::string::npos) out.push_back(std::move(text));
  }
  return out;
}

std::string capture_args(const std::string& message) {
  return R"({"report":{"kind":"jsError","message":")" + message + R"(","where":"home"}})";
}

TEST(ReportCaptureCommand, ACaptureFiledBeforeASwitchStaysOutOfTheWindowAfterIt) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::fresh_process);
  testing::ProgramFixture fx;
  shell::ProgramExitParts parts;
  open_reports(fx.context());
  open_tools(fx.context(), parts);
  fill_report_exit_parts(fx.context(), parts);
  ASSERT_TRUE(register_reports_feature(fx.context()));
  ASSERT_TRUE(register_tools_feature(fx.context()));
  ASSERT_TRUE(compose_reports(fx.context()));
  reports_feature_switch(fx.context())(true);
  auto* state = reports::installed_reports_state();
  ASSERT_NE(state, nullptr);

  // Every pool thread held, and both io threads: the command's body runs
  // when one io thread is let go, and the work queued after it on that
  // thread tells that it ran.
  auto& runtime = fx.runtime();
  Gate pool;
  for (std::size_t i = 0; i < runtime.blocking_thread_count(); ++i) pool.hold_on(runtime.blocking_executor());
  pool.wait_until_held();
  Gate first_io;
  Gate second_io;
  first_io.hold_on(runtime.executor());
  second_io.hold_on(runtime.executor());
  first_io.wait_until_held();
  second_io.wait_until_held();
  auto filed = fx.start_call("report_capture", capture_args("filed before the switch"));
  std::promise<void> body_ran;
  asio::post(runtime.executor(), [&body_ran] { body_ran.set_value(); });
  first_io.open();
  ASSERT_EQ(body_ran.get_future().wait_for(60s), std::future_status::ready);

  ASSERT_TRUE(reports::reports_settings_set(state, false));
  ASSERT_TRUE(reports::reports_settings_set(state, true));
  second_io.open();
  pool.open();
  ASSERT_EQ(filed.wait_for(60s), std::future_status::ready);
  const auto answer = filed.get();
  EXPECT_TRUE(answer.ok) << json::to_canonical_text(answer.value);

  // The capture is written (or not) before it is answered.
  EXPECT_TRUE(queued_texts_holding(fx, "filed before the switch").empty());

  // One filed after the switch is queued.
  const auto after = fx.call("report_capture", capture_args("filed after the switch"));
  EXPECT_TRUE(after.ok) << json::to_canonical_text(after.value);
  EXPECT_EQ(queued_texts_holding(fx, "filed after the switch").size(), 1u);
}

}  // namespace
}  // namespace ridod::program
