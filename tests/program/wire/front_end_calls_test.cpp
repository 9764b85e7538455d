// The calls the front end makes, read by the real program.
//
// The front end's tests fake the back end from its recorded forms, and the
// fake bridge keeps every call they saw the front end make (front_end/src/
// test/wire.ts writes them, one JSON object a line, into the folder named
// by RIDOD_WIRE_CALLS_DIR). Here the whole program, as the shell hosts it,
// is handed each of those calls from the main page, and none may be refused
// by its command's reader: an argument missing, of another type or named
// otherwise than the reader takes is a call the front end makes in a form
// the back end never accepts, whatever either side's own tests say.
//
// The keys of each call are held against the keys its command's reader
// asks for (every reader names them as it reads: json::note_argument_key):
// a reader ignores a key it does not know, so a misspelt optional argument
// would otherwise be read as absent. And every command the back end records
// an answer of must have at least one call kept, so that no command's calls
// go unread.
//
// Only the reading is judged. A command's body may go on to fail (the
// front end's tests name tools, games and folders this home does not
// have) or take its time; what it answers after its arguments were read is
// not this test's concern, so a call still unanswered after a moment has
// passed its reader, which runs before any of the body's work.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/json/json.hpp"
#include "program/support/hosted_program.hpp"
#include "shell/core/dispatcher.hpp"

namespace ridod::program {
namespace {

struct FrontEndCall {
  std::string command;
  json::Value args;
  std::string text;  // as kept, for the failure's message
};

std::filesystem::path calls_folder() {
  if (const char* folder = std::getenv("RIDOD_WIRE_CALLS_DIR"); folder != nullptr && *folder != '\0') return folder;
  return RIDOD_WIRE_CALLS_DIR;
}

// Every kept call, each distinct one once, in the order of the files' names.
std::vector<FrontEndCall> kept_calls(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() == ".jsonl") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::set<std::string> seen;
  std::vector<FrontEndCall> calls;
  for (const auto& file : files) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || !seen.insert(line).second) continue;
      auto value = json::from_text<json::Value>(line);
      EXPECT_TRUE(value && value->is_object()) << file << ": " << line;
      if (!value || !value->is_object()) continue;
      const json::Value* command = value->as_object().find("cmd");
      const json::Value* args = value->as_object().find("args");
      if (command == nullptr || !command->is_string() || args == nullptr) continue;
      calls.push_back({command->as_string(), *args, line});
    }
  }
  return calls;
}

// Commands whose body ends the program the test runs in; their arguments
// are none, which the reader's own tests hold.
const std::set<std::string, std::less<>> ending_commands = {"quit_app"};

// The keys each command's reader asked for, as the readers tell them.
struct KeysRead {
  std::mutex lock;
  std::map<std::string, std::set<std::string>, std::less<>> by_command;
};
KeysRead& keys_read() {
  static KeysRead keys;
  return keys;
}
void note_key_read(std::string_view command, std::string_view key) {
  auto& keys = keys_read();
  std::lock_guard guard(keys.lock);
  auto found = keys.by_command.find(command);
  if (found == keys.by_command.end()) found = keys.by_command.emplace(std::string(command), std::set<std::string>{}).first;
  found->second.emplace(key);
}

// The keys of a call that its command's reader never asked for, in any of
// the calls handed to it.
std::vector<std::string> unread_keys(const FrontEndCall& call) {
  std::vector<std::string> unread;
  if (!call.args.is_object()) return unread;
  auto& keys = keys_read();
  std::lock_guard guard(keys.lock);
  const auto found = keys.by_command.find(call.command);
  for (const auto& [key, value] : call.args.as_object()) {
    if (found == keys.by_command.end() || !found->second.contains(key)) unread.push_back(key);
  }
  return unread;
}

bool is_reader_refusal(const json::Value& error) {
  return error.is_string() && error.as_string().starts_with("invalid args `");
}

