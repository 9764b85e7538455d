// The newcomer's road, `scripts/run --local-services`, as the program
// meets it: the fixture home is planted by the script's own planting step
// (scripts/plant-local-home, from this build tree's programs) and the real
// program, against the stand-in, must find in it every game the road
// promises: Lost Ark, Path of Exile and GTA6's page game in Steam's main
// library, Path of Exile 2 in a second library, the page game's folder a
// managed installation, and, where the Windows stub game is built and Wine
// is installed, Path of Exile's own client in a Wine prefix.
//
// The road's plan (`scripts/run --local-services --plan`) says what it
// builds: every build step in one tree, the planting step from that tree;
// and how to sign in, which is tried against the stand-in: the phone
// number and code, and the account and password it prints, sign in, and
// the account answered is the one it names.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <regex>
#include <set>

#include "stand_in_home.hpp"
#include "support/maker_services/documents.hpp"

namespace ridod::e2e {
namespace {

using namespace std::chrono_literals;

// What a command prints on its standard output, and its exit status.
std::pair<std::string, int> command_output(const std::string& command) {
  std::string out;
  int status = -1;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    status = ::pclose(pipe);
  }
  return {out, status};
}

std::string shell_quoted(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The tree of one cmake step of the plan: "-B <tree>", "--build <tree>",
// or the preset's own tree ("build/<preset>") when none is named.
std::string build_tree_of(const std::vector<std::string>& words) {
  std::string preset;
  for (std::size_t i = 1; i + 1 < words.size(); ++i) {
    if (words[i] == "-B" || (words[i] == "--build" && !words[i + 1].starts_with("-"))) return words[i + 1];
    if (words[i] == "--preset") preset = words[i + 1];
  }
  return preset.empty() ? std::string() : std::string(RIDOD_SOURCE_ROOT) + "/build/" + preset;
}

std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

class LocalHomeRun : public StandInHomeRun {
protected:
  void TearDown() override {
    StandInHomeRun::TearDown();
    // The planting's Wine prefix has no server left: `wineserver -w`
    // waited for it; a failed planting may have left one.
    if (std::filesystem::exists(home_.path() / ".wine")) {
      (void)command_output("HOME=" + shell_quoted(home_.path().string()) + " WINEPREFIX=" +
                           shell_quoted((home_.path() / ".wine").string()) + " wineserver -k 2>/dev/null");
    }
  }

  void prepare_stand_in_home() override {
    const std::string command = "HOME=" + shell_quoted(home_.path().string()) + " DISPLAY=" + display_ + " " +
                                shell_quoted(std::string(RIDOD_SOURCE_ROOT) + "/scripts/plant-local-home") + " " +
                                shell_quoted(home_.path().string()) + " " + shell_quoted(RIDOD_BUILD_TREE) + " " +
                                shell_quoted(page_game_executable()) + " 2>&1";
    const auto started = std::chrono::steady_clock::now();
    const auto [out, status] = command_output(command);
    std::printf("plant-local-home: %.1f s\n%s",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), out.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  }

  // The folders `find_game_installs` answers for a game, sorted.
  std::vector<std::string> found_folders(const std::string& game) {
    const json::Value found = ok_value(invoke("find_game_installs", R"({"gameKey":")" + game + R"("})"));
    std::vector<std::string> folders;
    if (!found.is_array()) return folders;
    for (const auto& install : found.as_array()) folders.push_back(string_member(install, "path"));
    std::sort(folders.begin(), folders.end());
    return folders;
  }

  // A POST of the main page to the stand-in's web API: [status, body].
  json::Value page_post(const std::string& path, const json::Value& body) {
    return session_
        ->run_async("const done = arguments[arguments.length - 1];"
                    "fetch('https://api.ridod.invalid" + path + "', {method: 'POST', mode: 'cors',"
                    " headers: {'Content-Type': 'application/json'}, body: " + json::to_text(json::Value(json::to_text(body))) +
                    "}).then(async r => done([r.status, await r.text()]), e => done(['failed', String(e)]));")
        .value_or(json::Value("no answer"));
  }
};

TEST_F(LocalHomeRun, ThePlantedHomeIsFoundAndThePlanBuildsOneTreeAndSaysHowToSignIn) {
  ASSERT_TRUE(wait_until(
      [&] { return run_text("return document.readyState + ' ' + typeof window.__RIDOD_IPC__;") == "complete object"; },
      30s));
  const auto canonical = [](const std::filesystem::path& p) { return std::filesystem::canonical(p).string(); };
  const auto steam = home_.path() / ".local/share/Steam/steamapps/common";
  const auto page_game = canonical(steam / "Page Game");

  // Every game the road promises, each where it was planted.
  EXPECT_EQ(found_folders("lostark"), std::vector<std::string>{canonical(steam / "LOST ARK")});
  std::vector<std::string> poe1{canonical(steam / "Path of Exile")};
  const bool wine_client = std::filesystem::exists(std::filesystem::path(RIDOD_BUILD_TREE) / "tests/e2e/wine_stub_game.exe");
  if (wine_client) {
    ASSERT_TRUE(std::filesystem::exists(home_.path() / ".wine/drive_c/Games/Path of Exile/PathOfExile.exe"))
        << "the Windows stub game is built, but the home has no Wine prefix with Path of Exile's client";
    poe1.push_back(canonical(home_.path() / ".wine/drive_c/Games/Path of Exile"));
    std::sort(poe1.begin(), poe1.end());
  } else {
    std::printf("no Windows stub game in this build: the home has no Wine prefix\n");
  }
  EXPECT_EQ(found_folders("poe1"), poe1) << program_log();
  EXPECT_EQ(found_folders("poe2"), std::vector<std::string>{canonical(home_.path() / "Games/SteamLibrary/steamapps/"
                                                                                      "common/Path of Exile 2")});
  // GTA6's page game is found by the rules of its page: the page reads it
  // ready at its folder.
  ASSERT_EQ(open_gta6_page(), "yes") << program_log();
  ASSERT_TRUE(enter_block_frame());
  const json::Value state = ok_value(page_call("game.state", json::Value(json::Object{})));
  const json::Value* selection = state.is_object() ? state.as_object().find("selection") : nullptr;
  ASSERT_NE(selection, nullptr) << json::to_text(state);
  EXPECT_EQ(string_member(*selection, "installState"), "ready") << json::to_text(state);
  EXPECT_NE(json::to_text(state).find(json::to_text(json::Value(page_game))), std::string::npos) << json::to_text(state);
  ASSERT_TRUE(leave_block_frame());

  // The plan: every build step in one tree, the home planted from it.
  const auto [plan, plan_status] =
      command_output(shell_quoted(std::string(RIDOD_SOURCE_ROOT) + "/scripts/run") + " --local-services --plan");
  ASSERT_EQ(plan_status, 0) << plan;
  std::set<std::string> trees;
  std::vector<std::string> built;
  std::string planted_from;
  std::istringstream lines(plan);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("run: step: ")) continue;
    const auto words = words_of(line.substr(11));
    if (words.empty()) continue;
    if (words[0] == "cmake") {
      trees.insert(build_tree_of(words));
      const auto target = std::find(words.begin(), words.end(), "--target");
      for (auto w = target == words.end() ? words.end() : target + 1; w != words.end() && *w != "--"; ++w)
        built.push_back(*w);
    } else if (words[0].ends_with("/scripts/plant-local-home") && words.size() == 3) {
      planted_from = words[2];
    }
  }
  EXPECT_EQ(trees.size(), 1u) << plan;
  EXPECT_FALSE(trees.empty() || trees.begin()->empty()) << plan;
  if (!trees.empty()) {
    EXPECT_EQ(planted_from, *trees.begin()) << plan;
  }
  for (const char* target : {"maker_services", "ridod_tidewell", "plant_managed_install", "launch_stub_game"}) {
    EXPECT_NE(std::find(built.begin(), built.end(), target), built.end()) << target << " is not built: " << plan;
  }

