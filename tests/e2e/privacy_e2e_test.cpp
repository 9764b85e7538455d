// No user name leaves the machine. The real program runs in a home whose
// folder carries the player's name, with a Wine prefix whose user folder
// carries it too, the login name set to it, and an e-mail address, a token
// and a password planted in the daily log, in a tool's report folder and
// in the mod and tool-launch records the feedback package summarises.
// Then a page error is reported, a tool report is collected, a feedback is
// sent with its diagnostics package, and the crash the last run left a note
// of is filed; everything goes to the maker-services stand-in. Not one
// byte the stand-in received (every report upload, every feedback and the
// inflated entries of every package) holds any of the planted values.
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include "consent_files.hpp"
#include "core/zip/reader.hpp"
#include "program_run.hpp"
#include "support/maker_services/maker_services.hpp"
#include "support_signing/test_signing.hpp"

namespace ridod::e2e {
namespace {

using ridod::testing::maker::MakerServices;

constexpr std::string_view user_name = "zelda-privacyname";
constexpr std::string_view email = "zelda.privacy@example.org";
constexpr std::string_view token = "tok3nPrivacyValue9";
constexpr std::string_view password = "pa55PrivacyWord";

bool trusts_stand_in_key() {
  return !std::string_view(RIDOD_MAKER_KEY_FILE).empty() && !std::string_view(RIDOD_BUILT_SIGNED_SOURCE_KEY).empty();
}

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string utc_now(const char* format) {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  char out[64];
  std::strftime(out, sizeof out, format, &parts);
  return out;
}

MakerServices::Options privacy_maker_options(const std::filesystem::path& received_reports) {
  MakerServices::Options options;
  // The catalogue switches reports and feedback on and lists the tool
  // "harbor-helper" of the game "pbz".
  options.tools_catalogue = true;
  options.received_reports = received_reports;
  if (!trusts_stand_in_key()) return options;
  ridod::testing::TestSigningKey key;
  if (ridod::testing::TestSigningKey::from_secret_text(slurp(RIDOD_MAKER_KEY_FILE), key)) options.maker_key = std::move(key);
  return options;
}

class PrivacyRun : public ProgramRun {
protected:
  ridod::testing::TempDir received_dir_;
  MakerServices maker_{privacy_maker_options(received_dir_.path() / "received-reports.jsonl")};
  ridod::testing::TempDir trust_dir_;

  void SetUp() override {
    if (!trusts_stand_in_key()) {
      GTEST_SKIP() << "the program does not trust the stand-in's key (RIDOD_SIGNED_SOURCE_KEY_FIRST and "
                      "RIDOD_MAKER_KEY_FILE, as scripts/test configures them): nothing would be sent";
    }
    ProgramRun::SetUp();
  }

  std::filesystem::path home_folder() const override { return home_.path() / "users" / std::string(user_name); }
  std::filesystem::path wine_prefix() const { return home_.path() / "prefixes" / "games"; }
  std::filesystem::path wine_user_folder() const {
    return wine_prefix() / "drive_c" / "users" / std::string(user_name);
  }

  // The planted values as they appear in the home's files.
  std::vector<std::string> planted() const {
    return {std::string(user_name), home_folder().string(), wine_user_folder().string(), std::string(email),
            std::string(token), std::string(password)};
  }

  // A line naming every planted value in every form a program writes.
  std::string planted_line(std::string_view what) const {
    return std::string(what) + " at " + home_folder().string() + "/Documents/save.dat and " +
           wine_user_folder().string() + "/AppData/x.ini (C:\\users\\" + std::string(user_name) +
           "\\AppData\\x.ini) for " + std::string(email) + " token=" + std::string(token) +
           " password=" + std::string(password);
  }

