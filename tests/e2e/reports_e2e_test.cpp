// An error thrown in the real program's page reaches the report queue
// through report_capture and leaves, sanitized, for the maker-services
// stand-in when the program ends. Reporting is offered only when the tools
// catalogue of the data folder switches it on: a program built to trust
// the stand-in's key finds one planted in its home; a home without one
// leaves reporting unavailable.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "consent_files.hpp"
#include "program_run.hpp"
#include "support_signing/test_signing.hpp"
#include "webdriver.hpp"

namespace ridod::e2e {
namespace {

std::string slurp_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ReportsRun : public ProgramRun {
protected:
  testing::TempDir services_dir_;
  pid_t services_ = -1;

  void SetUp() override {
    const auto state = services_dir_.path() / "state";
    services_ = start_process_logged({RIDOD_MAKER_SERVICES, "--key-file", (services_dir_.path() / "key").string(),
                                      "--state-dir", state.string()},
                                     {}, (services_dir_.path() / "services.err").string());
    ASSERT_GT(services_, 0);
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(state / "services.env"); }, 20s));
    std::istringstream lines(slurp_file(state / "services.env"));
    for (std::string line; std::getline(lines, line);) {
      const auto eq = line.find('=');
      if (eq != std::string::npos) ::setenv(line.substr(0, eq).c_str(), line.substr(eq + 1).c_str(), 1);
    }
    ProgramRun::SetUp();
  }

  void TearDown() override {
    ProgramRun::TearDown();
    ::unsetenv("RIDOD_TEST_EXTRA_CA_FILE");
    ::unsetenv("RIDOD_TEST_CONNECT_TO");
    stop_process(services_);
  }

  std::filesystem::path received() const { return services_dir_.path() / "state" / "received-reports.jsonl"; }

  // Whether this program trusts the key the test can sign with.
  static bool trusts_maker_key() {
    return !std::string_view(RIDOD_MAKER_KEY_FILE).empty() && !std::string_view(RIDOD_BUILT_SIGNED_SOURCE_KEY).empty();
  }

  bool page_ready() {
    return wait_until(
        [&] {
          auto state = session_->run("return document.readyState + ' ' + typeof window.__RIDOD_IPC__;");
          return state && *state == json::Value("complete object");
        },
        20s);
  }
};

// The same run with the copy of the tools catalogue an older version
// leaves in the data folder, signed with the maker's key, switching error
// reports on.
class ReportsRunWithCatalogue : public ReportsRun {
protected:
  void SetUp() override {
    if (!trusts_maker_key()) {
      GTEST_SKIP() << "the program does not trust the stand-in's key (RIDOD_SIGNED_SOURCE_KEY_FIRST and "
                      "RIDOD_MAKER_KEY_FILE, as scripts/test configures them): no catalogue can switch reporting on";
    }
    ReportsRun::SetUp();
  }

  void prepare_home() override {
    testing::TestSigningKey key;
    ASSERT_TRUE(testing::TestSigningKey::from_secret_text(slurp_file(RIDOD_MAKER_KEY_FILE), key));
    ASSERT_EQ(key.public_key_base64(), RIDOD_BUILT_SIGNED_SOURCE_KEY);
    const std::string catalogue = R"({"schema": 1, "seq": 1, "features": {"errorReports": true}, "tools": []})";
    const auto folder = local() / "tools" / "_manifest";
    testing::write_bytes(folder / "tools.json", catalogue);
    testing::write_bytes(folder / "tools.json.minisig", key.sign(catalogue, "e2e tools catalogue"));
    if (with_consent()) write_accepted_consent(local());
  }
  // Whether the player accepted the agreement (uploads wait for it).
  virtual bool with_consent() const { return true; }

  // Throws a page error and waits until it is queued.
  void queue_page_error(const std::string& text) {
    const auto queue = roaming() / "reports" / "queue";
    (void)session_->run("setTimeout(() => { throw new Error(" + json::to_text(json::Value(text)) + "); }, 0); return 1;");
    ASSERT_TRUE(wait_until(
        [&] { return std::filesystem::exists(queue) && !std::filesystem::is_empty(queue); }, 20s));
  }

  // Ends the program as the session does at a system shutdown; the exit
  // flush sends what waits.
  void end_program() {
    const std::string marker_text = testing::read_bytes(roaming() / "logs" / "running.json");
    const pid_t program = std::atoi(marker_text.substr(marker_text.find(':') + 1).c_str());
    ASSERT_GT(program, 0);
    ASSERT_EQ(::kill(program, SIGTERM), 0);
    ASSERT_TRUE(wait_until([&] { return !process_alive(program); }, 20s));
  }
};

