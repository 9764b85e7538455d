// A tool's diagnostics folder taken into the package under its limits.
#include "commands/feedback/tool_diagnostics.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/temp_dir.hpp"

namespace ridod::feedback {
namespace {

using ridod::testing::TempDir;
using ridod::testing::write_bytes;

std::vector<std::string> tool_entry_names(const ToolDiagnosticsResult& result) {
  std::vector<std::string> names;
  for (const auto& f : result.files) names.push_back(f.name);
  return names;
}

TEST(ToolDiagnosticsFolder, TakesAllowedFilesAndNamesTheRest) {
  TempDir dir;
  write_bytes(dir / "diagnostics.json",
              R"({"files":[{"name":"app.log","about":"运行日志 token=abc"},{"name":"conf.ini","about":7}]})");
  write_bytes(dir / "app.log", "user path /home/bob/x token=SECRET\n");
  write_bytes(dir / "crash.dmp", "MDMP");
  write_bytes(dir / "conf.ini", "password=kept-as-is");
  write_bytes(dir / "bad.json", "{not json");
  write_bytes(dir / "NUL.txt", "x");
  write_bytes(dir / "com3.log", "x");
  write_bytes(dir / "has space.txt", "x");
  write_bytes(dir / "id-76561198012345678.txt", "steam");
  auto result = collect_tool_diagnostic_folder("poe-helper", dir.path(), {});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->status, diagnostics::ToolCheckOutcome::over_limit);
  EXPECT_EQ(tool_entry_names(*result),
            (std::vector<std::string>{"tools/poe-helper/diagnostics.json", "tools/poe-helper/app.log",
                                      "tools/poe-helper/bad.json", "tools/poe-helper/conf.ini",
                                      "tools/poe-helper/attachment-5.txt"}));
  EXPECT_EQ(result->dropped, (std::vector<std::string>{"NUL.txt", "com3.log", "crash.dmp", "has space.txt"}));
  EXPECT_EQ(result->files[1].bytes, "user path /home/<user>/x token=<redacted>\n");
  EXPECT_EQ(result->files[1].about, "运行日志 token=<redacted>");
  EXPECT_EQ(result->files[2].bytes, invalid_json_text);
  EXPECT_EQ(result->files[3].bytes, "password=kept-as-is");  // not a text kind: taken as read
  EXPECT_EQ(result->files[3].about, "工具提供的诊断文件");
  EXPECT_EQ(result->files[0].bytes.find("abc"), std::string::npos);
}

TEST(ToolDiagnosticsFolder, EntryAndFileLimits) {
  TempDir dir;
  write_bytes(dir / "diagnostics.json", "{}");
  for (int i = 0; i < 300; ++i) write_bytes(dir / ("f" + std::to_string(1000 + i) + ".txt"), "x");
  auto result = collect_tool_diagnostic_folder("t", dir.path(), {});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->files.size(), 20u);
  EXPECT_EQ(result->dropped.front(), "directoryEntryLimit");
  // 255 kept paths besides the manifest; 19 of them taken.
  EXPECT_EQ(result->dropped.size(), 1u + 255u - 19u);
}