  void prepare_home() override {
    ASSERT_EQ(maker_.maker_key().public_key_base64(), RIDOD_BUILT_SIGNED_SOURCE_KEY);
    const std::string& catalogue = maker_.tools_catalogue_text();
    const auto folder = local() / "tools" / "_manifest";
    ridod::testing::write_bytes(folder / "tools.json", catalogue);
    ridod::testing::write_bytes(folder / "tools.json.minisig", maker_.maker_key().sign(catalogue, "e2e tools catalogue"));
    write_accepted_consent(local());
    std::filesystem::create_directories(wine_user_folder() / "AppData");
    std::filesystem::create_directories(wine_prefix() / "drive_c" / "users" / "Public");
    // Today's log already names everything: the report tails and the
    // feedback's recent log read it.
    ridod::testing::write_bytes(roaming() / "logs" / (utc_now("%Y-%m-%d") + ".log"),
                                "[e2e] " + planted_line("opened") + "\n");
    // The last run collected reports and then crashed: the crash capture
    // left its note (the message and the log tail it held), which this
    // start files as a crash report.
    const auto now = static_cast<std::uint64_t>(std::time(nullptr));
    ridod::testing::write_bytes(roaming() / "reports" / "collection.json",
                                R"({"active":true,"since":)" + std::to_string((now - 3600) * 1000000000ull) + "}");
    ridod::testing::write_bytes(roaming() / "logs" / "running.json", R"({"pid":999999,"reporting":true})");
    ridod::testing::write_bytes(roaming() / "reports" / "crash-note",
                                "ridod-crash 1\nat " + std::to_string(now - 60) + "\nmessage " +
                                    planted_line("planted privacy crash") + "\n\n[e2e] " + planted_line("tail") + "\n");
    // Records the feedback package summarises, each naming all of it in
    // fields a record may well carry: the mods' state and failure records
    // of the game the feedback is about, and the tools' last launches.
    const std::string planted_text = json::to_text(json::Value(planted_line("planted record")));
    ridod::testing::write_bytes(local() / "mods" / "state.json",
                                R"({"entries":[{"game":"pbz","installId":"planted","modId":"m1","installedVersion":)" +
                                    planted_text + R"(,"nickname":)" + planted_text + "}]}");
    ridod::testing::write_bytes(local() / "mods" / "failures" / "f1.json",
                                R"({"game":"pbz","installId":"planted","failure":{"opId":"op-1","at":)" + planted_text +
                                    R"(,"message":)" + planted_text + "}}");
    ridod::testing::write_bytes(roaming() / "feedback" / "last-launch.json",
                                R"({"harbor-helper":{"at":"2026-12-01T10:00:00+00:00","result":{"kind":"failed","message":)" +
                                    planted_text + "}}}");
  }

  std::map<std::string, std::string> program_environment() override {
    const auto ca = trust_dir_.path() / "ca.pem";
    std::ofstream(ca, std::ios::binary) << maker_.ca_pem();
    return {{"RIDOD_TEST_EXTRA_CA_FILE", ca.string()},
            {"RIDOD_TEST_CONNECT_TO", maker_.connect_to()},
            {"WINEPREFIX", wine_prefix().string()},
            {"USER", std::string(user_name)},
            {"LOGNAME", std::string(user_name)}};
  }

  bool page_true(const std::string& script) {
    auto answer = session_->run(script);
    return answer && *answer == json::Value(true);
  }

  bool page_ready() {
    return wait_until(
        [&] {
          auto state = session_->run("return document.readyState + ' ' + typeof window.__RIDOD_IPC__;");
          return state && *state == json::Value("complete object");
        },
        30s);
  }

  pid_t running_program() const {
    const auto marker = roaming() / "logs" / "running.json";
    if (!std::filesystem::exists(marker)) return -1;
    const std::string text = slurp(marker);
    const auto colon = text.find(':');
    const pid_t pid = colon == std::string::npos ? -1 : static_cast<pid_t>(std::atoi(text.c_str() + colon + 1));
    // The planted marker of the last run names no process of this one.
    return pid == 999999 ? -1 : pid;
  }

  std::string queued_reports() const {
    std::string all;
    const auto queue = roaming() / "reports" / "queue";
    std::error_code ec;
    for (std::filesystem::directory_iterator it(queue, ec), end; !ec && it != end; it.increment(ec)) {
      all += slurp(it->path());
    }
    return all;
  }

