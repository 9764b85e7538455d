// The tools commands through the dispatcher as the program registers them
// and as the page calls them, on the program's services: a temporary data
// folder, a Wine prefix with the tools' uninstall entries and executables
// as real files, and the local HTTPS server standing in for the download
// service (catalogue, latest-version notes, icons).
#include "program/tools/ext_tools_commands.hpp"

#include <gtest/gtest.h>

#include <future>

#include <asio/post.hpp>

#include "commands/signed_sources/signed_fixture.hpp"
#include "commands/sessions/session_file.hpp"
#include "discovery/discovery_fixture.hpp"
#include "platform/system.hpp"

namespace ridod::ext_tools {
namespace {

using namespace std::chrono_literals;
using signed_sources::testing_support::SignedFixture;
using shell::CallerInfo;
using shell::CommandCall;
using shell::Dispatcher;
using shell::Resolver;
namespace stdfs = std::filesystem;

// One command's outcome as a test reads it. A default-made value means that no reply came, because
// the dispatcher turned the command down or the wait ran out. A rejection differs from that by
// having `handled` set, `ok` false and the error in `value`.
struct ToolsAnswer {
  bool handled = false;
  bool ok = false;
  json::Value value;
};

// The eight bytes of the PNG signature followed by four of filler. That is twelve bytes in all,
// which base64 turns into exactly sixteen characters without padding.
const std::string png_bytes = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";

// `features` is pasted in as it stands, so it must be a whole JSON object, such as "{}". The three
// tools differ on purpose: "helper" has an icon, a latest-version note and a program; "plain" has
// an icon but neither a note nor a program name; "broken" belongs to another game and has no icon.
// Tests lean on each of these gaps, so filling one in changes what they prove.
std::string served_catalogue(std::string_view features) {
  return R"({"schema": 1, "seq": 12, "features": )" + std::string(features) + R"(, "tools": [
      {"id": "helper", "game": "gta6", "name": "Helper", "contract": {"min": 1, "max": 1},
       "icon": "https://download.ridod.example/icons/helper.png",
       "latest": "https://download.ridod.example/tools/helper/latest.json",
       "install": {"uninstallKey": "Ridod Helper", "exe": "helper.exe"}},
      {"id": "plain", "game": "gta6", "name": "Plain", "contract": {"min": 1, "max": 1},
       "icon": "https://download.ridod.example/icons/plain.jpg",
       "install": {"uninstallKey": "Ridod Plain"}},
      {"id": "broken", "game": "poe2", "name": "Broken", "contract": {"min": 1, "max": 1},
       "install": {"uninstallKey": "Ridod Broken", "exe": "broken.exe"}}]})";
}

// Doubles each backslash, as the text form of a registry hive needs inside quoted values:
// C:\Tools\Helper is written as C:\\Tools\\Helper. Quotes are not escaped here, so a text holding
// them has to be escaped by the caller.
std::string hive_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\"; else out.push_back(c);
  }
  return out;
}

// Commands run on the runtime's executor while the test thread waits for the reply. The tests
// change the world between calls, through the served files, the prefix and `folder_failure_`, and
// then look at the reply and at what was left on disk.
class ExtToolsCommandsTest : public SignedFixture {
protected:
  // Starts from the program's own services and replaces only what a test must control. The
  // replacements have to come before the registration, which takes the services as a shared const
  // object. The registration is checked with EXPECT because ASSERT returns from the function,
  // which a constructor does not allow.
  ExtToolsCommandsTest() {
    ExtToolsServices services = program::program_ext_tools_services(
        [this](bool on) { switches_.push_back(on); }, [this] { return machine_.machine(); });
    // Looks at `folder_failure_` each time it is asked, so a test can make the data folder fail,
    // or work again, between two calls.
    services.catalogue.data_folder = [this]() -> Result<stdfs::path, std::string> {
      if (folder_failure_) return fail(*folder_failure_);
      return dir_.path();
    };
    services.catalogue.retry.pause = 20ms;
    // A fixed time, so that the stamp in a written facts file can be compared exactly.
    services.facts.now_text = [] { return std::string("2026-12-01T10:00:00Z"); };
    EXPECT_TRUE(program::register_ext_tools_commands(dispatcher_, state_,
                                            std::make_shared<const ExtToolsServices>(std::move(services)), runtime_));
  }

