#include "program/support/program_fixture.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <asio/post.hpp>

#include "core/json/json.hpp"
#include "support/log_capture.hpp"
#include "support/own_process_case.hpp"

// POSIX leaves this declaration to the program. Passing it to posix_spawn gives a started tool the
// environment as it stands then, the fixture's HOME and WINEPREFIX included.
extern char** environ;

namespace ridod::program::testing {
namespace {

namespace stdfs = std::filesystem;

// Doubles each backslash, as string values in a hive's text need: C:\Tools\demo becomes
// C:\\Tools\\demo. Quotes pass through unescaped, so callers must not hand in text that holds
// them.
std::string hive_text(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\') out += "\\\\";
    else out.push_back(c);
  }
  return out;
}

// Answers are used up in the order they were scripted: after one scripted true, a first confirm
// gives true and a second falls back to false. It takes no lock itself, so the caller must hold
// the mutex that guards the deque.
template <class T>
T take_front_or(std::deque<T>& scripted, T otherwise) {
  if (scripted.empty()) return otherwise;
  T answer = std::move(scripted.front());
  scripted.pop_front();
  return answer;
}

// Each callback is filled with a no-op, since calling an empty std::function throws. Work handed
// to spawn or spawn_blocking is dropped without being run, so no test may wait for its effects.
shell::LifecycleHost idle_lifecycle_host() {
  shell::LifecycleHost host;
  host.emit = [](std::string_view, json::Value) {};
  host.enter_exiting_mode = [] {};
  host.spawn = [](std::function<void()>) {};
  host.spawn_blocking = [](std::function<void()>) {};
  host.request_exit = [](std::int32_t) {};
  host.flush_reports_for_exit = [] {};
  host.remove_running_marker = [] {};
  host.resume_reports = [] {};
  host.clear_exiting = [] {};
  return host;
}

// The program's identity, without a front end to serve.
shell::AppContext test_app_context() {
  // Static, so the empty pack outlives each AssetTable built from it.
  static const shell::AssetPack no_assets{};
  return shell::AppContext{std::string(shell::product_name), std::string(shell::app_version),
                           std::string(shell::app_identifier), {}, {}, shell::AssetTable(no_assets), {}};
}

}  // namespace

void ScriptedDialogs::script_confirm(bool answer) {
  std::lock_guard lock(mutex_);
  confirms_.push_back(answer);
}
void ScriptedDialogs::script_choice(std::optional<std::string> answer) {
  std::lock_guard lock(mutex_);
  choices_.push_back(std::move(answer));
}
void ScriptedDialogs::script_folder(std::optional<stdfs::path> answer) {
  std::lock_guard lock(mutex_);
  folders_.push_back(std::move(answer));
}
void ScriptedDialogs::script_save_file(std::optional<shell::SaveFileChoice> answer) {
  std::lock_guard lock(mutex_);
  save_files_.push_back(std::move(answer));
}
std::vector<ScriptedDialogs::Asked> ScriptedDialogs::asked() const {
  std::lock_guard lock(mutex_);
  return asked_;
}

// The question is recorded and its answer taken under one lock, so with concurrent callers the
// order in asked() is also the order in which scripted answers were given out.
bool ScriptedDialogs::confirm(const shell::ConfirmDialogRequest& request) {
  std::lock_guard lock(mutex_);
  asked_.push_back({"confirm", request.title, request.message});
  return take_front_or(confirms_, false);
}
// A scripted nullopt and an empty script look the same to the program; only asked() shows that the
// question was put.
std::optional<std::string> ScriptedDialogs::choose(const shell::ChoiceDialogRequest& request) {
  std::lock_guard lock(mutex_);
  asked_.push_back({"choose", request.title, request.message});
  return take_front_or(choices_, std::optional<std::string>());
}
std::optional<stdfs::path> ScriptedDialogs::pick_folder(const shell::FolderDialogRequest& request) {
  std::lock_guard lock(mutex_);
  asked_.push_back({"folder", request.title, {}});
  return take_front_or(folders_, std::optional<stdfs::path>());
}
std::optional<shell::SaveFileChoice> ScriptedDialogs::pick_save_file(const shell::SaveFileDialogRequest& request) {
  std::lock_guard lock(mutex_);
  // The message slot carries the proposed file name here, so a test can check the suggestion
  // through asked().
  asked_.push_back({"saveFile", request.title, request.proposed_name});
  return take_front_or(save_files_, std::optional<shell::SaveFileChoice>());
}

TestShellHost::TestShellHost()
    : context_(test_app_context()), lifecycle_(idle_lifecycle_host(), std::make_shared<shell::NoExternalTools>()) {}

