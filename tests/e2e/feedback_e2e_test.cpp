// The feedback dialog in the real window: opened from the sidebar, filled
// and sent; the maker-services stand-in receives the feedback and its
// package. Feedback is offered only while the tools catalogue switches it
// on: the home holds a catalogue signed with the stand-in's key, which a
// program built for the local services trusts. Without a catalogue the
// sidebar offers no feedback.
#include <fstream>
#include <sstream>
#include <thread>

#include "program_run.hpp"
#include "core/zip/reader.hpp"
#include "support/maker_services/maker_services.hpp"
#include "support_signing/test_signing.hpp"

namespace ridod::e2e {
namespace {

using ridod::testing::maker::MakerServices;

// Whether this program trusts the key the stand-in signs with.
bool trusts_stand_in_key() {
  return !std::string_view(RIDOD_MAKER_KEY_FILE).empty() && !std::string_view(RIDOD_BUILT_SIGNED_SOURCE_KEY).empty();
}

// The stand-in signing with the key this program trusts, when it trusts one.
MakerServices::Options feedback_maker_options() {
  MakerServices::Options options;
  // The page's refresh of the catalogue at start finds it switched on too.
  options.tools_catalogue = true;
  if (!trusts_stand_in_key()) return options;
  std::ifstream in(RIDOD_MAKER_KEY_FILE, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  ridod::testing::TestSigningKey key;
  if (ridod::testing::TestSigningKey::from_secret_text(text.str(), key)) options.maker_key = std::move(key);
  return options;
}

class FeedbackRun : public ProgramRun {
protected:
  MakerServices maker_{feedback_maker_options()};
  ridod::testing::TempDir trust_dir_;

  void SetUp() override {
    if (!trusts_stand_in_key()) {
      GTEST_SKIP() << "the program does not trust the stand-in's key (RIDOD_SIGNED_SOURCE_KEY_FIRST and "
                      "RIDOD_MAKER_KEY_FILE, as scripts/test configures them): no catalogue can switch feedback on";
    }
    ProgramRun::SetUp();
  }

  // A catalogue an older version left behind, switching feedback on.
  void prepare_home() override {
    ASSERT_EQ(maker_.maker_key().public_key_base64(), RIDOD_BUILT_SIGNED_SOURCE_KEY);
    const std::string& catalogue = maker_.tools_catalogue_text();
    const auto folder = local() / "tools" / "_manifest";
    ridod::testing::write_bytes(folder / "tools.json", catalogue);
    ridod::testing::write_bytes(folder / "tools.json.minisig", maker_.maker_key().sign(catalogue, "e2e tools catalogue"));
  }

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

class FeedbackClosedRun : public ProgramRun {
protected:
  bool page_true(const std::string& script) {
    auto answer = session_->run(script);
    return answer && *answer == json::Value(true);
  }
};

TEST_F(FeedbackClosedRun, WithoutACatalogueTheSidebarOffersNoFeedback) {
  // The sidebar is there, its flags are read and say feedback is off.
  ASSERT_TRUE(wait_until([&] { return page_true("return document.querySelector('.nav-item') !== null;"); }, 30s));
  auto flags = session_->run_async("const done = arguments[arguments.length - 1];"
                                   "window.__RIDOD_IPC__.invoke('feature_flags')"
                                   ".then(v => done(['ok', v]), e => done(['err', e]));");
  EXPECT_EQ(json::to_text(flags.value_or(json::Value("no answer"))),
            R"(["ok",{"accountLink":false,"errorReports":false,"feedback":false}])");
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(page_true("return document.querySelector('[data-action=feedback-open]') === null;"));
}

TEST_F(FeedbackRun, TheDialogSendsAFeedbackWithItsPackage) {
  ASSERT_TRUE(wait_until([&] { return page_true("return document.querySelector('[data-action=feedback-open]') !== null;"); },
                         30s))
      << "the sidebar offers no feedback";
  ASSERT_TRUE(page_true("document.querySelector('[data-action=feedback-open]').click(); return true;"));
  ASSERT_TRUE(wait_until([&] { return page_true("return document.querySelector('.feedback-dialog select') !== null;"); }, 10s));
  // The dialog takes the tools the page holds when it opens, so it is opened
  // again until the page has read the catalogue: VevidovORO's tool there is
  // a part of its own beside the program, and the part waits to be chosen.
  // React reads what the native setters set, once the matching event fires.
  std::optional<json::Value> parts;
  ASSERT_TRUE(wait_until(
      [&] {
        if (!page_true("document.querySelector('[data-action=feedback-open]').click();"
                       "const game = document.querySelector('select[name=feedback-game]');"
                       "Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(game, 'pbz');"
                       "game.dispatchEvent(new Event('change', {bubbles: true}));"
                       "return true;")) {
          return false;
        }
        parts = session_->run(
            "const part = document.querySelector('select[name=feedback-part]');"
            "return part.value + '|' + [...part.options].map(o => o.value + '=' + o.textContent).join(',');");
        return parts && *parts == json::Value("|=选择出问题的地方,lanternhall=Lanternhall,tool:harbor-helper=港口助手");
      },
      30s))
      << json::to_text(parts.value_or(json::Value("no answer")));
  ASSERT_TRUE(page_true(
      "const part = document.querySelector('select[name=feedback-part]');"
      "Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(part, 'lanternhall');"
      "part.dispatchEvent(new Event('change', {bubbles: true}));"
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