  // Sends one command as the main window would and blocks until it is answered. A failure reply is
  // returned, not reported, so each test decides whether a rejection is what it wants.
  ToolsAnswer call(std::string name, const std::string& args) {
    // The promise is shared with the resolver because a reply may come after the wait below has
    // given up; a promise on this stack frame would be gone by then.
    auto promise = std::make_shared<std::promise<ToolsAnswer>>();
    auto future = promise->get_future();
    Resolver resolver(
        [promise](bool ok, json::Value value) { promise->set_value(ToolsAnswer{true, ok, std::move(value)}); });
    // Bad JSON in a test's arguments is reported, and the command still goes out with a null
    // payload.
    auto payload = json::from_text<json::Value>(args);
    EXPECT_TRUE(payload) << args;
    if (!dispatcher_.dispatch_command(CommandCall{std::move(name), payload ? std::move(*payload) : json::Value(),
                                                  CallerInfo{"main", "ridod://localhost"}, resolver})) {
      return ToolsAnswer{};
    }
    if (future.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return ToolsAnswer{};
    }
    return future.get();
  }

  // Signs the very string that is served: the signature covers these bytes, so the text is built
  // once and used for both.
  void serve_catalogue(std::string_view features) {
    const std::string text = served_catalogue(features);
    serve_pair("/tools/v2/tools.json", text, second_.sign(text, "t"));
  }

  // The prefix: "helper" installed with its program, "broken" with an
  // entry whose folder lacks its program.
  void install_tools() {
    // Call this at most once in a test, since making the drive link a second time would throw. The
    // link target is relative to "dosdevices", so "../drive_c" leads to the prefix's own drive
    // folder.
    const auto c = machine_.drive_c();
    stdfs::create_directories(machine_.prefix() / "dosdevices");
    stdfs::create_directory_symlink("../drive_c", machine_.prefix() / "dosdevices" / "c:");
    stdfs::create_directories(c / "Tools" / "Broken");
    machine_.write(c / "Tools" / "Helper" / "helper.exe", "MZ");
    // The hive gives the version with quotes inside the value, as "\"1.2.0\"", while the probe
    // test expects plain 1.2.0, so this entry also covers the stripping of quotes. "Ridod Broken"
    // has no version, and "Ridod Plain" has no entry at all.
    machine_.write(machine_.prefix() / "user.reg",
                   "WINE REGISTRY Version 2\n\n"
                   "[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\Ridod Helper] 1\n"
                   "\"DisplayVersion\"=\"\\\"1.2.0\\\"\"\n"
                   "\"InstallLocation\"=\"" + hive_text("C:\\Tools\\Helper") + "\"\n\n"
                   "[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\Ridod Broken] 1\n"
                   "\"InstallLocation\"=\"" + hive_text("C:\\Tools\\Broken") + "\"\n");
  }

  // Canonical text puts an object's keys in sorted order, which is why the expected replies start
  // with "contract" or "accountLink" whatever order the catalogue used.
  std::string text_of(const json::Value& value) { return json::to_canonical_text(value); }

  discovery::testing::MachineFixture machine_;
  std::shared_ptr<ExtToolsState> state_ = std::make_shared<ExtToolsState>();
  Dispatcher dispatcher_{[this](std::function<void()> work) { asio::post(runtime_.executor(), std::move(work)); }};
  // Empty while the data folder can be found; otherwise the error that the folder lookup gives.
  std::optional<std::string> folder_failure_;
  // What the program's error-report switch was told, one entry per call in order, so a comparison
  // with a one-element list also proves that it was called just once.
  std::vector<bool> switches_;
};

