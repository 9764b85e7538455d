// A block page's download in the real window, driven through the page's
// own SDK: the program, signed in against the maker services' stand-in,
// mounts GTA6's signed page (its release admits the download groups and
// its signed game description declares the artifact with its size and
// SHA-256). Script run inside the page's frame listens to
// "download.changed" and calls the download requests itself, so every
// row it sees came from the back end's watch through the main window's
// relay and the frame's port.
//
// The stand-in holds the artifact back at its middle: the page sees the
// row go from queued to downloading with bytes arriving, pauses it there,
// and after the stand-in serves at speed again resumes it. The rows it
// received are in revision order, the bytes never go back once resumed,
// and the last row is "ready" with the whole size. On disk the verified
// file has the declared digest and the incoming area holds nothing of it
// any more.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <map>

#include "core/crypto/sha256.hpp"
#include "stand_in_home.hpp"

namespace ridod::e2e {
namespace {

class PageDownloadRun : public StandInHomeRun {
protected:
  // The artifact stalls at its middle until the test lets it go.
  std::vector<std::string> stand_in_arguments() override {
    return {"--fault", "page-artifact=slow", "--slow-ms", "120000"};
  }

  // Switches the artifact's fault through the stand-in's control address.
  bool set_artifact_fault(const std::string& fault) {
    const auto env = program_environment();
    const std::string& connect = env.at("RIDOD_TEST_CONNECT_TO");
    const std::string first = connect.substr(0, connect.find(','));
    const std::string command = "curl -sf -X POST --cacert '" + env.at("RIDOD_TEST_EXTRA_CA_FILE") +
                                "' --connect-to '" + first + "' 'https://" + first.substr(0, first.find(':')) +
                                "/__maker/fault?endpoint=page-artifact&fault=" + fault + "' >/dev/null";
    return std::system(command.c_str()) == 0;
  }

  // Inside the frame: a call through the page's SDK, its answer as
  // ["ok", value] or ["err", code].
  json::Value page_call(const std::string& name, const std::string& args) {
    return session_
        ->run_async("const done = arguments[arguments.length - 1];"
                    "window.ridod.call(" + json::to_text(json::Value(name)) + ", " + args + ")"
                    ".then(v => done(['ok', v]), e => done(['err', e && e.code ? e.code : String(e)]));")
        .value_or(json::Value());
  }

  // The rows the page received so far, in arrival order.
  std::vector<json::Value> received_rows() {
    auto rows = session_->run("return window.__e2eRows || null;");
    std::vector<json::Value> out;
    if (rows && rows->is_array()) out = rows->as_array();
    return out;
  }
  // The last row the page received for the operation: "status done/total".
  std::string last_row(const std::string& operation) {
    std::string shown = "no row";
    for (const auto& row : received_rows()) {
      if (!row.is_object() || field_text(row, "operationId") != operation) continue;
      shown = field_text(row, "status") + " " + field_number(row, "doneBytes") + "/" + field_number(row, "totalBytes");
    }
    return shown;
  }
  std::string wait_last_row(const std::string& operation, const std::string& prefix, std::chrono::milliseconds limit) {
    std::string shown;
    wait_until(
        [&] {
          shown = last_row(operation);
          return shown.starts_with(prefix);
        },
        limit);
    return shown;
  }

  static std::string field_text(const json::Value& row, std::string_view key) {
    const json::Value* v = row.is_object() ? row.as_object().find(key) : nullptr;
    return v && v->is_string() ? v->as_string() : std::string();
  }
  static std::string field_number(const json::Value& row, std::string_view key) {
    const json::Value* v = row.is_object() ? row.as_object().find(key) : nullptr;
    return v && v->is_number() ? json::to_text(*v) : std::string("-");
  }

  // Signed in, in GTA6's page frame, with every row the relay hands to the
  // page kept there.
  void sign_in_and_listen_in_the_page() {
    sign_in_through_dialog();
    ASSERT_EQ(open_gta6_page(), "yes") << program_log();
    ASSERT_TRUE(enter_block_frame());
    ASSERT_EQ(wait_frame_text("state", "ready"), "ready") << program_log();
    ASSERT_EQ(run_text("return window.ridod.can('download.changed') && window.ridod.can('download.start') ? 'yes' :"
                       " 'not offered';"),
              "yes");
    ASSERT_EQ(run_text("window.__e2eRows = [];"
                       "window.ridod.on('download.changed', (change) => {"
                       "  const rows = change && Array.isArray(change.tasks) ? change.tasks : [change];"
                       "  for (const row of rows) window.__e2eRows.push(row);"
                       "});"
                       "return 'listening';"),
              "listening");
  }

