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
// The shell's own reserved commands ("shell:*") are answered by the GTK
// host and the update's by the program, outside the dispatcher; their
// calls are read by the same readers those answer through
// (shell::read_reserved_call, Program::handle_reserved_command). And the
// block pages' commands carry the page's own request as one value, which
// the dispatcher's reader takes whole and the page's host reads later, by
// a reader of its own that refuses a key it does not list: each such
// request is handed to its host's reader too.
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

#include "blocks/cloud_saves/host/cloud_host.hpp"
#include "blocks/configuration/config_requests.hpp"
#include "blocks/download/download_host.hpp"
#include "blocks/game/game_requests.hpp"
#include "blocks/logs/logs_host.hpp"
#include "blocks/pages/tool_block.hpp"
#include "core/json/block_requests.hpp"
#include "core/json/json.hpp"
#include "core/payload/managed_call.hpp"
#include "core/payload/save_call.hpp"
#include "core/payload/task_error.hpp"
#include "program/support/hosted_program.hpp"
#include "program/update/app_update_service.hpp"
#include "shell/core/dispatcher.hpp"
#include "shell/core/reserved_calls.hpp"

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

// ---- the page's own request, read by its host

// Why a host's reader refused a value; nothing when it read it.
using NestedRefusal = std::optional<std::string>;
using NestedReader = NestedRefusal (*)(const json::Value&);

template <class T, class E>
NestedRefusal refusal_of(const Result<T, E>& read, std::string_view (*word)(E) = nullptr) {
  if (read) return std::nullopt;
  if constexpr (std::is_same_v<E, std::string>) {
    (void)word;
    return read.error();
  } else {
    return std::string(word(read.error()));
  }
}

template <class T>
NestedRefusal refusal_of_record(const json::Value& value) {
  auto read = json::from_value<T>(value);
  if (read) return std::nullopt;
  return read.error().display();
}

// One argument of a command that its host reads whole: which requests
// (by the leading part of their name; empty for any) and by what.
struct NestedArgument {
  std::string_view command;
  std::string_view key;
  std::string_view name_prefix;
  NestedReader read;
};

// As each host takes them; of the managed page's requests, those named
// "logs.", "config." and "cache." go to the hosts of those names, every
// other to the managed host.
const NestedArgument nested_arguments[] = {
    {"block_preview_save", "request", "",
     [](const json::Value& v) { return refusal_of(payload::read_save_call(v)); }},
    {"block_preview_savecloud", "request", "",
     [](const json::Value& v) { return refusal_of(blocks::cloud_host::read_savecloud_call(v)); }},
    {"block_preview_game", "request", "",
     [](const json::Value& v) { return refusal_of(blocks::game::read_game_block_request(v)); }},
    {"block_preview_game", "settings", "",
     [](const json::Value& v) { return refusal_of(blocks::game::read_folder_settings_value(v)); }},
    {"block_preview_tool", "request", "",
     [](const json::Value& v) -> NestedRefusal {
       if (blocks::read_tool_request(v)) return std::nullopt;
       return std::string("not a tool request");
     }},
    {"block_preview_download", "request", "",
     [](const json::Value& v) { return refusal_of(blocks::parse_download_request(v), payload::task_error_word); }},
    {"block_preview_preferences", "request", "",
     [](const json::Value& v) { return refusal_of_record<payload::PreferencesRequest>(v); }},
    {"block_preview_managed", "request", "logs.",
     [](const json::Value& v) { return refusal_of_record<blocks::logs::LogsCall>(v); }},
    {"block_preview_managed", "request", "config.",
     [](const json::Value& v) { return refusal_of(blocks::config::read_config_call(v)); }},
    {"block_preview_managed", "request", "cache.",
     [](const json::Value& v) { return refusal_of_record<payload::CacheCall>(v); }},
    {"block_preview_managed", "request", "",
     [](const json::Value& v) { return refusal_of(payload::read_managed_call(v)); }},
};

std::string request_name(const json::Value& request) {
  const json::Value* name = nullptr;
  if (request.is_object()) name = request.as_object().find("name");
  if (request.is_array() && !request.as_array().empty()) name = &request.as_array()[0];
  return name != nullptr && name->is_string() ? name->as_string() : std::string();
}

// The refusals of a call's nested arguments by their hosts' readers; a
// page request no reader is known for is told as well, so that a new
// page command cannot carry one unread.
std::vector<std::string> refused_nested_arguments(const FrontEndCall& call) {
  std::vector<std::string> refused;
  if (!call.args.is_object()) return refused;
  for (const auto& [key, value] : call.args.as_object()) {
    const NestedArgument* reader = nullptr;
    for (const auto& nested : nested_arguments) {
      if (nested.command == call.command && nested.key == key && request_name(value).starts_with(nested.name_prefix)) {
        reader = &nested;
        break;
      }
    }
    if (reader == nullptr) {
      if (key == "request") refused.push_back(call.text + "\n    no host's reader of its `request` is known");
      continue;
    }
    if (auto why = reader->read(value)) {
      refused.push_back(call.text + "\n    its `" + key + "` is refused by its host's reader: " + *why);
    }
  }
  return refused;
}

// ---- handing a call to the program

// The update's commands answer only where the program has an update
// service; this home's build has no feed, so the test gives it one, a real
// service whose feed is nowhere (no call here reaches its work).
void open_update_service(testing::HostedProgram& run) {
  if (run.ctx().states().update) return;
  program::AppUpdateSettings settings;
  settings.download_folder = run.local_data() / "updates";
  settings.running_version = "1.0.0";
  run.ctx().states().update = std::make_shared<program::AppUpdateService>(std::move(settings));
}