// With nothing stored and no refresh asked for, the answer is the built-in catalogue with sequence
// 0, no tools and every feature off. The error-report switch is still told, with false.
TEST_F(ExtToolsCommandsTest, FreshStartWithoutAStoredCatalogue) {
  auto manifest = call("ext_tools_manifest", R"({"refresh": false})");
  ASSERT_TRUE(manifest.ok) << text_of(manifest.value);
  EXPECT_EQ(text_of(manifest.value),
            R"({"contract":1,"features":{"accountLink":false,"errorReports":false,"feedback":false},)"
            R"("resumeTools":[],"seq":0,"source":"builtin","tools":[]})");
  EXPECT_EQ(switches_, std::vector<bool>{false});
  auto flags = call("feature_flags", "{}");
  ASSERT_TRUE(flags.ok);
  EXPECT_EQ(text_of(flags.value), R"({"accountLink":false,"errorReports":false,"feedback":false})");

  // `refresh` has no default: leaving it out is a rejection whose text names the field.
  auto missing = call("ext_tools_manifest", "{}");
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(text_of(missing.value).find("refresh"), std::string::npos);
}

TEST_F(ExtToolsCommandsTest, TheManifestReachesThePageInTheToolsWrittenForms) {
  serve_catalogue(R"({"feedback": true, "errorReports": false, "accountLinkV2": true})");
  // The page's own caller: one that sends written text as it stands.
  for (const bool refresh : {true, false}) {
    auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto future = promise->get_future();
    // The resolver gets two callbacks, one for values and one for ready-made text. The "value: "
    // prefix marks a reply that took the value path, so the check on the opening characters below
    // fails if the text path was not used.
    Resolver resolver([promise](bool ok, json::Value value) { promise->set_value({ok, "value: " + json::to_text(value)}); },
                      [promise](bool ok, std::string text) { promise->set_value({ok, std::move(text)}); });
    auto payload = json::from_text<json::Value>(refresh ? R"({"refresh":true})" : R"({"refresh":false})");
    ASSERT_TRUE(dispatcher_.dispatch_command(
        CommandCall{"ext_tools_manifest", std::move(*payload), CallerInfo{"main", "ridod://localhost"}, resolver}));
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    const auto [ok, text] = future.get();
    ASSERT_TRUE(ok) << text;
    // Here key order matters, unlike in the canonical comparisons: the features come as feedback,
    // errorReports, accountLink. The expected text stops before the source's value, which the
    // comparison with the held entry covers.
    EXPECT_TRUE(text.starts_with(R"({"features":{"feedback":true,"errorReports":false,"accountLink":true},"seq":12,)"
                                 R"("source":")"))
        << text;
    EXPECT_NE(text.find(R"({"id":"helper","kind":"runtime","game":"gta6","name":"Helper","summary":"",)"
                        R"("icon":"https://download.ridod.example/icons/helper.png","contract":{"min":1,"max":1},)"
                        R"("install":{"uninstallKey":"Ridod Helper","exe":"helper.exe"},)"
                        R"("latest":"https://download.ridod.example/tools/helper/latest.json","listed":)"),
              std::string::npos)
        << text;
    EXPECT_TRUE(text.ends_with(R"(],"resumeTools":[],"contract":1})")) << text;
    // The same answer as the value form, key for key.
    const auto held = state_->held_entry();
    // Builds the expected view from the entry the state now holds, so the text reply and the value
    // form are checked against the same data on both passes, the fetched one and the held one.
    ASSERT_TRUE(held);
    ToolsCatalogueView view;
    view.tools = held->catalogue.tools;
    view.seq = held->catalogue.seq;
    // The order of these three must match the view's fields. The catalogue's "accountLinkV2" is
    // the one that reaches the page as "accountLink".
    view.features = {held->catalogue.feedback, held->catalogue.error_reports, held->catalogue.account_link_v2};
    view.source = held->source;
    EXPECT_EQ(json::from_text<json::Value>(text).value(), catalogue_view_value(view));
  }
}

TEST_F(ExtToolsCommandsTest, FeatureFlagsFollowTheRefreshedCatalogue) {
  serve_catalogue(R"({"feedback": true, "errorReports": true, "accountLinkV2": true})");
  auto manifest = call("ext_tools_manifest", R"({"refresh": true})");
  ASSERT_TRUE(manifest.ok) << text_of(manifest.value);
  EXPECT_EQ(manifest.value.as_object().find("source")->as_string(), "remote");
  EXPECT_EQ(manifest.value.as_object().find("tools")->as_array().size(), 3u);
  EXPECT_EQ(switches_, std::vector<bool>{true});

  // Held now: the flags answer even when the folder cannot be found.
  folder_failure_ = "获取应用数据目录失败: gone";
  // The folder lookup would fail now, so a good answer can only come from the catalogue already
  // held in the state.
  auto flags = call("feature_flags", "{}");
  ASSERT_TRUE(flags.ok);
  EXPECT_EQ(text_of(flags.value), R"({"accountLink":true,"errorReports":true,"feedback":true})");
}

// Each switch of the catalogue on alone, then off alone: both replies and
// the program's own error-report switch follow the catalogue field by field.
struct SwitchCase {
  bool feedback;
  bool error_reports;
  bool account_link;
};
class ExtToolsFeatureSwitchTest : public ExtToolsCommandsTest, public ::testing::WithParamInterface<SwitchCase> {};

// For the case {false, true, false} the served catalogue turns on errorReports alone, both
// commands must answer {"accountLink":false,"errorReports":true,"feedback":false}, and the switch
// must have been told true once.
TEST_P(ExtToolsFeatureSwitchTest, EachSwitchIsAnsweredFromItsOwnField) {
  const SwitchCase c = GetParam();
  const auto word = [](bool on) { return on ? std::string("true") : std::string("false"); };
  serve_catalogue(R"({"feedback": )" + word(c.feedback) + R"(, "errorReports": )" + word(c.error_reports) +
                  R"(, "accountLinkV2": )" + word(c.account_link) + "}");
  // Written in sorted key order, to match canonical text, and not in the order of the struct's
  // fields.
  const std::string expected = R"({"accountLink":)" + word(c.account_link) + R"(,"errorReports":)" +
                               word(c.error_reports) + R"(,"feedback":)" + word(c.feedback) + "}";
  auto manifest = call("ext_tools_manifest", R"({"refresh": true})");
  ASSERT_TRUE(manifest.ok) << text_of(manifest.value);
  EXPECT_EQ(text_of(*manifest.value.as_object().find("features")), expected);
  EXPECT_EQ(switches_, std::vector<bool>{c.error_reports});
  auto flags = call("feature_flags", "{}");
  ASSERT_TRUE(flags.ok) << text_of(flags.value);
  EXPECT_EQ(text_of(flags.value), expected);
  // Held, without the network: the same answers.
  auto held = call("ext_tools_manifest", R"({"refresh": false})");
  ASSERT_TRUE(held.ok) << text_of(held.value);
  EXPECT_EQ(text_of(*held.value.as_object().find("features")), expected);
}

// All on or all off would pass even with two fields mixed up. With one switch differing from the
// other two, reading a neighbour's field gives a wrong answer in at least one case.
INSTANTIATE_TEST_SUITE_P(OneOnOrOneOff, ExtToolsFeatureSwitchTest,
                         ::testing::Values(SwitchCase{true, false, false}, SwitchCase{false, true, false},
                                           SwitchCase{false, false, true}, SwitchCase{false, true, true},
                                           SwitchCase{true, false, true}, SwitchCase{true, true, false}));

// With neither a held catalogue nor a folder to load one from, the folder's error comes back
// unchanged as a string, and the error-report switch is left alone.
TEST_F(ExtToolsCommandsTest, FeatureFlagsWithoutAFolderAndNothingHeldReject) {
  folder_failure_ = "获取应用数据目录失败: gone";
  auto flags = call("feature_flags", "{}");
  EXPECT_FALSE(flags.ok);
  EXPECT_EQ(flags.value.as_string(), "获取应用数据目录失败: gone");
  EXPECT_TRUE(switches_.empty());
}

TEST_F(ExtToolsCommandsTest, SessionFileEpochsAndSignedOutDropsTheSubject) {
  struct Step {
    std::string args;
    std::uint64_t epoch;
    std::string state;
    std::optional<std::string> sub;
  };
  // The steps build on one session file, so their order matters. The first write gives epoch 1;
  // the same state again with `onlyIfChanged` keeps 1; without it the epoch rises to 2 though
  // nothing changed. Signing out gives 3 and drops the subject even though one was sent, and
  // signing in with a null subject gives 4.
  const std::vector<Step> steps = {
      {R"({"signedIn": true, "sub": "u-1", "onlyIfChanged": true})", 1, "signedIn", "u-1"},
      {R"({"signedIn": true, "sub": "u-1", "onlyIfChanged": true})", 1, "signedIn", "u-1"},
      {R"({"signedIn": true, "sub": "u-1", "onlyIfChanged": false})", 2, "signedIn", "u-1"},
      {R"({"signedIn": false, "sub": "u-1", "onlyIfChanged": true})", 3, "signedOut", std::nullopt},
      {R"({"signedIn": true, "sub": null, "onlyIfChanged": true})", 4, "signedIn", std::nullopt},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.args);
    auto answer = call("ext_session_write", step.args);
    ASSERT_TRUE(answer.ok) << text_of(answer.value);
    EXPECT_EQ(answer.value.as_unsigned(), step.epoch);
    // Reads the file back, so the epoch in the reply is known to be the one on disk.
    auto stored = sessions::read_session_record(ridod::testing::read_bytes(dir_.path() / "session.json"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, (sessions::AuthSessionState{step.epoch, step.state, step.sub}));
  }
  // In turn: `signedIn` missing, `signedIn` as a string, `onlyIfChanged` missing, and a numeric
  // subject. A null subject is accepted in the steps above; one of the wrong type is not.
  for (const char* refused : {R"({"sub": "u", "onlyIfChanged": true})", R"({"signedIn": "yes", "onlyIfChanged": true})",
                              R"({"signedIn": true})", R"({"signedIn": true, "sub": 5, "onlyIfChanged": true})"}) {
    SCOPED_TRACE(refused);
    auto answer = call("ext_session_write", refused);
    EXPECT_FALSE(answer.ok);
    EXPECT_TRUE(answer.value.as_string().starts_with("invalid args")) << answer.value.as_string();
  }
}

TEST_F(ExtToolsCommandsTest, SessionWriteFailuresAreNamed) {
  folder_failure_ = "获取应用数据目录失败: gone";
  auto no_folder = call("ext_session_write", R"({"signedIn": true, "sub": "u", "onlyIfChanged": false})");
  EXPECT_FALSE(no_folder.ok);
  EXPECT_EQ(no_folder.value.as_string(), "获取应用数据目录失败: gone");

  // The blocking folder carries this process's id in its name because the command runs inside the
  // test process. It is given a child, since an empty folder could be removed by a plain delete.
  folder_failure_.reset();
  // The temporary file's name is taken by a folder: the write cannot happen.
  stdfs::create_directories(dir_.path() / (".session.json.tmp-" + std::to_string(platform::current_process_id())) /
                            "x");
  auto blocked = call("ext_session_write", R"({"signedIn": true, "sub": "u", "onlyIfChanged": false})");
  EXPECT_FALSE(blocked.ok);
  // Only the start of the message is compared, as the rest depends on the system's own error.
  EXPECT_TRUE(blocked.value.as_string().starts_with("写会话代次失败: ")) << blocked.value.as_string();
  EXPECT_FALSE(stdfs::exists(dir_.path() / "session.json"));
}

TEST_F(ExtToolsCommandsTest, FactsAreWrittenForAnInstalledToolOfItsGame) {
  // In this raw string the doubled backslashes belong to the JSON, so the folder sent is
  // C:\Games\GTA6. The channel has no value, which must not cause a refusal.
  const std::string facts = R"({"id": "helper", "facts": {"game": "gta6", "installs": [{"dir": "C:\\Games\\GTA6",
      "current": true, "region": {"value": "eu", "verified": true}, "channel": {"verified": false}}]}})";
  // No catalogue is held yet, so even a listed id counts as unknown: writing facts does not load
  // one by itself.
  auto before_load = call("ext_tool_write_facts", facts);
  EXPECT_FALSE(before_load.ok);
  EXPECT_EQ(before_load.value.as_string(), "清单里没有这个工具");

  serve_catalogue("{}");
  ASSERT_TRUE(call("ext_tools_manifest", R"({"refresh": true})").ok);
  const stdfs::path written = dir_.path() / "tools" / "helper" / "facts.json";

  // Not installed yet: success, nothing written.
  auto absent = call("ext_tool_write_facts", facts);
  ASSERT_TRUE(absent.ok) << text_of(absent.value);
  EXPECT_TRUE(absent.value.is_null());
  EXPECT_FALSE(stdfs::exists(written));

  install_tools();
  auto present = call("ext_tool_write_facts", facts);
  ASSERT_TRUE(present.ok) << text_of(present.value);
  auto file = json::from_text<FactsFile>(ridod::testing::read_bytes(written));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->game, "gta6");
  EXPECT_EQ(file->written_at, "2026-12-01T10:00:00Z");
  ASSERT_EQ(file->installs.size(), 1u);
  EXPECT_EQ(file->installs[0].region.value, "eu");

  // "helper" is listed under gta6, so facts that name poe2 are refused although the tool is
  // installed.
  auto other_game = call("ext_tool_write_facts", R"({"id": "helper", "facts": {"game": "poe2", "installs": []}})");
  EXPECT_FALSE(other_game.ok);
  EXPECT_EQ(other_game.value.as_string(), "游戏对不上");
  // The program of "broken" is missing: nothing written for it.
  auto broken = call("ext_tool_write_facts", R"({"id": "broken", "facts": {"game": "poe2", "installs": []}})");
  // The facts name the right game for "broken", so the call gets past the game check and ends
  // quietly at the missing program, without even making the tool's folder.
  EXPECT_TRUE(broken.ok);
  EXPECT_FALSE(stdfs::exists(dir_.path() / "tools" / "broken"));
}