// A labelled event gets its label and a colon in front: event "tick" sent to "main" is recorded as
// "main:tick", a space and the payload, while a broadcast starts with "tick" itself.
void TestShellHost::emit(std::string_view event, json::Value payload, std::optional<std::string_view> to_label) {
  std::lock_guard lock(mutex_);
  events_.push_back((to_label ? std::string(*to_label) + ":" : std::string()) + std::string(event) + " " +
                    json::to_canonical_text(payload));
}

void TestShellHost::evaluate_in_view_later(std::string, std::string) {}

bool TestShellHost::open_folder(const stdfs::path&) { return false; }

void TestShellHost::show_running_tools(std::vector<shell::TrayToolEntry> tools) {
  std::lock_guard lock(mutex_);
  tray_lists_.push_back(std::move(tools));
}

std::vector<std::vector<shell::TrayToolEntry>> TestShellHost::tray_lists() const {
  std::lock_guard lock(mutex_);
  return tray_lists_;
}

void TestShellHost::set_monitors(std::vector<shell::MonitorFact> monitors) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(monitors);
}

// Nullopt means no monitors were ever set, which differs from an empty list passed to
// set_monitors.
std::optional<std::vector<shell::MonitorFact>> TestShellHost::monitors() const {
  std::lock_guard lock(mutex_);
  return monitors_;
}

std::vector<std::string> TestShellHost::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

ProgramFixture::ProgramFixture()
    : home_env_("HOME", home_.path().c_str()),
      data_env_("XDG_DATA_HOME", (home_.path() / ".local" / "share").c_str()),
      config_env_("XDG_CONFIG_HOME", (home_.path() / ".config").c_str()),
      cache_env_("XDG_CACHE_HOME", (home_.path() / ".cache").c_str()),
      prefix_env_("WINEPREFIX", (home_.path() / ".wine").c_str()),
      keys_(signed_sources::SignedSourceKeyTexts{key_.public_key_base64(), key_.public_key_base64()}),
      runtime_(async::Runtime::Options{2, 4}),
      dispatcher_([this](std::function<void()> work) { asio::post(runtime_.executor(), std::move(work)); }),
      cell_(std::make_shared<shell::ShellHostCell>(&host_)) {
  // The program's setup keeps a log sink that is in place: with the test
  // process's own in place first (in a folder that lasts as long as the
  // process), no case's setup leaves the process's one sink in a home that
  // goes away with the case, where every later line would be lost. A case
  // in a process of its own keeps the setup's sink in its home, beside the
  // reports' own, as the program has them: the process goes with the case.
  if (!ridod::testing::case_has_own_process()) (void)ridod::testing::installed_test_log();
  stdfs::create_directories(home() / ".local" / "share");
  stdfs::create_directories(home() / ".config");
  // A Wine prefix with its C: drive and an empty user hive.
  stdfs::create_directories(drive_c());
  // The link's target is relative to dosdevices, so "../drive_c" leads to the prefix's own drive_c
  // wherever the temporary home lies.
  stdfs::create_directories(wine_prefix() / "dosdevices");
  stdfs::create_directory_symlink("../drive_c", wine_prefix() / "dosdevices" / "c:");
  // install_tool appends to this file, so the header has to be written before any tool is
  // installed.
  ridod::testing::write_bytes(wine_prefix() / "user.reg", "WINE REGISTRY Version 2\n\n");
  // The context is built last, which is why it is held in an optional: resolve_data_folders must
  // run with the environment already pointing into the home.
  context_.emplace(cell_, host_, runtime_, dispatcher_, resolve_data_folders());
}

// Tasks may still use the context, the host and the cell, so the runtime stops before the cell is
// cleared and before any member is destroyed. The environment is restored and the home removed
// only after that, as those members were declared first.
ProgramFixture::~ProgramFixture() {
  runtime_.shutdown();
  cell_->clear();
}

stdfs::path ProgramFixture::data_folder() const {
  return home() / ".local" / "share" / std::string(shell::app_identifier);
}

stdfs::path ProgramFixture::roaming_folder() const {
  return home() / ".config" / std::string(shell::app_identifier);
}