  // The artifact's folders of the download cache, by area.
  std::vector<std::filesystem::path> files_under(std::string_view area) const {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(local() / "download-cache" / area, ec), end;
         !ec && it != end; it.increment(ec)) {
      if (it->is_regular_file()) files.push_back(it->path());
    }
    return files;
  }
};

TEST_F(PageDownloadRun, ThePageDownloadsWithProgressPausesResumesAndGetsTheVerifiedFile) {
  ASSERT_NO_FATAL_FAILURE(sign_in_and_listen_in_the_page());

  // The page's account context says signed in before the download asks,
  // with no help from the page.
  std::string account;
  EXPECT_TRUE(wait_until(
      [&] {
        account = json::to_text(page_call("account.status", "{}"));
        return account.find(R"("state":"signedin")") != std::string::npos;
      },
      30s))
      << account;

  const std::uint64_t size = testing::page_artifact_bytes().size();
  const std::string total = std::to_string(size);
  const json::Value started = page_call(
      "download.start", json::to_text(json::Value(json::Object{{"artifactId", std::string(testing::page_artifact_id)},
                                                               {"requestId", "e2e-download-1"}})));
  ASSERT_TRUE(started.is_array() && started.as_array().size() == 2 && started.as_array()[0] == json::Value("ok"))
      << json::to_text(started) << " state: " << json::to_text(page_call("download.state", "{}"))
      << "\n" << program_log();
  const std::string operation = field_text(started.as_array()[1], "operationId");
  ASSERT_FALSE(operation.empty()) << json::to_text(started);

  // Bytes arrive until the stand-in holds back the second half.
  std::string shown;
  ASSERT_TRUE(wait_until(
      [&] {
        shown = last_row(operation);
        return shown.starts_with("downloading ") && !shown.starts_with("downloading 0/");
      },
      60s))
      << shown << "\n" << program_log();
  keep("e2e-page-download-progress.png");

  // Paused from the page while the transfer waits for the rest.
  const json::Value paused = page_call("download.pause", R"({"operationId": ")" + operation + R"("})");
  EXPECT_EQ(json::to_text(paused), R"(["ok",{"operationId":")" + operation + R"("}])");
  const std::string paused_row = wait_last_row(operation, "paused ", 30s);
  ASSERT_TRUE(paused_row.starts_with("paused ")) << paused_row << "\n" << program_log();
  const std::uint64_t paused_at = std::stoull(paused_row.substr(7));
  EXPECT_GT(paused_at, 0u) << paused_row;
  EXPECT_LT(paused_at, size) << paused_row;
  EXPECT_TRUE(files_under("verified").empty());
  // The partial file and its checkpoint wait in the incoming area.
  bool has_part = false;
  for (const auto& file : files_under("incoming")) has_part |= file.filename() == "artifact.part";
  EXPECT_TRUE(has_part);

  // The stand-in serves at speed again; resumed from the page, the task
  // goes on from its partial file to the verified artifact.
  ASSERT_TRUE(set_artifact_fault("none"));
  const std::size_t rows_before_resume = received_rows().size();
  const json::Value resumed = page_call("download.resume", R"({"operationId": ")" + operation + R"("})");
  EXPECT_EQ(json::to_text(resumed), R"(["ok",{"operationId":")" + operation + R"("}])");
  EXPECT_EQ(wait_last_row(operation, "ready ", 60s), "ready " + total + "/" + total) << program_log();
  keep("e2e-page-download-ready.png");

  // The rows the page saw: strictly rising revisions; the states the task
  // went through in order; once resumed, the bytes never went back below
  // what the pause kept.
  const auto rows = received_rows();
  std::vector<std::string> statuses;
  double last_revision = -1;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    if (field_text(row, "operationId") != operation) continue;
    const json::Value* revision = row.as_object().find("revision");
    ASSERT_TRUE(revision && revision->is_number()) << json::to_text(row);
    const double r = std::stod(json::to_text(*revision));
    EXPECT_GT(r, last_revision) << json::to_text(row);
    last_revision = r;
    const std::string status = field_text(row, "status");
    if (statuses.empty() || statuses.back() != status) statuses.push_back(status);
    if (i >= rows_before_resume && status == "downloading") {
      EXPECT_GE(std::stoull(field_number(row, "doneBytes")), paused_at) << json::to_text(row);
    }
  }
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back(), "ready");
  const auto position = [&](const std::string& status) {
    return std::find(statuses.begin(), statuses.end(), status) - statuses.begin();
  };
  EXPECT_LT(position("downloading"), position("paused")) << json::to_text(json::Value(rows));
  EXPECT_LT(position("paused"), position("ready"));
  // The answer to a state request agrees with the last row.
  const json::Value state = page_call("download.state", R"({"operationId": ")" + operation + R"("})");
  ASSERT_TRUE(state.is_array() && state.as_array().size() == 2) << json::to_text(state);
  EXPECT_NE(json::to_text(state).find(R"("status":"ready")"), std::string::npos) << json::to_text(state);
  (void)leave_block_frame();

  // On disk: the verified file with the declared digest, nothing left in
  // the incoming area.
  const auto verified = files_under("verified");
  ASSERT_EQ(verified.size(), 1u);
  EXPECT_EQ(verified[0].filename(), "artifact");
  EXPECT_EQ(std::filesystem::file_size(verified[0]), size);
  EXPECT_EQ(crypto::sha256_hex(read_file_text(verified[0])), crypto::sha256_hex(testing::page_artifact_bytes()));
  EXPECT_TRUE(files_under("incoming").empty());
}

