// The feedback dialog in the real window: opened from the sidebar, filled
// and sent; the maker-services stand-in receives the feedback and its
// package.
#include <fstream>

#include "program_run.hpp"
#include "core/zip/reader.hpp"
#include "support/maker_services/maker_services.hpp"

namespace ridod::e2e {
namespace {

using ridod::testing::maker::MakerServices;

class FeedbackRun : public ProgramRun {
protected:
  MakerServices maker_;
  ridod::testing::TempDir trust_dir_;

  std::map<std::string, std::string> program_environment() override {
    const auto ca = trust_dir_.path() / "ca.pem";
    std::ofstream(ca, std::ios::binary) << maker_.ca_pem();
    return {{"RIDOD_TEST_EXTRA_CA_FILE", ca.string()}, {"RIDOD_TEST_CONNECT_TO", maker_.connect_to()}};
  }

  // Runs a script in the page and tells whether it answered true.
  bool page_true(const std::string& script) {
    auto answer = session_->run(script);
    return answer && *answer == json::Value(true);
  }
};

TEST_F(FeedbackRun, TheDialogSendsAFeedbackWithItsPackage) {
  ASSERT_TRUE(wait_until([&] { return page_true("return document.querySelector('[data-action=feedback-open]') !== null;"); },
                         30s))
      << "the sidebar offers no feedback";
  ASSERT_TRUE(page_true("document.querySelector('[data-action=feedback-open]').click(); return true;"));
  ASSERT_TRUE(wait_until([&] { return page_true("return document.querySelector('.feedback-dialog select') !== null;"); }, 10s));
  // React reads what the native setters set, once the matching event fires.
  ASSERT_TRUE(page_true(
      "const game = document.querySelector('select[name=feedback-game]');"
      "Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(game, 'pbz');"
      "game.dispatchEvent(new Event('change', {bubbles: true}));"
      "return true;"));
  ASSERT_TRUE(wait_until(
      [&] { return page_true("return document.querySelector('select[name=feedback-part]').value === 'lanternhall';"); }, 5s));
  ASSERT_TRUE(page_true(
      "const area = document.querySelector('textarea[name=feedback-description]');"
      "Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(area, '启动后黑屏');"
      "area.dispatchEvent(new Event('input', {bubbles: true}));"
      "return true;"));
  ASSERT_TRUE(page_true("document.querySelector('[data-action=feedback-send]').click(); return true;"));
  std::optional<json::Value> state;
  EXPECT_TRUE(wait_until(
      [&] {
        state = session_->run(
            "const r = document.querySelector('.feedback-dialog__result');"
            "return r ? r.getAttribute('data-result') + ' ' + r.textContent : "
            "(document.querySelector('.feedback-dialog__status') || {}).textContent || 'none';");
        return state && state->is_string() && state->as_string().starts_with("sent");
      },
      60s))
      << json::to_text(state.value_or(json::Value("no answer")));
  EXPECT_NE(state.value_or(json::Value("")).as_string().find("fb-1"), std::string::npos);

  const auto received = maker_.received_feedback();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_NE(received[0].body.find("启动后黑屏"), std::string::npos);
  ASSERT_TRUE(received[0].package);
  const std::string& package = *received[0].package;
  auto archive = zip::ZipArchive::open_bytes(std::as_bytes(std::span<const char>(package.data(), package.size())));
  ASSERT_TRUE(archive);
  EXPECT_TRUE(archive->find("manifest.json"));
  EXPECT_TRUE(archive->find("lanternhall/environment.json"));
  EXPECT_TRUE(archive->find("lanternhall/logs/recent.log"));
}

}  // namespace
}  // namespace ridod::e2e