TEST_F(ExtToolsCommandsTest, ProbesAnswerForHeldToolsOnly) {
  install_tools();
  // The program and its registry entry are already there, but without a held catalogue the id
  // means nothing, and the reply is an empty list, not an error.
  auto before = call("ext_tools_probe", R"({"ids": ["helper"]})");
  ASSERT_TRUE(before.ok);
  EXPECT_EQ(text_of(before.value), "[]");

  serve_catalogue("{}");
  ASSERT_TRUE(call("ext_tools_manifest", R"({"refresh": true})").ok);
  // Five ids give four results: the order of the request is kept, a repeated id is answered twice,
  // and the unknown one is left out. An uninstall entry without its program makes "broken" need a
  // reinstall, while "plain", with no entry, is simply not installed.
  auto probes = call("ext_tools_probe", R"({"ids": ["helper", "helper", "missing", "broken", "plain"]})");
  ASSERT_TRUE(probes.ok);
  EXPECT_EQ(text_of(probes.value),
            R"([{"id":"helper","install":"installed","needsReinstall":false,"version":"1.2.0"},)"
            R"({"id":"helper","install":"installed","needsReinstall":false,"version":"1.2.0"},)"
            R"({"id":"broken","install":"notInstalled","needsReinstall":true,"version":null},)"
            R"({"id":"plain","install":"notInstalled","needsReinstall":false,"version":null}])");
}