enum class Handed { answering, read_at_once, not_taken };

// Hands a call over as the shell does: the shell's own reserved commands
// to their reader (their effects need the GTK window), the program's
// reserved commands to the program, every other to the dispatcher.
Handed hand_over(testing::HostedProgram& run, shell::CommandCall call) {
  if (const auto reserved = shell::find_reserved_command(call.name)) {
    auto read = shell::read_reserved_call(*reserved, call);
    if (read) call.resolver.resolve(json::Value());
    else call.resolver.reject(std::move(read.error()));
    return Handed::read_at_once;
  }
  if (run.dispatcher().has_command(call.name)) {
    return run.dispatcher().dispatch_command(std::move(call)) ? Handed::answering : Handed::not_taken;
  }
  return run.program().handle_reserved_command(call) ? Handed::answering : Handed::not_taken;
}

// The calls the program's readers refuse, each with its refusal; every
// call is handed over from the main page, one after another.
std::vector<std::string> refused_calls(testing::HostedProgram& run, const std::vector<FrontEndCall>& calls,
                                       std::size_t& read) {
  std::vector<std::string> refused;
  // Kept until the program goes, so that a late answer has its promise.
  std::vector<std::shared_ptr<std::promise<std::pair<bool, json::Value>>>> pending;
  open_update_service(run);
  for (const auto& call : calls) {
    if (ending_commands.contains(call.command)) continue;
    for (auto& refusal : refused_nested_arguments(call)) refused.push_back(std::move(refusal));
    auto promise = std::make_shared<std::promise<std::pair<bool, json::Value>>>();
    auto answer = promise->get_future();
    shell::Resolver resolver([promise](bool ok, json::Value value) { promise->set_value({ok, std::move(value)}); });
    if (hand_over(run, shell::CommandCall{call.command, call.args, shell::CallerInfo{"main", "ridod://localhost"},
                                          resolver}) == Handed::not_taken) {
      refused.push_back(call.text + "\n    no reader of the program or the shell takes " + call.command);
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
    if (ending_commands.contains(call.command)) continue;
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
  // Missing calls are a failure, not a pass: CTest runs the front end's
  // unit run, which writes them, first (its fixture).
  ASSERT_TRUE(std::filesystem::is_directory(folder))
      << "the front end's tests kept no calls in " << folder << ": run frontend_unit first";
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
// told, whether the dispatcher, the shell or the program reads it, and so
// is a page's request its host's reader refuses; the same calls whole are
// not.
TEST(FrontEndCalls, ACallItsReaderRefusesIsTold) {
  struct Case {
    std::string_view command;
    std::string args;
    std::string_view told;  // empty: read as it is
  };
  const auto page = [](std::string_view envelope, std::string_view request) {
    return "{" + std::string(envelope) + R"(,"request":)" + std::string(request) + "}";
  };
  const std::string save = R"("generation":5,"seq":9,"installId":"i-1","pageSha256":")" + std::string(64, 'a') + R"(")";
  const std::string tool = R"("generation":5,"online":true,"pageSha256":")" + std::string(64, 'd') + R"(")";
  const Case cases[] = {
      {"ext_tool_launch", R"({"id":"overlay","gameDir":"D:\\","region":null})", "missing required key action"},
      {"ext_tool_launch", R"({"id":"overlay","action":7,"gameDir":null,"region":null})", "`action`"},
      {"ext_tool_launch", R"({"id":"overlay","action":"open","gameDir":null,"region":null})", ""},
      {"ext_tool_launch", R"({"id":"overlay","action":"open","gameDir":null,"regoin":null})", "sends `regoin`"},
      {"shell:update_install", R"({"rid":7})", ""},
      {"shell:update_install", R"({"releaseId":7})", "invalid args `rid`"},
      {"shell:window", R"({"op":"is_maximized"})", ""},
      {"shell:window", R"({"op":"minimize","opp":"minimize"})", "sends `opp`"},
      {"shell:event_unlisten", R"({"event":"ridod://update-download","eventID":3})", "invalid args `eventId`"},
      {"block_preview_save", page(save, R"({"name":"save.read","args":{"installId":"i-1"}})"), ""},
      {"block_preview_save", page(save, R"({"name":"save.read","args":{"instalId":"i-1"}})"), "its `request` is refused"},
      {"block_preview_save", page(save, R"({"nmae":"save.read","args":{"installId":"i-1"}})"), "its `request` is refused"},
      {"block_preview_tool", page(tool, R"({"name":"tool.state","args":{"toolId":"cleaner"}})"), ""},
      {"block_preview_tool", page(tool, R"({"name":"tool.state","args":{"toolID":"cleaner"}})"), "its `request` is refused"},
  };
  json::observe_argument_keys(note_key_read);
  testing::HostedProgram run;
  ASSERT_TRUE(run.register_commands());
  run.run_setup();
  for (const auto& known : cases) {
    auto value = json::from_text<json::Value>(known.args);
    ASSERT_TRUE(value) << known.args;
    std::size_t read = 0;
    const auto refused = refused_calls(run, {FrontEndCall{std::string(known.command), *value, known.args}}, read);
    EXPECT_EQ(read, 1u) << known.args;
    if (known.told.empty()) {
      EXPECT_TRUE(refused.empty()) << joined(refused);
    } else {
      const bool told = std::any_of(refused.begin(), refused.end(),
                                    [&](const std::string& line) { return line.find(known.told) != std::string::npos; });
      EXPECT_TRUE(told) << known.command << " " << known.args << ": not told `" << known.told << "`\n" << joined(refused);
    }
  }
}

}  // namespace
}  // namespace ridod::program