// Credentials a tool wrote in its own log and in its own JSON reach the
// package without their values: each form of the redaction table, in each
// kind of text file the folder takes, and by key in a JSON document.
TEST(ToolDiagnosticsFolder, CredentialsInAToolsOwnFilesLeaveWithoutTheirValues) {
  TempDir dir;
  write_bytes(dir / "diagnostics.json", "{}");
  const std::string logged =
      "GET /api Authorization: Basic dXNlcjpwYXNzd29yZA==\n"
      "Proxy-Authorization: Basic cHJveHk6c2VjcmV0\n"
      "Authorization: Token 9f8e7d6c5b4a\n"
      "Cookie: session=s3cr3t; theme=dark\n"
      "Set-Cookie: sid=abc123; Path=/\n"
      "verify code=123456 {\"code\":\"8642\"}\n"
      "phone +86 138 0013 8000 or 138-0013-8000\n";
  for (const char* name : {"http.log", "http.txt", "http.csv"}) write_bytes(dir / name, logged);
  write_bytes(dir / "headers.json",
              R"({"Cookie":"session=s3cr3t","Set-Cookie":"sid=abc123","Proxy-Authorization":"Basic cHJveHk6c2VjcmV0",)"
              R"("code":"123456","note":"Authorization: Token 9f8e7d6c5b4a","phone":"138-0013-8000",)"
              R"("status":{"code":"SESSION_CHANGED","sms":{"code":8642}}})");
  auto result = collect_tool_diagnostic_folder("net-tool", dir.path(), {});
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->files.size(), 5u);
  for (const auto& file : result->files) {
    for (const char* secret : {"dXNlcjpwYXNzd29yZA", "cHJveHk6c2VjcmV0", "9f8e7d6c5b4a", "s3cr3t", "abc123", "123456",
                               "8642", "138 0013 8000", "138-0013-8000"}) {
      EXPECT_EQ(file.bytes.find(secret), std::string::npos) << file.name << " keeps " << secret << ": " << file.bytes;
    }
  }
  EXPECT_EQ(result->files[1].name, "tools/net-tool/headers.json");
  EXPECT_EQ(result->files[1].bytes,
            R"({"Cookie":"<redacted>","Proxy-Authorization":"<redacted>","Set-Cookie":"<redacted>",)"
            R"("code":"<redacted>","note":"Authorization: <redacted> <redacted>","phone":"<redacted>",)"
            R"("status":{"code":"SESSION_CHANGED","sms":{"code":"<redacted>"}}})");
  EXPECT_EQ(result->files[2].name, "tools/net-tool/http.csv");
  EXPECT_EQ(result->files[2].bytes,
            "GET /api Authorization: <redacted> <redacted>\n"
            "Proxy-Authorization: <redacted> <redacted>\n"
            "Authorization: <redacted> <redacted>\n"
            "Cookie: <redacted>\n"
            "Set-Cookie: <redacted>\n"
            "verify code=<redacted> {\"code\":<redacted>}\n"
            "phone +86 <redacted> or <redacted>\n");
}

// The forms a tool writes beyond the names the table once listed reach
// the package without their values, in its log and in its JSON alike,
// while the tool's exit code and the game's key stay for the maker.
TEST(ToolDiagnosticsFolder, SecretsOfEveryKindLeaveWithoutTheirValuesAndTheirNeighboursStay) {
  TempDir dir;
  write_bytes(dir / "diagnostics.json", "{}");
  write_bytes(dir / "net.log",
              "Authorization: Hawk id=\"dh37\", mac=\"6R4rV5iE\"\n"
              "X-Api-Key: k3yv4lue\n"
              "GET /cb?code=SplxlOBeZQQYbYS6WxSbIA&api_key=ak3y HTTP/1.1\n"
              "secret=s3cr3tv4l 验证码：246810 sms code: 975310\n"
              "phone (138) 0013-8000 or 1380 013 8000\n"
              "tool exit code: 1603\n");
  write_bytes(dir / "state.json", R"({"X-Api-Key":"k3yv4lue","smsCode":"246810","idToken":"t0k","gameKey":"gta6"})");
  auto result = collect_tool_diagnostic_folder("net-tool", dir.path(), {});
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->files.size(), 3u);
  for (const auto& file : result->files) {
    for (const char* secret : {"dh37", "6R4rV5iE", "k3yv4lue", "SplxlOBeZQQYbYS6WxSbIA", "ak3y", "s3cr3tv4l", "246810",
                               "975310", "0013-8000", "013 8000", "t0k"}) {
      EXPECT_EQ(file.bytes.find(secret), std::string::npos) << file.name << " keeps " << secret << ": " << file.bytes;
    }
  }
  EXPECT_EQ(result->files[1].name, "tools/net-tool/net.log");
  EXPECT_EQ(result->files[1].bytes,
            "Authorization: <redacted> <redacted>\n"
            "X-Api-Key: <redacted>\n"
            "GET /cb?code=<redacted>&api_key=<redacted> HTTP/1.1\n"
            "secret=<redacted> 验证码：<redacted> sms code: <redacted>\n"
            "phone <redacted> or <redacted>\n"
            "tool exit code: 1603\n");
  EXPECT_EQ(result->files[2].name, "tools/net-tool/state.json");
  EXPECT_EQ(result->files[2].bytes,
            R"({"X-Api-Key":"<redacted>","gameKey":"gta6","idToken":"<redacted>","smsCode":"<redacted>"})");
}