TEST_F(ExtToolsCommandsTest, LatestVersionNotes) {
  serve_catalogue("{}");
  ASSERT_TRUE(call("ext_tools_manifest", R"({"refresh": true})").ok);
  // Forty characters is the longest version accepted; the cases below try it and one more.
  const std::string forty(40, '1');
  struct Case {
    std::string note;
    int status;
    std::optional<std::string> version;
  };
  // Outer spaces and leading v's of either case are removed, so " V10.0 " gives 10.0 and "vv1"
  // gives 1, while "v" leaves nothing and counts as no version. The last two carry a valid version
  // but fail for other reasons: a 404 status, and a body of more than 70,000 bytes.
  const std::vector<Case> cases = {
      {R"({"version": " V10.0 "})", 200, "10.0"},
      {R"({"version": "vv1"})", 200, "1"},
      {R"({"version": "v"})", 200, std::nullopt},
      {R"({"version": 10})", 200, std::nullopt},
      {R"({"version": ")" + forty + R"("})", 200, forty},
      {R"({"version": ")" + forty + R"(1"})", 200, std::nullopt},
      {"not json", 200, std::nullopt},
      {R"({"version": "1.0"})", 404, std::nullopt},
      {R"({"version": "1.0", "pad": ")" + std::string(70000, 'x') + R"("})", 200, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note.substr(0, 60));
    // Each round replaces the served note, so the test also needs every call to fetch afresh; a
    // remembered answer would fail the second case.
    server_.handle("/tools/helper/latest.json", body_handler(c.note, c.status));
    auto answer = call("ext_tool_latest", R"({"id": "helper"})");
    // An unusable note is a success with null, so the page need not treat it as an error. Only an
    // id outside the catalogue is rejected, as the end of the test shows.
    ASSERT_TRUE(answer.ok);
    if (c.version) {
      EXPECT_EQ(answer.value.as_string(), *c.version);
    } else {
      EXPECT_TRUE(answer.value.is_null()) << text_of(answer.value);
    }
  }
  auto no_note = call("ext_tool_latest", R"({"id": "plain"})");
  EXPECT_TRUE(no_note.ok && no_note.value.is_null());
  auto unknown = call("ext_tool_latest", R"({"id": "nope"})");
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.value.as_string(), "清单里没有这个工具");
}