// Makes up to 100 passes with 20 ms between them, about two seconds, and stops at the first pass
// that finds a match. Reports queued after that pass are not in the result, so a test expecting
// several must not rely on the count. An empty result means the time ran out.
std::vector<std::string> ProgramFixture::queued_reports_holding(std::string_view piece) const {
  std::vector<std::string> queued;
  const auto queue = roaming_folder() / "reports" / "queue";
  for (int i = 0; i < 100 && queued.empty(); ++i) {
    // The error_code forms keep a queue folder that does not exist yet from throwing; that pass
    // simply finds nothing.
    std::error_code error;
    for (stdfs::directory_iterator it(queue, error), end; !error && it != end; it.increment(error)) {
      std::string text = ridod::testing::read_bytes(it->path());
      if (text.find(piece) != std::string::npos) queued.push_back(std::move(text));
    }
    if (queued.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return queued;
}

std::future<CommandReply> ProgramFixture::start_call(std::string name, const std::string& args) {
  // Shared, because the resolver's callback can outlive this function and has to be copyable. The
  // promise takes one answer only; a second set_value would throw.
  auto promise = std::make_shared<std::promise<CommandReply>>();
  auto future = promise->get_future();
  shell::Resolver resolver([promise](bool ok, json::Value value) { promise->set_value(CommandReply{ok, std::move(value)}); });
  auto payload = json::from_text<json::Value>(args);
  // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
  // Malformed args therefore mark the test as failed, yet the command still goes out with a
  // default value.
  EXPECT_TRUE(payload) << args;
  EXPECT_TRUE(dispatcher_.dispatch_command(shell::CommandCall{std::move(name),
                                                              payload ? std::move(*payload) : json::Value(),
                                                              shell::CallerInfo{"main", "ridod://localhost"}, resolver}));
  return future;
}

CommandReply ProgramFixture::call(std::string name, const std::string& args) {
  auto future = start_call(std::move(name), args);
  // After a timeout the caller gets ok == false and a default value. A late answer does no harm,
  // because the resolver still holds the shared promise.
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "no answer";
    return {};
  }
  return future.get();
}

void ProgramFixture::plant_tools_catalogue(const std::vector<std::string>& tools,
                                           const std::vector<std::string>& runtimes, std::string_view features) {
  // The entries are pasted in as raw JSON, so each must be a complete object: two tools A and B
  // give "tools": [A,B]. The "runtimes" member is left out altogether when there are none.
  std::string text = R"({"schema": 1, "seq": 5, "features": )" + std::string(features) + ", ";
  if (!runtimes.empty()) {
    text += R"("runtimes": [)";
    for (std::size_t i = 0; i < runtimes.size(); ++i) text += (i ? "," : "") + runtimes[i];
    text += "], ";
  }
  text += R"("tools": [)";
  for (std::size_t i = 0; i < tools.size(); ++i) text += (i ? "," : "") + tools[i];
  text += "]}";
  // The signature covers the exact bytes of the text, so nothing may change it after signing. It
  // is accepted because the constructor installed this same key as the program's.
  auto accepted = signed_sources::accept_signed_document(
      signed_sources::tools_source(data_folder()), signed_sources::CacheLayout::v2,
      signed_sources::Signed{text, key_.sign(text, "t")}, signed_sources::tools_manifest_verifier({}));
  // ASSERT leaves only this function, so a test goes on after a refused catalogue unless it checks
  // for the fatal failure.
  ASSERT_TRUE(accepted) << signed_sources::kind_name(accepted.error());
}

stdfs::path ProgramFixture::install_tool(const std::string& key, const std::string& folder, const std::string& exe,
                                         const stdfs::path& program) {
  const auto dir = drive_c() / "Tools" / folder;
  stdfs::create_directories(dir);
  stdfs::copy_file(program, dir / exe, stdfs::copy_options::overwrite_existing);
  // The copy takes over the source's permissions; adding the owner's makes sure RunningTool can
  // execute it.
  stdfs::permissions(dir / exe, stdfs::perms::owner_all, stdfs::perm_options::add);
  // Opened for appending, so tools installed earlier keep their entries. Installing the same key
  // twice leaves two entries in the file.
  std::ofstream(wine_prefix() / "user.reg", std::ios::app)
      << "[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\" << key
      << "] 1\n\"DisplayVersion\"=\"1.0.0\"\n\"InstallLocation\"=\"" << hive_text("C:\\Tools\\" + folder)
      << "\"\n\n";
  return dir / exe;
}

RunningTool::RunningTool(const stdfs::path& image) {
  const std::string program = image.string();
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("--ridod-launch"), nullptr};
  // posix_spawn leaves the pid unspecified on failure, so it is reset for started() and the
  // destructor to rely on.
  if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  if (pid_ > 0) {
    // This thread is the one place the child is reaped, and the pid is copied in so that it does
    // not touch the object.
    ended_ = std::async(std::launch::async, [pid = pid_] {
      int status = 0;
      ::waitpid(pid, &status, 0);
      return status;
    });
  }
}

RunningTool::~RunningTool() {
  // A child already reaped is not signalled, as its pid may belong to another process by then. One
  // still running has to be killed first, because the future's own destructor would otherwise
  // block until the tool quit by itself.
  if (pid_ > 0 && ended_.valid() && ended_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    ::kill(pid_, SIGKILL);
    ended_.wait();
  }
}

// Gives the raw waitpid status, to be read with WIFEXITED, WIFSIGNALED and the like. get() empties
// the future, so the status can be taken once; later calls return nullopt.
std::optional<int> RunningTool::ended_within(std::chrono::milliseconds limit) {
  if (!ended_.valid() || ended_.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return ended_.get();
}

}  // namespace ridod::program::testing