  // How to sign in: what it prints signs in against the stand-in, and the
  // account the stand-in answers is the one it names.
  std::smatch phone, account, answered;
  ASSERT_TRUE(std::regex_search(plan, phone, std::regex("phone number ([0-9]+) and the code ([0-9]+)"))) << plan;
  ASSERT_TRUE(std::regex_search(plan, account, std::regex("account ([^ ]+) and the password ([^ ]+) "))) << plan;
  ASSERT_TRUE(std::regex_search(plan, answered, std::regex("answers the account ([^ \n]+)"))) << plan;
  const json::Value sent = page_post("/users/signin/phone/send", json::Value(json::Object{{"phone", phone[1].str()}}));
  EXPECT_EQ(json::to_text(sent), R"([200,"{\"data\":null}"])");
  for (const auto& [path, body] :
       {std::pair{std::string("/users/signin/phone/submit"),
                  json::Value(json::Object{{"phone", phone[1].str()}, {"code", phone[2].str()}})},
        std::pair{std::string("/users/signin/login"),
                  json::Value(json::Object{{"username", account[1].str()}, {"password", account[2].str()}})}}) {
    const json::Value reply = page_post(path, body);
    ASSERT_TRUE(reply.is_array() && reply.as_array().size() == 2) << json::to_text(reply);
    EXPECT_EQ(reply.as_array()[0], json::Value(200)) << path << ": " << json::to_text(reply);
    const auto account_answered = json::from_text<json::Value>(reply.as_array()[1].as_string());
    ASSERT_TRUE(account_answered) << json::to_text(reply);
    const json::Value* data = account_answered->as_object().find("data");
    ASSERT_NE(data, nullptr) << json::to_text(reply);
    EXPECT_EQ(string_member(*data, "nickname"), answered[1].str()) << path;
  }
}

}  // namespace
}  // namespace ridod::e2e