TEST_F(ExtToolsCommandsTest, IconsAreDataAddressesOfPngsAndRemembered) {
  serve_catalogue("{}");
  ASSERT_TRUE(call("ext_tools_manifest", R"({"refresh": true})").ok);
  server_.handle("/icons/helper.png", body_handler(png_bytes));
  server_.handle("/icons/plain.jpg", body_handler("\xff\xd8\xff\xe0 jpeg"));

  auto helper = call("ext_tool_icon", R"({"id": "helper"})");
  ASSERT_TRUE(helper.ok);
  EXPECT_EQ(helper.value.as_string(), "data:image/png;base64,iVBORw0KGgpyZXN0");
  auto plain = call("ext_tool_icon", R"({"id": "plain"})");
  ASSERT_TRUE(plain.ok);
  EXPECT_TRUE(plain.value.is_null());

  // The files change; the answers do not, and nothing is fetched again.
  const auto fetched = server_.request_count();
  server_.handle("/icons/plain.jpg", body_handler(png_bytes));
  server_.handle("/icons/helper.png", body_handler("gone", 404));
  // This address now serves a real PNG and the answer is still null, so a refused icon is
  // remembered just as a good one is.
  EXPECT_TRUE(call("ext_tool_icon", R"({"id": "plain"})").value.is_null());
  EXPECT_EQ(call("ext_tool_icon", R"({"id": "helper"})").value.as_string(), "data:image/png;base64,iVBORw0KGgpyZXN0");
  EXPECT_EQ(server_.request_count(), fetched);
  // "broken" has no icon address in the catalogue, which gives null and not a rejection.
  EXPECT_TRUE(call("ext_tool_icon", R"({"id": "broken"})").value.is_null());
}

// The three lengths cover each kind of base64 ending: 8 bytes leave two over and end in one "=", 9
// divide evenly and need none, and 10 leave one over and end in "==". The bare signature is enough
// to be accepted.
TEST(PngDataAddress, SignatureAndPadding) {
  const std::string sig = std::string("\x89PNG\r\n\x1a\n", 8);
  EXPECT_EQ(png_data_address(sig), "data:image/png;base64,iVBORw0KGgo=");
  EXPECT_EQ(png_data_address(sig + "a"), "data:image/png;base64,iVBORw0KGgph");
  EXPECT_EQ(png_data_address(sig + "ab"), "data:image/png;base64,iVBORw0KGgphYg==");
  // One byte short of the signature is refused. The GIF text after it is eight bytes long, so it
  // fails on its content and not on its length.
  EXPECT_FALSE(png_data_address(sig.substr(0, 7)));
  EXPECT_FALSE(png_data_address("GIF89a.."));
}

}  // namespace
}  // namespace ridod::ext_tools