TEST(ToolDiagnosticsFolder, RedactsJsonByValue) {
  EXPECT_EQ(redact_diagnostic_json({}, R"({"password":"p","name":"n"})", true), R"({"name":"n","password":"<redacted>"})");
  EXPECT_EQ(redact_diagnostic_json({}, std::string("\xFF\xFE" "A\0", 4), false), "A");
  EXPECT_EQ(redact_diagnostic_json({}, "", true), invalid_json_text);
  EXPECT_EQ(redact_diagnostic_json({}, "", false), "");
}

TEST(ToolDiagnosticsRun, OutcomesOfOneTool) {
  TempDir dir;
  const std::string id = std::string(20, '1') + "-" + std::string(32, 'b');
  const auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(300); };
  ToolRunHooks missing{[] { return false; }, nullptr};
  EXPECT_EQ(collect_tool_diagnostics("tool-a", missing, dir.path(), id, std::nullopt, soon()).status,
            diagnostics::ToolCheckOutcome::not_installed);

  ToolRunHooks refused{[] { return true; }, [](const std::filesystem::path&, const std::optional<std::string>&) -> Result<void, std::string> {
                         return fail(std::string("工具诊断启动失败"));
                       }};
  EXPECT_EQ(collect_tool_diagnostics("tool-b", refused, dir.path(), id, std::nullopt, soon()).status,
            diagnostics::ToolCheckOutcome::spawn_failed);

  // Started, but it never writes its manifest (a folder of that name does
  // not count).
  ToolRunHooks silent{[] { return true; }, [](const std::filesystem::path& folder, const std::optional<std::string>&) -> Result<void, std::string> {
                        std::filesystem::create_directory(folder / "diagnostics.json");
                        return ok;
                      }};
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(collect_tool_diagnostics("tool-c", silent, dir.path(), id, std::nullopt, soon()).status,
            diagnostics::ToolCheckOutcome::timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(250));

  // A tool that writes its files a moment after it was started.
  std::jthread writer;
  ToolRunHooks good{[] { return true; }, [&writer](const std::filesystem::path& folder, const std::optional<std::string>&) -> Result<void, std::string> {
                      writer = std::jthread([folder] {
                        std::this_thread::sleep_for(std::chrono::milliseconds(150));
                        write_bytes(folder / "app.log", "game at /games/Title/x.exe");
                        write_bytes(folder / "diagnostics.json", R"({"files":[]})");
                      });
                      return ok;
                    }};
  auto result = collect_tool_diagnostics("tool-d", good, dir.path(), id, std::string("/games/Title"),
                                         std::chrono::steady_clock::now() + std::chrono::seconds(5));
  EXPECT_EQ(result.status, diagnostics::ToolCheckOutcome::ok);
  ASSERT_EQ(result.files.size(), 2u);
  EXPECT_EQ(result.files[1].bytes, "game at <game>/x.exe");

  // The same feedback and tool again: the folder exists, the tool is not started.
  int starts = 0;
  ToolRunHooks counted{[] { return true; }, [&starts](const std::filesystem::path&, const std::optional<std::string>&) -> Result<void, std::string> {
                         ++starts;
                         return ok;
                       }};
  auto again = collect_tool_diagnostics("tool-d", counted, dir.path(), id, std::nullopt, soon());
  EXPECT_EQ(again.status, diagnostics::ToolCheckOutcome::over_limit);
  EXPECT_EQ(again.dropped, std::vector<std::string>{"diagnosticsUnavailable"});
  EXPECT_EQ(starts, 0);
}

}  // namespace
}  // namespace ridod::feedback