// The calls the program's readers refuse, each with its refusal; every
// call is handed over from the main page, one after another.
std::vector<std::string> refused_calls(testing::HostedProgram& run, const std::vector<FrontEndCall>& calls,
                                       std::size_t& read) {
  std::vector<std::string> refused;
  // Kept until the program goes, so that a late answer has its promise.
  std::vector<std::shared_ptr<std::promise<std::pair<bool, json::Value>>>> pending;
  for (const auto& call : calls) {
    if (ending_commands.contains(call.command) || !run.dispatcher().has_command(call.command)) continue;
    auto promise = std::make_shared<std::promise<std::pair<bool, json::Value>>>();
    auto answer = promise->get_future();
    shell::Resolver resolver([promise](bool ok, json::Value value) { promise->set_value({ok, std::move(value)}); });
    if (!run.dispatcher().dispatch_command(
            shell::CommandCall{call.command, call.args, shell::CallerInfo{"main", "ridod://localhost"}, resolver})) {
      refused.push_back(call.text + "\n    not dispatched");
      continue;
    }
    read += 1;
    if (answer.wait_for(std::chrono::milliseconds(500)) != std::future_status::ready) {
      pending.push_back(promise);
      continue;
    }
    const auto [ok, value] = answer.get();
    if (!ok && is_reader_refusal(value)) refused.push_back(call.text + "\n    refused: " + value.as_string());
  }
  for (const auto& call : calls) {
    if (ending_commands.contains(call.command) || !run.dispatcher().has_command(call.command)) continue;
    for (const auto& key : unread_keys(call)) {
      refused.push_back(call.text + "\n    sends `" + key + "`, which the reader of " + call.command + " never reads");
    }
  }
  return refused;
}

// Recorded commands no page of the front end calls: the link page offers
// connect, reconnect, cancel and unlink; repeating a failed step is the
// back end's own command, which no page asks for.
const std::set<std::string, std::less<>> uncalled_commands = {"account_link_poe_retry"};

// The commands the back end records answers of (tests/wire/commands).
std::set<std::string> recorded_commands() {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(RIDOD_WIRE_FOLDER) / "commands")) {
    if (entry.path().extension() != ".json") continue;
    std::ifstream in(entry.path());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto value = json::from_text<json::Value>(text);
    EXPECT_TRUE(value && value->is_object()) << entry.path();
    if (!value || !value->is_object()) continue;
    const json::Value* command = value->as_object().find("command");
    if (command != nullptr && command->is_string()) names.insert(command->as_string());
  }
  return names;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += "  " + line + "\n";
  return out;
}

TEST(FrontEndCalls, EveryCallTheFrontEndMakesPassesItsCommandsReader) {
  const auto folder = calls_folder();
  if (!std::filesystem::is_directory(folder)) {
    GTEST_SKIP() << "the front end's tests kept no calls in " << folder << " (CTest runs them first)";
  }
  const auto calls = kept_calls(folder);
  ASSERT_FALSE(calls.empty()) << "the front end's tests kept no call in " << folder;
  std::set<std::string> called;
  for (const auto& call : calls) called.insert(call.command);
  std::vector<std::string> never_called;
  for (const auto& command : recorded_commands()) {
    if (!called.contains(command) && !uncalled_commands.contains(command)) never_called.push_back(command);
  }
  EXPECT_TRUE(never_called.empty()) << never_called.size()
                                    << " recorded commands have no call the front end's tests kept, so their "
                                       "readers never read what the front end sends:\n"
                                    << joined(never_called);
  json::observe_argument_keys(note_key_read);
  testing::HostedProgram run;
  ASSERT_TRUE(run.register_commands());
  run.run_setup();
  std::size_t read = 0;
  const auto refused = refused_calls(run, calls, read);
  EXPECT_TRUE(refused.empty()) << refused.size() << " calls of the front end are refused by their command's reader:\n"
                               << joined(refused);
  EXPECT_GT(read, 0u);
}

// The check itself: a call missing an argument its reader requires,
// giving one of another type, or naming one its reader never reads, is
// told; the same call whole is not.
TEST(FrontEndCalls, ACallItsReaderRefusesIsTold) {
  json::observe_argument_keys(note_key_read);
  testing::HostedProgram run;
  ASSERT_TRUE(run.register_commands());
  run.run_setup();
  const auto call = [](std::string text) {
    auto value = json::from_text<json::Value>(text);
    EXPECT_TRUE(value) << text;
    return FrontEndCall{"ext_tool_launch", value ? std::move(*value) : json::Value(), text};
  };
  std::size_t read = 0;
  const auto refused = refused_calls(run,
                                     {call(R"({"id":"overlay","gameDir":"D:\\","region":null})"),
                                      call(R"({"id":"overlay","action":7,"gameDir":null,"region":null})"),
                                      call(R"({"id":"overlay","action":"open","gameDir":null,"region":null})"),
                                      call(R"({"id":"overlay","action":"open","gameDir":null,"regoin":null})")},
                                     read);
  ASSERT_EQ(refused.size(), 3u) << joined(refused);
  EXPECT_NE(refused[0].find("missing required key action"), std::string::npos) << refused[0];
  EXPECT_NE(refused[1].find("`action`"), std::string::npos) << refused[1];
  EXPECT_NE(refused[2].find("sends `regoin`"), std::string::npos) << refused[2];
  EXPECT_EQ(read, 4u);
}

}  // namespace
}  // namespace ridod::program