  void send_feedback() {
    ASSERT_TRUE(wait_until(
        [&] { return page_true("return document.querySelector('[data-action=feedback-open]') !== null;"); }, 30s))
        << "the sidebar offers no feedback";
    ASSERT_TRUE(page_true("document.querySelector('[data-action=feedback-open]').click(); return true;"));
    ASSERT_TRUE(wait_until(
        [&] { return page_true("return document.querySelector('.feedback-dialog select') !== null;"); }, 10s));
    ASSERT_TRUE(page_true(
        "const game = document.querySelector('select[name=feedback-game]');"
        "Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(game, 'pbz');"
        "game.dispatchEvent(new Event('change', {bubbles: true}));"
        "return true;"));
    // VevidovORO's tool may be a part beside the program: the program's part is chosen.
    ASSERT_TRUE(wait_until(
        [&] {
          return page_true(
              "const part = document.querySelector('select[name=feedback-part]');"
              "if (![...part.options].some(o => o.value === 'lanternhall')) return false;"
              "Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(part, 'lanternhall');"
              "part.dispatchEvent(new Event('change', {bubbles: true}));"
              "return true;");
        },
        5s));
    ASSERT_TRUE(wait_until(
        [&] { return page_true("return document.querySelector('select[name=feedback-part]').value === 'lanternhall';"); }, 5s));
    ASSERT_TRUE(page_true(
        "const area = document.querySelector('textarea[name=feedback-description]');"
        "Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(area, '启动后黑屏');"
        "area.dispatchEvent(new Event('input', {bubbles: true}));"
        "return true;"));
    ASSERT_TRUE(page_true("document.querySelector('[data-action=feedback-send]').click(); return true;"));
    std::optional<json::Value> state;
    ASSERT_TRUE(wait_until(
        [&] {
          state = session_->run(
              "const r = document.querySelector('.feedback-dialog__result');"
              "return r ? r.getAttribute('data-result') + ' ' + r.textContent : "
              "(document.querySelector('.feedback-dialog__status') || {}).textContent || 'none';");
          return state && state->is_string() && state->as_string().starts_with("sent");
        },
        60s))
        << json::to_text(state.value_or(json::Value("no answer")));
  }
};

TEST_F(PrivacyRun, NothingTheStandInReceivesNamesTheUserOrCarriesTheirSecrets) {
  ASSERT_TRUE(page_ready());
  // Reporting starts during setup, after the page loads: its running
  // marker names the program.
  ASSERT_TRUE(wait_until([&] { return running_program() > 0; }, 30s));
  const pid_t first = running_program();

  // A page error naming all of it.
  const std::string page_error = planted_line("planted privacy page error");
  (void)session_->run("setTimeout(() => { throw new Error(" + json::to_text(json::Value(page_error)) + "); }, 0);"
                      "return 1;");
  // A report the tool leaves after the collection began, naming all of it.
  const std::string tool_report =
      R"({"schema":1,"app":"harbor-helper","version":"1.2","commit":"ABCDEFABCDEFABCDEFABCDEFABCDEFABCDEFABCD",)"
      R"("channel":"stable","os":{"version":"10","arch":"x64"},"kind":"toolReport","code":7,"message":)" +
      json::to_text(json::Value(planted_line("planted privacy tool report"))) +
      R"(,"game":{"key":"pbz"},"at":")" + utc_now("%Y-%m-%dT%H:%M:%SZ") + R"("})";
  ridod::testing::write_bytes(local() / "reports" / "harbor-helper" / "r1.json", tool_report);

  // A feedback with its package.
  send_feedback();

  // The upload loop's first pass collects the tool's report and sends what
  // waits.
  const auto received = received_dir_.path() / "received-reports.jsonl";
  EXPECT_TRUE(wait_until(
      [&] {
        if (!std::filesystem::exists(received)) return false;
        const std::string text = slurp(received);
        return text.find("\"kind\":\"toolReport\"") != std::string::npos &&
               text.find("\"kind\":\"jsError\"") != std::string::npos &&
               text.find("\"kind\":\"panic\"") != std::string::npos;
      },
      90s))
      << "received: " << (std::filesystem::exists(received) ? slurp(received) : "nothing") << "\nqueued: "
      << queued_reports();

  // The program ends; the exit flush sends what still waits.
  ASSERT_EQ(::kill(first, SIGTERM), 0);
  ASSERT_TRUE(wait_until([&] { return !process_alive(first); }, 20s));

  // Everything the stand-in holds.
  std::vector<std::pair<std::string, std::string>> sent;
  ASSERT_TRUE(std::filesystem::exists(received));
  sent.emplace_back("report uploads", slurp(received));
  const auto feedback = maker_.received_feedback();
  ASSERT_EQ(feedback.size(), 1u);
  sent.emplace_back("feedback", feedback[0].body);
  ASSERT_TRUE(feedback[0].package);
  const std::string& package = *feedback[0].package;
  auto archive = zip::ZipArchive::open_bytes(std::as_bytes(std::span<const char>(package.data(), package.size())));
  ASSERT_TRUE(archive);
  for (std::size_t i = 0; i < archive->size(); ++i) {
    auto content = archive->read_entry(i);
    ASSERT_TRUE(content) << archive->entry(i).name;
    sent.emplace_back("package " + archive->entry(i).name,
                      std::string(reinterpret_cast<const char*>(content->data()), content->size()));
  }
  // What was meant to arrive did.
  EXPECT_NE(sent[0].second.find("\"kind\":\"jsError\""), std::string::npos) << sent[0].second;
  EXPECT_NE(sent[0].second.find("\"kind\":\"toolReport\""), std::string::npos) << sent[0].second;
  EXPECT_NE(sent[0].second.find("\"kind\":\"panic\""), std::string::npos) << sent[0].second;
  EXPECT_TRUE(archive->find("lanternhall/logs/recent.log"));
  // The planted records were read, not passed over.
  const auto mods = std::find_if(sent.begin(), sent.end(), [](const auto& s) { return s.first == "package lanternhall/mods.json"; });
  ASSERT_NE(mods, sent.end());
  EXPECT_NE(mods->second.find("\"m1\""), std::string::npos) << mods->second;
  EXPECT_NE(mods->second.find("\"op-1\""), std::string::npos) << mods->second;
  // And nothing planted, in any letter case.
  for (const auto& [where, bytes] : sent) {
    const std::string seen = lower(bytes);
    for (const auto& value : planted()) {
      EXPECT_EQ(seen.find(lower(value)), std::string::npos) << value << " in " << where << ":\n" << bytes;
    }
  }
  session_.reset();
}

}  // namespace
}  // namespace ridod::e2e