// The same run with the program's sanitizer reports (in a build that has
// them) written to files of the private home.
class PageDownloadQuitRun : public PageDownloadRun {
protected:
  std::map<std::string, std::string> program_environment() override {
    auto env = PageDownloadRun::program_environment();
    add_sanitizer_report_files(env, home_.path() / "sanitizer");
    return env;
  }
};

// The player quits while the page's download waits for the rest of its
// bytes: the exit completes by itself, with no sanitizer report and no
// unclean-exit marker; the task journal holds the row as it was last
// stored, and after the next start the row is a paused download whose
// partial file waits in the incoming area.
TEST_F(PageDownloadQuitRun, AQuitWhileThePageDownloadsEndsCleanlyAndTheRowIsPausedAtTheNextStart) {
  ASSERT_NO_FATAL_FAILURE(sign_in_and_listen_in_the_page());
  const json::Value started = page_call(
      "download.start", json::to_text(json::Value(json::Object{{"artifactId", std::string(testing::page_artifact_id)},
                                                               {"requestId", "e2e-quit-1"}})));
  ASSERT_TRUE(started.is_array() && started.as_array().size() == 2 && started.as_array()[0] == json::Value("ok"))
      << json::to_text(started) << "\n" << program_log();
  const std::string operation = field_text(started.as_array()[1], "operationId");
  std::string shown;
  ASSERT_TRUE(wait_until(
      [&] {
        shown = last_row(operation);
        return shown.starts_with("downloading ") && !shown.starts_with("downloading 0/");
      },
      60s))
      << shown << "\n" << program_log();

  // The deferred exit, as a request to end from outside takes it; a
  // request refused meanwhile is asked again.
  const int program = running_program_pid();
  ASSERT_GT(program, 0);
  ASSERT_TRUE(end_from_outside(program))
      << "the exit did not complete; its log:\n" << program_log();
  EXPECT_FALSE(std::filesystem::exists(roaming() / "logs" / "running.json")) << "an unclean-exit marker was left";
  EXPECT_EQ(sanitizer_errors(home_.path() / "sanitizer"), "");
  bool has_part = false;
  for (const auto& file : files_under("incoming")) has_part |= file.filename() == "artifact.part";
  EXPECT_TRUE(has_part);
  EXPECT_TRUE(files_under("verified").empty());

  ASSERT_NO_FATAL_FAILURE(restart());
  ASSERT_NO_FATAL_FAILURE(sign_in_and_listen_in_the_page());
  std::string state;
  EXPECT_TRUE(wait_until(
      [&] {
        state = json::to_text(page_call("download.state", R"({"operationId": ")" + operation + R"("})"));
        return state.find(R"("status":"paused")") != std::string::npos;
      },
      30s))
      << state << "\n" << program_log();
  (void)leave_block_frame();
  EXPECT_EQ(sanitizer_errors(home_.path() / "sanitizer"), "");
}

// A player who opens the page first and signs in afterwards, as a
// newcomer does: the page listened to its downloads while nobody was
// signed in, and the download it then starts shows its progress row, on
// the console's line and on the player's card, through to the verified
// file.
class PageDownloadAfterSignInRun : public StandInHomeRun {};

TEST_F(PageDownloadAfterSignInRun, APageOpenedBeforeTheSignInShowsItsDownloadsProgress) {
  ASSERT_EQ(open_gta6_page(), "yes") << program_log();
  ASSERT_TRUE(enter_block_frame());
  ASSERT_EQ(wait_frame_text("state", "ready"), "ready") << program_log();
  EXPECT_EQ(wait_frame_text("account-line", "还没登录"), "还没登录：登录后才能改设置、用云存档和下载。");
  (void)leave_block_frame();

  sign_in_through_dialog();
  ASSERT_TRUE(enter_block_frame());
  EXPECT_EQ(wait_frame_text("account-line", "已登录"), "已登录。") << program_log();

  const std::string total = std::to_string(testing::page_artifact_bytes().size());
  EXPECT_EQ(click_for("download", "download-result"), "clicked");
  EXPECT_TRUE(wait_frame_text("download-result", "ok ").starts_with("ok ")) << frame_text("pack-line");
  EXPECT_EQ(wait_frame_text("download-progress", "ready ", 60s), "ready " + total + "/" + total)
      << frame_text("download-result") << "\n" << program_log();
  EXPECT_EQ(wait_frame_text("pack-line", "资源包已下载好"), "资源包已下载好，校验通过（8.0 MB）。");
  (void)leave_block_frame();
  keep("e2e-page-download-after-sign-in.png");
}

}  // namespace
}  // namespace ridod::e2e