// The same catalogue, but the player never accepted the agreement.
class ReportsRunWithoutConsent : public ReportsRunWithCatalogue {
protected:
  bool with_consent() const override { return false; }
};

TEST_F(ReportsRun, WithoutACatalogueReportingIsUnavailableAndNothingIsQueued) {
  ASSERT_TRUE(page_ready());
  EXPECT_EQ(invoke("reports_settings_get"),
            json::Value(json::Array{json::Value("ok"), json::from_text<json::Value>(
                                                           R"({"available":false,"enabled":true})")
                                                           .value()}));
  (void)session_->run("setTimeout(() => { throw new Error('planted e2e failure while unavailable'); }, 0); return 1;");
  // The capture answers before the report would be queued; give it time.
  std::this_thread::sleep_for(2s);
  const auto queue = roaming() / "reports" / "queue";
  EXPECT_TRUE(!std::filesystem::exists(queue) || std::filesystem::is_empty(queue));
  session_.reset();
}

TEST_F(ReportsRunWithCatalogue, APageErrorIsQueuedAndUploadedWithoutItsSecret) {
  ASSERT_TRUE(page_ready());
  // Reporting starts on: the catalogue offers it and no settings file in a
  // fresh home.
  EXPECT_EQ(invoke("reports_settings_get"),
            json::Value(json::Array{json::Value("ok"), json::from_text<json::Value>(
                                                           R"({"available":true,"enabled":true})")
                                                           .value()}));

  const auto queue = roaming() / "reports" / "queue";
  (void)session_->run(
      "setTimeout(() => { throw new Error('planted e2e failure at /home/e2e-private-user/x token=e2esecretvalue'); }, 0);"
      "return 1;");
  ASSERT_TRUE(wait_until(
      [&] { return std::filesystem::exists(queue) && !std::filesystem::is_empty(queue); }, 20s));
  std::string queued;
  for (const auto& entry : std::filesystem::directory_iterator(queue)) queued += slurp_file(entry.path());
  EXPECT_NE(queued.find("planted e2e failure"), std::string::npos) << queued;
  EXPECT_EQ(queued.find("e2e-private-user"), std::string::npos) << queued;
  EXPECT_EQ(queued.find("e2esecretvalue"), std::string::npos) << queued;

  // The exit flush sends what waits. It has two seconds, and a sanitized
  // program on a loaded machine may not finish its exchange in them; then
  // the report must still wait in the queue, and the next start's uploader
  // sends it once the retry pause (a minute at most) has passed.
  end_program();
  if (!std::filesystem::exists(received()) || !std::filesystem::is_empty(queue)) {
    ASSERT_TRUE(std::filesystem::exists(queue) && !std::filesystem::is_empty(queue))
        << "the exit flush sent nothing and the report is gone from the queue";
    ASSERT_NO_FATAL_FAILURE(restart());
    ASSERT_TRUE(wait_until(
        [&] { return std::filesystem::exists(received()) && std::filesystem::is_empty(queue); }, 120s));
  }
  const std::string sent = slurp_file(received());
  EXPECT_NE(sent.find("planted e2e failure"), std::string::npos) << sent;
  EXPECT_NE(sent.find("\"kind\":\"jsError\""), std::string::npos) << sent;
  EXPECT_EQ(sent.find("e2e-private-user"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("e2esecretvalue"), std::string::npos) << sent;
  EXPECT_TRUE(std::filesystem::is_empty(queue));
  session_.reset();
}

TEST_F(ReportsRunWithoutConsent, WithoutTheAgreementAcceptedNothingLeavesAndTheReportWaits) {
  ASSERT_TRUE(page_ready());
  queue_page_error("planted e2e failure without consent");
  end_program();
  // The flush ran and sent nothing: the report waits in the queue.
  EXPECT_FALSE(std::filesystem::exists(received()) && slurp_file(received()).find("planted e2e failure") !=
                                                           std::string::npos);
  const auto queue = roaming() / "reports" / "queue";
  ASSERT_TRUE(std::filesystem::exists(queue));
  std::string queued;
  for (const auto& entry : std::filesystem::directory_iterator(queue)) queued += slurp_file(entry.path());
  EXPECT_NE(queued.find("planted e2e failure without consent"), std::string::npos) << queued;
  session_.reset();
}

}  // namespace
}  // namespace ridod::e2e
