// The install, start, running and consent commands through the
// dispatcher as the program registers them and as the page calls them, on
// the program's services with the test's own installer runs, signer and
// clock: a temporary data folder, a Wine prefix whose uninstall entries
// lead to native stand-in tools, the local HTTPS server serving the signed
// catalogue and the installer packages, installers that write their
// uninstall entry, and real processes.
#include "program/tools/ext_tools_commands.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <asio/post.hpp>

#include "commands/cloud_save_settings/cloud_save_settings.hpp"
#include "commands/consent/consent.hpp"
#include "commands/ext_tools/tool_block_answers.hpp"
#include "commands/signed_sources/signed_fixture.hpp"
#include "core/crypto/sha256.hpp"
#include "discovery/discovery_fixture.hpp"
#include "shell/core/lifecycle.hpp"
#include "support/temp_dir.hpp"

namespace ridod::ext_tools {
namespace {

using namespace std::chrono_literals;
using signed_sources::testing_support::SignedFixture;
using shell::CallerInfo;
using shell::CommandCall;
using shell::Dispatcher;
using shell::Resolver;
namespace stdfs = std::filesystem;

// What a command's resolver was given. The default, ok false with an empty value, is also what
// call() returns after recording a failure when no answer came in time.
struct CommandReply {
  bool ok = false;
  json::Value value;
};

// Reads the whole file in binary, so line ends are compared as written. A file that does not exist
// gives an empty string rather than an error; the polling loops below rely on that while a tool
// has yet to write its arguments.
std::string read_text(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Doubles each backslash, as string values in a Wine registry file need: C:\Tools\Map becomes
// C:\\Tools\\Map. Quotes pass through unchanged, so a path handed in must not contain one.
std::string reg_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else out.push_back(c);
  }
  return out;
}

// One uninstall section as it stands in user.reg. The location is escaped here, but the key and
// the version go in as given, so they must hold no backslash, quote or bracket. The blank line at
// the end keeps sections appended one after another apart.
std::string uninstall_section(const std::string& key, const std::string& version, const std::string& location) {
  return "[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\" + key + "] 1\n\"DisplayVersion\"=\"" +
         version + "\"\n\"InstallLocation\"=\"" + reg_text(location) + "\"\n\n";
}

struct PackageForm {
  std::string url_path;
  std::string bytes;
};

// Holds the whole tool machinery of one test. The constructor takes the program's services,
// replaces those that reach outside the test, and registers the commands on dispatcher_. A test
// then usually places or serves its tools, calls load_catalogue, and sends commands with call().
// The replaced services read the members below at the time they are used, so a test changes the
// outcome by setting signer_answer_ or extra_processes_ between calls.
class ToolCommandsTest : public SignedFixture {
protected:
  ToolCommandsTest() {
    stdfs::create_directories(machine_.prefix() / "dosdevices");
    // The link target is relative to dosdevices, so it leads to the drive_c folder beside it, and
    // C:\Tools\Map is found at drive_c/Tools/Map. A symlink may be made before its target exists,
    // so the order of these lines does not matter.
    stdfs::create_directory_symlink("../drive_c", machine_.prefix() / "dosdevices" / "c:");
    stdfs::create_directories(machine_.drive_c());
    // Starts with the header and no section, so no tool counts as installed until register_entry
    // or an installer script appends its entry.
    machine_.write(machine_.prefix() / "user.reg", "WINE REGISTRY Version 2\n\n");
    // Begins with the services the program itself uses. A field that is not replaced below keeps
    // the program's behaviour, so a new service that touches the real user's data needs its own
    // replacement here.
    ExtToolsServices services = program::program_ext_tools_services([](bool) {}, [this] { return machine_.machine(); });
    services.catalogue.data_folder = [this]() -> Result<stdfs::path, std::string> { return data(); };
    services.catalogue.retry.pause = 20ms;
    services.roaming_folder = [this]() -> std::optional<stdfs::path> { return dir_.path() / "roaming"; };
    // Events are kept as the name, a space and the canonical JSON text, which lets tests compare
    // whole strings without caring about the order in which the keys were set.
    services.emit = [this](std::string_view event, json::Value payload) {
      std::lock_guard lock(mutex_);
      events_.push_back(std::string(event) + " " + json::to_canonical_text(payload));
    };
    services.log = [this](std::string line) {
      std::lock_guard lock(mutex_);
      logged_.push_back(std::move(line));
    };
    // The first value is the pinned signer, the second the check of the installer file. The check
    // returns signer_answer_ as it is at that moment and takes no lock, so a test sets it before
    // it starts the install that will read it.
    services.signer = InstallerSigner{std::string(40, 'A'), [this](platform::File&) -> Result<std::string, SignerCheckError> {
                                        return signer_answer_;
                                      }};
    // Runs the real installer script with a limit of 3 seconds and notes the prefix it was given.
    // A script in these tests that should succeed must therefore end well within 3 seconds,
    // including any sleep added to it.
    services.run_installer = [this](platform::File& installer, const std::vector<std::string>& args,
                                    const stdfs::path& wine_prefix) {
      {
        // The lock covers only this note. Held across the run below, it would block events, logs
        // and process snapshots for as long as the installer works, and tests look at those while
        // an installer is running.
        std::lock_guard lock(mutex_);
        installer_prefixes_.push_back(wine_prefix);
      }
      return run_installer_program(installer, args, 3s, wine_prefix);
    };
    services.download.retry_delays = {10ms, 10ms, 10ms};
    services.confirm_window = 600ms;
    services.watch_limit = 1500ms;
    services.quit_wait = 3s;
    services.wine_prefix = machine_.prefix();
    services.is_exiting = [] { return false; };
    // A fixed time, so the "at" value in the last-launch file can be compared as text.
    services.now_text = [] { return std::string("2026-12-15T21:06:05+00:00"); };
    // The list is taken afresh at each call, so tools started and ended by the test show up as
    // they are. A failure to read the processes is passed on unchanged.
    services.snapshot = [this]() -> Result<std::vector<platform::RunningProcess>, IoError> {
      auto rows = platform::snapshot_running_processes();
      if (!rows) return rows;
      // The machine's own processes (the tools these tests start), less the
      // GTA6 game another test may be running beside this one: the game
      // these tests see running is only the one they plant.
      std::erase_if(*rows, [](const platform::RunningProcess& p) { return p.name == "game_scarlett_master.exe"; });
      std::lock_guard lock(mutex_);
      // Planted rows are added after the erase above. In the other order a planted
      // game_scarlett_master.exe would be removed as well, and the test of play would no longer
      // see its running game.
      if (extra_processes_) rows->insert(rows->end(), extra_processes_->begin(), extra_processes_->end());
      return rows;
    };
    // Keeps a report as one line of kind, code, tool id, game and game folder, with "-" where
    // there is no folder. An early end with code 1 of the tool fail reads "ToolExitedEarly:1 fail
    // poe2 -".
    services.record_event = [this](std::string_view kind, const std::string& code, const content_rules::ToolEntry& entry,
                                   const std::optional<std::string>& game_dir) {
      std::lock_guard lock(mutex_);
      recorded_.push_back(std::string(kind) + ":" + code + " " + entry.id + " " + entry.game + " " +
                          game_dir.value_or("-"));
    };
    // From here on the services are const and shared with the registered commands, so later
    // changes by a test go through the members that the lambdas read, not through the services.
    services_ = std::make_shared<const ExtToolsServices>(std::move(services));
    // An EXPECT and not an ASSERT, because the ASSERT macros return from the function and cannot
    // be used in a constructor.
    EXPECT_TRUE(program::register_ext_tools_commands(dispatcher_, state_, services_, runtime_));
  }

  // Only names the folder. It is not created here, which lets a test check that a refused command
  // left nothing below it.
  stdfs::path data() const { return dir_.path() / "local"; }

  // Sends a command as the page would and blocks until its answer arrives. The handler's work is
  // posted to the runtime, so this must run on the test's thread or one of its own; on a
  // one-thread runtime's own thread it would wait for work that cannot start. Arguments that are
  // not valid JSON fail the test and go out as an empty value.
  CommandReply call(std::string name, const std::string& args) {
    auto promise = std::make_shared<std::promise<CommandReply>>();
    auto future = promise->get_future();
    // The resolver shares ownership of the promise. If the answer comes only after the wait below
    // has given up, the promise is still alive to take it, although this function has returned.
    Resolver resolver([promise](bool ok, json::Value value) { promise->set_value(CommandReply{ok, std::move(value)}); });
    auto payload = json::from_text<json::Value>(args);
    EXPECT_TRUE(payload) << args;
    EXPECT_TRUE(dispatcher_.dispatch_command(CommandCall{std::move(name), payload ? std::move(*payload) : json::Value(),
                                                         CallerInfo{"main", "ridod://localhost"}, resolver}));
    if (future.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return {};
    }
    return future.get();
  }

  // The installed program of a tool: the stand-in with its mode.
  stdfs::path place_tool(const std::string& folder, const std::string& exe, const std::string& mode) {
    const auto dir = machine_.drive_c() / "Tools" / folder;
    stdfs::create_directories(dir);
    stdfs::copy_file(RIDOD_STUB_TOOL, dir / exe, stdfs::copy_options::overwrite_existing);
    machine_.write(dir / (exe + ".mode"), mode);
    return dir / exe;
  }
  // Adds the uninstall entry without touching the program's files. The two steps are separate so
  // that a test can register a tool whose program is not there, as the tool gone below.
  void register_entry(const std::string& key, const std::string& version, const std::string& folder) {
    // Opened for appending, which keeps the header and the earlier sections. The stream is a
    // temporary, so it is closed, and its text written out, before the next command reads the
    // file.
    std::ofstream(machine_.prefix() / "user.reg", std::ios::app)
        << uninstall_section(key, version, "C:\\Tools\\" + folder);
  }

  // An installer that places the stand-in tool and writes its entry with
  // `version`, then ends with `code` (or sleeps when `code` is none).
  std::string installer_script(const std::string& key, const std::string& folder, const std::string& exe,
                               const std::string& version, std::optional<int> code) {
    const auto dir = machine_.drive_c() / "Tools" / folder;
    std::string s = "#!/bin/sh\n";
    // Recording the arguments comes first because tests watch for this file to learn that the
    // installer is running. Tests that slow an installer down insert their sleep after this line
    // for the same reason. The single quotes allow spaces in the folder name, as in "Page one".
    s += "echo \"$@\" > '" + (dir_.path() / (folder + ".installer-args")).string() + "'\n";
    if (!code) return s + "sleep 30\n";
    s += "mkdir -p '" + dir.string() + "'\n";
    s += "cp '" + std::string(RIDOD_STUB_TOOL) + "' '" + (dir / exe).string() + "'\n";
    // An installed tool gets the mode "stay", so once it is opened it keeps running. A test that
    // opens one has to end it, for example through the exit gate.
    s += "echo stay > '" + (dir / (exe + ".mode")).string() + "'\n";
    // The quoted 'REG' stops the shell from interpreting the text. Without the quotes it would
    // turn each pair of backslashes into one and spoil the registry escapes. The section ends with
    // a newline, which puts the closing REG at the start of its own line, as the shell requires.
    s += "cat >> '" + (machine_.prefix() / "user.reg").string() + "' <<'REG'\n" +
         uninstall_section(key, version, "C:\\Tools\\" + folder) + "REG\n";
    s += "exit " + std::to_string(*code) + "\n";
    return s;
  }

  // The package part of a catalogue entry. The digest is that of the given bytes unless the caller
  // passes another one to make a mismatch; the size is that of the bytes in both cases. Build it
  // after the last change to a script, or the digest and size no longer fit what is served.
  std::string package_json(const std::string& version, const std::string& path, const std::string& bytes,
                           std::optional<std::string> digest = std::nullopt) {
    return R"({"version": ")" + version + R"(", "url": ")" + url(path) + R"(", "sha256": ")" +
           digest.value_or(crypto::sha256_hex(bytes)) + R"(", "size": )" + std::to_string(bytes.size()) + "}";
  }

  // A catalogue entry for the game poe2. The package and the contract are ready JSON and go in
  // without quotes. An empty package leaves the field out, which describes a tool that can be
  // found and started but offers nothing to install.
  std::string tool_json(const std::string& id, const std::string& name, const std::string& key, const std::string& exe,
                        const std::string& package, const std::string& contract = R"({"min": 1, "max": 1})") {
    std::string install = R"({"uninstallKey": ")" + key + R"(", "exe": ")" + exe + "\"";
    if (!package.empty()) install += R"(, "package": )" + package;
    install += "}";
    return R"({"id": ")" + id + R"(", "game": "poe2", "name": ")" + name + R"(", "contract": )" + contract +
           R"(, "install": )" + install + "}";
  }

  // Serves a signed catalogue with these entries and has the program fetch it through the command,
  // so the tools are in state_ afterwards. Code that uses cached_tool_entry needs this call first.
  void load_catalogue(const std::vector<std::string>& tools) {
    std::string text = R"({"schema": 1, "seq": 5, "features": {}, "tools": [)";
    // Puts a comma before each entry but the first: two entries a and b give "a,b", and an empty
    // list gives an empty array.
    for (std::size_t i = 0; i < tools.size(); ++i) text += (i ? "," : "") + tools[i];
    text += "]}";
    // The signature is made over the very text that is served, so any change to the text belongs
    // before this line.
    serve_pair("/tools/v2/tools.json", text, second_.sign(text, "t"));
    auto manifest = call("ext_tools_manifest", R"({"refresh": true})");
    ASSERT_TRUE(manifest.ok) << json::to_canonical_text(manifest.value);
    // An entry the program left out of the catalogue is noticed here, where the cause is plain,
    // and not later as an unexplained "unavailable".
    ASSERT_EQ(manifest.value.as_object().find("tools")->as_array().size(), tools.size());
  }

  void serve_file(const std::string& path, std::string bytes) { server_.handle(path, body_handler(std::move(bytes))); }

  // Returns a copy made under the lock, so a test can walk through it while the program goes on
  // adding events.
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Looks for the text anywhere within a logged line, so a test need not repeat what stands before
  // or after it.
  bool logged(std::string_view needle) {
    std::lock_guard lock(mutex_);
    return std::any_of(logged_.begin(), logged_.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; });
  }

  discovery::testing::MachineFixture machine_;
  std::shared_ptr<ExtToolsState> state_ = std::make_shared<ExtToolsState>();
  std::shared_ptr<const ExtToolsServices> services_;
  // Command work is posted to the runtime instead of running inside the dispatch call. Handlers
  // therefore run on the runtime's threads, beside the test's thread.
  Dispatcher dispatcher_{[this](std::function<void()> work) { asio::post(runtime_.executor(), std::move(work)); }};
  // Unless a test sets another answer, installers count as unsigned. Only tools on the exception
  // list install under this default.
  Result<std::string, SignerCheckError> signer_answer_ = fail(SignerCheckError::of_status(trust_e_nosignature));
  // Guards events_, logged_, extra_processes_, recorded_ and installer_prefixes_, which the
  // services touch on other threads. signer_answer_ is not covered by it.
  std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<std::string> logged_;
  // Processes added to the system's list (none: the list as it is).
  std::optional<std::vector<platform::RunningProcess>> extra_processes_;
  std::vector<std::string> recorded_;
  std::vector<stdfs::path> installer_prefixes_;
};

// The installer ends with code 7, yet the install succeeds: after the run the program looks at the
// uninstall entry and the installed tool, and finds version 1.1.0 as the catalogue promised. The
// odd exit code only leads to a warning in the log. The signer answer stays at unsigned, which
// this tool is allowed.
TEST_F(ToolCommandsTest, UnsignedInstallerOfAnExceptionToolInstallsAndCleansUp) {
  const std::string script = installer_script("Ridod Saves", "Saves", "saves.exe", "1.1.0", 7);
  load_catalogue({tool_json("trellan-saves", "Saves", "Ridod Saves", "saves.exe",
                            package_json("1.1.0", "/tools/trellan-saves/1.1.0/setup.exe", script))});
  serve_file("/tools/trellan-saves/1.1.0/setup.exe", script);
  // A resume marker from an earlier exit goes with the success.
  const auto marker = resume_marker_path(data(), "trellan-saves");
  stdfs::create_directories(marker.parent_path());
  // The marker's content is the digest of the package it belongs to, here the same package that is
  // about to be installed.
  std::ofstream(marker) << crypto::sha256_hex(script);

  auto reply = call("ext_tool_install", R"({"id": "trellan-saves"})");
  ASSERT_TRUE(reply.ok) << json::to_canonical_text(reply.value) << log_text();
  EXPECT_EQ(reply.value.as_string(), "1.1.0");
  // The installer gets the single argument /S; the newline comes from echo.
  EXPECT_EQ(read_text(dir_.path() / "Saves.installer-args"), "/S\n");
  EXPECT_FALSE(stdfs::exists(tool_download_folder(data(), "trellan-saves")));
  EXPECT_FALSE(stdfs::exists(marker));
  EXPECT_TRUE(logged("tool install warning id=trellan-saves exit_code=7 (installed facts verified)"));
  EXPECT_TRUE(logged("tool install id=trellan-saves version=1.1.0 exit_code=7"));
  {
    // The installer was given the prefix the tools run in, not Wine's default.
    std::lock_guard lock(mutex_);
    EXPECT_EQ(installer_prefixes_, std::vector<stdfs::path>{machine_.prefix()});
  }
  const auto seen = events();
  ASSERT_GE(seen.size(), 3u);
  // The first event is sent before any byte has arrived, with done at 0 and the total already
  // known from the size in the catalogue. The keys are in sorted order because the text is
  // canonical.
  EXPECT_EQ(seen.front(), R"(ext-tool-install {"done":0,"id":"trellan-saves","stage":"download","total":)" +
                              std::to_string(script.size()) + "}");
  EXPECT_NE(std::find_if(seen.begin(), seen.end(), [](const std::string& e) { return e.find("\"verify\"") != std::string::npos; }),
            seen.end());
  EXPECT_NE(seen.back().find("\"install\""), std::string::npos);

  // The probe now sees it, and a start of it runs.
  auto probe = call("ext_tools_probe", R"({"ids": ["trellan-saves"]})");
  ASSERT_TRUE(probe.ok);
  EXPECT_NE(json::to_canonical_text(probe.value).find("\"installed\""), std::string::npos);
}

// None of the packages is served, since each request here has to be refused before a download
// begins.
TEST_F(ToolCommandsTest, RefusalsBeforeAnythingIsWritten) {
  const std::string bytes = "#!/bin/sh\nexit 0\n";
  load_catalogue({tool_json("future", "Future", "Ridod Future", "f.exe", package_json("1.0.0", "/tools/future/1.0.0/setup.exe", bytes),
                            R"({"min": 2, "max": 3})"),
                  tool_json("bare", "Bare", "Ridod Bare", "b.exe", ""),
                  tool_json("map", "Map", "Ridod Map", "m.exe", package_json("1.0.0", "/tools/map/1.0.0/setup.exe", bytes))});
  struct Case {
    std::string args;
    std::string kind;
  };
  // The reasons differ though the answer is the same: an id not in the catalogue, a contract range
  // of 2 to 3 that leaves out the program's 1, an entry without a package, and a request to resume
  // with the right digest but without the marker an earlier run would have left.
  const std::vector<Case> cases{
      {R"({"id": "missing"})", "unavailable"},
      {R"({"id": "future"})", "unavailable"},
      {R"({"id": "bare"})", "unavailable"},
      {R"({"id": "map", "resumeSha256": ")" + crypto::sha256_hex(bytes) + R"("})", "unavailable"},  // no marker
  };
  for (const auto& c : cases) {
    auto reply = call("ext_tool_install", c.args);
    ASSERT_FALSE(reply.ok) << c.args;
    EXPECT_EQ(json::to_canonical_text(reply.value), R"({"kind":")" + c.kind + R"("})") << c.args;
  }
  // Checked after all the cases, so not one of them may have created the folder.
  EXPECT_FALSE(stdfs::exists(data() / "tools"));
  auto missing_id = call("ext_tool_install", "{}");
  EXPECT_FALSE(missing_id.ok);
  // A pause tells two situations apart: an unknown tool is an error, while a known tool with no
  // install to pause is a normal answer of false.
  auto pause_unknown = call("ext_tool_install_pause", R"({"id": "missing"})");
  ASSERT_FALSE(pause_unknown.ok);
  EXPECT_EQ(pause_unknown.value.as_string(), "清单里没有这个工具");
  auto pause_idle = call("ext_tool_install_pause", R"({"id": "map"})");
  ASSERT_TRUE(pause_idle.ok);
  EXPECT_FALSE(pause_idle.value.as_bool());
}

TEST_F(ToolCommandsTest, ChecksThatRefuseTheInstaller) {
  const std::string good = installer_script("Ridod Map", "Map", "map.exe", "2.0.0", 0);
  const std::string wrong_version = installer_script("Ridod Old", "Old", "old.exe", "0.9.0", 0);
  // Each entry fails at a different check. "map" is sound and depends on the signer alone,
  // "tampered" lists the digest of other bytes than those served, and "old" promises 1.0.0 while
  // its installer registers 0.9.0.
  load_catalogue({
      tool_json("map", "Map", "Ridod Map", "map.exe", package_json("2.0.0", "/tools/map/2.0.0/setup.exe", good)),
      tool_json("tampered", "Tampered", "Ridod T", "t.exe",
                package_json("1.0.0", "/tools/tampered/1.0.0/setup.exe", good, crypto::sha256_hex(std::string("other")))),
      tool_json("old", "Old", "Ridod Old", "old.exe", package_json("1.0.0", "/tools/old/1.0.0/setup.exe", wrong_version)),
  });
  serve_file("/tools/map/2.0.0/setup.exe", good);
  serve_file("/tools/tampered/1.0.0/setup.exe", good);
  serve_file("/tools/old/1.0.0/setup.exe", wrong_version);

  // Unsigned, and not one of the three exceptions.
  auto unsigned_reply = call("ext_tool_install", R"({"id": "map"})");
  ASSERT_FALSE(unsigned_reply.ok);
  EXPECT_EQ(json::to_canonical_text(unsigned_reply.value), R"({"kind":"badSignature","raw":"WinVerifyTrust: 0x800B0100"})");
  EXPECT_FALSE(stdfs::exists(tool_download_folder(data(), "map")));

  // Signed by someone else.
  signer_answer_ = std::string(40, 'B');
  auto other = call("ext_tool_install", R"({"id": "map"})");
  ASSERT_FALSE(other.ok);
  EXPECT_EQ(json::to_canonical_text(other.value), R"({"kind":"badSignature","raw":"signer not allowed"})");

  // The served bytes are not the catalogue's.
  auto tampered = call("ext_tool_install", R"({"id": "tampered"})");
  ASSERT_FALSE(tampered.ok);
  // signer_answer_ is still the wrong signer at this point, so the answer also shows that the
  // digest is checked before the signature.
  EXPECT_EQ(json::to_canonical_text(tampered.value), R"({"kind":"hashMismatch"})");
  EXPECT_FALSE(stdfs::exists(tool_download_folder(data(), "tampered")));

  // The allowed signer: the installer runs; one that registers another
  // version is incomplete, the download folder kept for the next try.
  signer_answer_ = std::string(40, 'a');
  // The answer is now forty lower-case letters while the pinned signer is in upper case, so this
  // install also relies on the comparison ignoring case.
  auto incomplete = call("ext_tool_install", R"({"id": "old"})");
  ASSERT_FALSE(incomplete.ok);
  // The code is the installer's own exit code, 0 here. A clean exit is not enough: the entry it
  // wrote says 0.9.0 and the package 1.0.0.
  EXPECT_EQ(json::to_canonical_text(incomplete.value), R"({"code":0,"kind":"installIncomplete"})");
  // The same tool was refused twice above, so this also shows that a refusal leaves nothing behind
  // that blocks a later install.
  auto installed = call("ext_tool_install", R"({"id": "map"})");
  ASSERT_TRUE(installed.ok) << json::to_canonical_text(installed.value);
  EXPECT_EQ(installed.value.as_string(), "2.0.0");
}

// The script records its arguments and then sleeps for 30 seconds, ten times the 3 seconds the
// fixture allows an installer. The requests in between have to be answered within those 3 seconds,
// while the install still holds the tool. The tool is one that may be unsigned, so the signer
// answer needs no change.
TEST_F(ToolCommandsTest, HangingInstallerIsEndedAndASecondInstallIsBusy) {
  const std::string hang = installer_script("Ridod Hang", "Hang", "hang.exe", "1.0.0", std::nullopt);
  load_catalogue({tool_json("trellan-doctor", "Doctor", "Ridod Hang", "hang.exe", package_json("1.0.0", "/tools/trellan-doctor/1.0.0/setup.exe", hang))});
  serve_file("/tools/trellan-doctor/1.0.0/setup.exe", hang);
  // call() blocks until the install ends, so it runs on a thread of its own and leaves this one
  // free to send the other requests.
  auto first = std::async(std::launch::async, [this] { return call("ext_tool_install", R"({"id": "trellan-doctor"})"); });
  // Once the installer runs: a second install is busy and a pause is refused.
  for (int i = 0; i < 200 && !stdfs::exists(dir_.path() / "Hang.installer-args"); ++i) std::this_thread::sleep_for(20ms);
  auto second = call("ext_tool_install", R"({"id": "trellan-doctor"})");
  ASSERT_FALSE(second.ok);
  EXPECT_EQ(json::to_canonical_text(second.value), R"({"kind":"busy"})");
  // The download is over and the installer is running, so there is nothing left that can be
  // paused; the answer is false and not an error.
  auto pause = call("ext_tool_install_pause", R"({"id": "trellan-doctor"})");
  ASSERT_TRUE(pause.ok);
  EXPECT_FALSE(pause.value.as_bool());
  auto launch = call("ext_tool_launch", R"({"id": "trellan-doctor", "action": "open"})");
  ASSERT_FALSE(launch.ok);
  EXPECT_EQ(launch.value.as_string(), "工具正在安装");
  auto ended = first.get();
  ASSERT_FALSE(ended.ok);
  // The time limit is reported as a failed install and not as an incomplete one, because the
  // installer never came to an end of its own.
  EXPECT_EQ(json::to_canonical_text(ended.value), R"({"code":258,"kind":"installFailed","raw":"installer timeout"})");
}

// The tools are placed directly and their catalogue entries carry no package, so starting is
// tested without an install. The stay tool is started in the table and keeps running until the
// quit further down.
TEST_F(ToolCommandsTest, StartsTellHowTheToolCameUpAndAreRecorded) {
  place_tool("Stay", "stay.exe", "stay");
  place_tool("Hand", "hand.exe", "handoff");
  place_tool("Fail", "fail.exe", "fail");
  register_entry("Ridod Stay", "1.0.0", "Stay");
  register_entry("Ridod Hand", "1.0.0", "Hand");
  register_entry("Ridod Fail", "1.0.0", "Fail");
  // Has an entry but no folder or program behind it. It counts as a broken installation and not as
  // an unknown tool.
  register_entry("Ridod Gone", "1.0.0", "Gone");
  load_catalogue({tool_json("stay", "Stay", "Ridod Stay", "stay.exe", ""), tool_json("hand", "Hand", "Ridod Hand", "hand.exe", ""),
                  tool_json("fail", "Fail", "Ridod Fail", "fail.exe", ""), tool_json("gone", "Gone", "Ridod Gone", "gone.exe", "")});
  struct Case {
    std::string args;
    bool ok;
    std::string answer;
  };
  // Answers are compared as canonical JSON, so a plain message carries its quotes. Action names
  // are case-sensitive, which refuses "Open". "collectDiagnostics" is an action tools do
  // understand, as a later test shows, but the page may not ask for it. "autoOpen" needs a process
  // id other than 0.
  const std::vector<Case> cases{
      {R"({"id": "hand", "action": "open", "view": "map", "region": "cn"})", true, R"({"kind":"handedOff"})"},
      {R"({"id": "fail", "action": "update"})", true, R"({"exitCode":1,"kind":"exitedEarly"})"},
      {R"({"id": "stay", "action": "open"})", true, R"({"kind":"running"})"},
      {R"({"id": "gone", "action": "open"})", false, R"("这个工具没装好")"},
      {R"({"id": "hand", "action": "Open"})", false, R"("不认识的动作")"},
      {R"({"id": "hand", "action": "collectDiagnostics"})", false, R"("不认识的动作")"},
      {R"({"id": "nobody", "action": "open"})", false, R"("清单里没有这个工具")"},
      {R"({"id": "hand", "action": "autoOpen", "gamePid": 0})", false, R"("随游戏打开需要有效进程号")"},
  };
  for (const auto& c : cases) {
    auto reply = call("ext_tool_launch", c.args);
    EXPECT_EQ(reply.ok, c.ok) << c.args;
    EXPECT_EQ(json::to_canonical_text(reply.value), c.answer) << c.args;
  }
  // The tool got the fixed argument list, the home its data folder.
  const std::string args = read_text(machine_.drive_c() / "Tools" / "Hand" / "hand.exe.args");
  // The three later requests for this tool are refused before a start, so the file still holds the
  // arguments of the first case. The request named the view before the region and the tool gets
  // the region first: the order is the program's own.
  EXPECT_EQ(args, "--ridod-launch\n--ridod-contract=1\n--ridod-home=" + data().string() +
                      "\n--ridod-lang=zh-CN\n--ridod-action=open\n--ridod-region=cn\n--ridod-view=map\n");
  // Every attempt of a known tool is in the last-launch file.
  auto last = json::from_text<json::Value>(read_text(dir_.path() / "roaming" / "feedback" / "last-launch.json"));
  ASSERT_TRUE(last && last->is_object());
  // The file holds one record per tool id. A start that ended early is kept with its exit code,
  // and a refused one with the message the page was given.
  EXPECT_EQ(json::to_canonical_text(*last->as_object().find("fail")),
            R"({"at":"2026-12-15T21:06:05+00:00","result":{"exitCode":1,"kind":"exitedEarly"}})");
  EXPECT_EQ(json::to_canonical_text(*last->as_object().find("gone")),
            R"({"at":"2026-12-15T21:06:05+00:00","result":{"kind":"rejected","message":"这个工具没装好"}})");
  EXPECT_EQ(last->as_object().find("nobody"), nullptr);
  // Only the early end is filed as a report, with its code.
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(recorded_, std::vector<std::string>{"ToolExitedEarly:1 fail poe2 -"});
  }

  // The one still running is listed, then asked to quit; it ignores the
  // request and is ended at the deadline.
  auto running = call("ext_tools_running", R"({"ids": ["hand", "stay", "fail"]})");
  ASSERT_TRUE(running.ok) << json::to_canonical_text(running.value);
  // Of the three tools asked about, hand and fail have already ended, so only stay is left.
  EXPECT_EQ(json::to_canonical_text(running.value), R"(["stay"])");
  auto none = call("ext_tools_running", R"({"ids": []})");
  EXPECT_EQ(json::to_canonical_text(none.value), "[]");
  auto quit = call("ext_tool_launch", R"({"id": "stay", "action": "quit"})");
  ASSERT_TRUE(quit.ok) << json::to_canonical_text(quit.value);
  // The quit is answered with "handedOff" even though the tool had to be ended by force; only the
  // log line below tells the difference.
  EXPECT_EQ(json::to_canonical_text(quit.value), R"({"kind":"handedOff"})");
  EXPECT_TRUE(logged("tool exit observed=1 forced=1 failed=0 quit_tools=1"));
  auto after = call("ext_tools_running", R"({"ids": ["stay"]})");
  EXPECT_EQ(json::to_canonical_text(after.value), "[]");
  // Quitting a tool that does not run hands off at once.
  auto idle = call("ext_tool_launch", R"({"id": "hand", "action": "quit"})");
  EXPECT_EQ(json::to_canonical_text(idle.value), R"({"kind":"handedOff"})");
}

// A play start has to pass several checks: a folder must be given, the tool must be the doctor,
// the folder must hold the game's files, and the game must not be running. Each refusal below
// breaks one of them, and the start at the end breaks none.
TEST_F(ToolCommandsTest, PlayStartsOnlyTheDoctorWithACheckedGameFolder) {
  place_tool("Doctor", "doctor.exe", "handoff");
  place_tool("Other", "other.exe", "handoff");
  register_entry("Ridod Doctor", "1.0.0", "Doctor");
  register_entry("Ridod Other", "1.0.0", "Other");
  // tool_json writes the game poe2 into its entries, so this builds the same kind of entry for
  // gta6, with the id doubling as the name and without a package.
  auto gta6_tool = [](const std::string& id, const std::string& key, const std::string& exe) {
    return R"({"id": ")" + id + R"(", "game": "gta6", "name": ")" + id + R"(", "contract": {"min": 1, "max": 1},)"
           R"( "install": {"uninstallKey": ")" + key + R"(", "exe": ")" + exe + R"("}})";
  };
  load_catalogue({gta6_tool("trellan-doctor", "Ridod Doctor", "doctor.exe"), gta6_tool("other", "Ridod Other", "other.exe")});
  const auto game = dir_.path() / "GTA VI";
  stdfs::create_directories(game);
  std::ofstream(game / "game_scarlett_master.exe") << "MZ";
  const auto incomplete = dir_.path() / "Incomplete";
  stdfs::create_directories(incomplete);
  std::ofstream(incomplete / "game_scarlett_master.exe") << "MZ";
  // Sends a play request, leaving the folder out when there is none. The path goes through the
  // JSON writer, which quotes and escapes it. The region is sent each time, so that the start at
  // the end can show it is not passed on.
  auto play = [&](const std::string& id, const std::optional<stdfs::path>& folder) {
    std::string args = R"({"id": ")" + id + R"(", "action": "play", "region": "cn")";
    if (folder) args += R"(, "gameDir": )" + json::to_text(json::Value(folder->string()));
    return call("ext_tool_launch", args + "}");
  };
  // No folder, another tool, a folder without the shaders: refused.
  EXPECT_EQ(json::to_canonical_text(play("trellan-doctor", std::nullopt).value), R"("启动游戏需要安装目录")");
  // With this file the game folder is complete. The refusal of the other tool that follows is then
  // due to the tool and not to the folder, while the incomplete folder still lacks the file.
  std::ofstream(game / "shaders.rpf") << "RPF";
  EXPECT_EQ(json::to_canonical_text(play("other", game).value), R"("游戏文件夹未通过校验")");
  EXPECT_EQ(json::to_canonical_text(play("trellan-doctor", incomplete).value), R"("游戏文件夹未通过校验")");
  // The game running: refused, and the refusal is the last launch.
  {
    platform::RunningProcess running;
    running.pid = 4242;
    running.name = "game_scarlett_master.exe";
    // The process snapshot reads this list on a runtime thread, so it is changed under the lock.
    // The planted game has to go again before the start that should succeed.
    std::lock_guard lock(mutex_);
    extra_processes_ = std::vector<platform::RunningProcess>{running};
  }
  EXPECT_EQ(json::to_canonical_text(play("trellan-doctor", game).value), R"("游戏正在运行")");
  {
    std::lock_guard lock(mutex_);
    extra_processes_.reset();
  }
  // Started with the checked folder and no region.
  auto started = play("trellan-doctor", game);
  ASSERT_TRUE(started.ok) << json::to_canonical_text(started.value);
  EXPECT_EQ(json::to_canonical_text(started.value), R"({"kind":"handedOff"})");
  const std::string args = read_text(machine_.drive_c() / "Tools" / "Doctor" / "doctor.exe.args");
  // The tool gets the folder in its canonical form, with links resolved, so the expected text is
  // built the same way. Comparing with the path as it was sent could fail where the temporary
  // folder lies behind a link.
  EXPECT_EQ(args, "--ridod-launch\n--ridod-contract=1\n--ridod-home=" + data().string() +
                      "\n--ridod-lang=zh-CN\n--ridod-action=play\n--ridod-game-dir=" + stdfs::canonical(game).string() +
                      "\n");
  EXPECT_FALSE(stdfs::exists(machine_.drive_c() / "Tools" / "Other" / "other.exe.args"));
  auto last = json::from_text<json::Value>(read_text(dir_.path() / "roaming" / "feedback" / "last-launch.json"));
  ASSERT_TRUE(last && last->is_object());
  EXPECT_EQ(json::to_canonical_text(*last->as_object().find("other")),
            R"({"at":"2026-12-15T21:06:05+00:00","result":{"kind":"rejected","message":"游戏文件夹未通过校验"}})");
}

// Calls start_tool_diagnostics directly, not through the dispatcher, with the hooks made from the
// test's services. The refused calls come first, so that the arguments found at the end can only
// be from the one that was accepted.
TEST_F(ToolCommandsTest, DiagnosticsStartTheToolUncountedAndAreRefusedDuringRuntimeWork) {
  place_tool("Diag", "diag.exe", "handoff");
  register_entry("Ridod Diag", "1.0.0", "Diag");
  load_catalogue({tool_json("diag", "Diag", "Ridod Diag", "diag.exe", ""),
                  tool_json("absent", "Absent", "Ridod Absent", "absent.exe", "")});
  const auto hooks = launch_hooks_of(*services_);
  const auto entry = *cached_tool_entry(*state_, "diag");
  const auto folder = data() / "feedback" / "diag-7";
  {
    // Registers work under a name that is no tool's, yet it blocks the start of every tool asked
    // for here. The task is held by this variable, so the end of the block releases it and the
    // later calls get past this check.
    auto runtime_work = state_->registry()->register_install_task("@game-runtime", nullptr, std::nullopt);
    ASSERT_TRUE(runtime_work);
    EXPECT_EQ(start_tool_diagnostics(hooks, *state_->registry(), entry, std::nullopt, folder).error(),
              "工具正在安装或Lanternhall正在退出");
  }
  EXPECT_EQ(start_tool_diagnostics(hooks, *state_->registry(), *cached_tool_entry(*state_, "absent"), std::nullopt,
                                   folder)
                .error(),
            "工具未安装");
  // The folder for the diagnostics must lie where they belong: feedback/diag-7 is accepted below,
  // while logs in the same data folder is refused.
  EXPECT_EQ(start_tool_diagnostics(hooks, *state_->registry(), entry, std::nullopt, data() / "logs").error(),
            "诊断上下文不合规");
  ASSERT_TRUE(start_tool_diagnostics(hooks, *state_->registry(), entry, std::string("/games/poe"), folder));
  // The start is not counted among the launches in flight, so it does not hold up anything that
  // waits for those to reach zero.
  EXPECT_EQ(state_->registry()->launches_in_flight("diag"), 0u);
  const auto args_file = machine_.drive_c() / "Tools" / "Diag" / "diag.exe.args";
  // Not watched: the tool writes its arguments on its own time.
  for (int i = 0; i < 400 && read_text(args_file).find("--ridod-diag-dir=") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  // The loop above ends as soon as the last argument begins to appear, when its path may be only
  // partly written. As this argument is the last line, a newline at the end of the file means that
  // all of it is there.
  for (int i = 0; i < 40 && !read_text(args_file).ends_with("\n"); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(read_text(args_file), "--ridod-launch\n--ridod-contract=1\n--ridod-home=" + data().string() +
                                      "\n--ridod-lang=zh-CN\n--ridod-action=collectDiagnostics\n--ridod-game-dir=/games/poe"
                                      "\n--ridod-game=poe2\n--ridod-diag-dir=" + folder.string() + "\n");
}

// The tool obeys the request to quit, unlike stay in the test of starts, so here the hand-off has
// to end without force. The gate is used as the program's exit does: ask which tools run, close
// for the exit, hand off the quit, and reopen.
TEST_F(ToolCommandsTest, ExitGateAsksToolsToQuitAndTheyObey) {
  place_tool("Obey", "obey.exe", "obey");
  register_entry("Ridod Obey", "1.0.0", "Obey");
  load_catalogue({tool_json("obey", "Obedient", "Ridod Obey", "obey.exe", "")});
  auto started = call("ext_tool_launch", R"({"id": "obey", "action": "open"})");
  ASSERT_TRUE(started.ok);
  EXPECT_EQ(json::to_canonical_text(started.value), R"({"kind":"running"})");
  auto services = std::make_shared<const ExtToolsServices>(program::program_ext_tools_services({}, [this] { return machine_.machine(); }));
  // The gate with the test's own services (its data folder and prefix).
  ExtToolsServices own = *services;
  own.catalogue.data_folder = [this]() -> Result<stdfs::path, std::string> { return data(); };
  own.wine_prefix = machine_.prefix();
  own.log = [this](std::string line) {
    std::lock_guard lock(mutex_);
    logged_.push_back(std::move(line));
  };
  auto shared = std::make_shared<const ExtToolsServices>(std::move(own));
  // The gate asks for its services through a callback. The lambda holds a share of them, so they
  // live as long as the gate may ask.
  ExtToolsExitGate gate(state_, [shared] { return shared; });
  auto names = gate.running_tool_names();
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"Obedient"});
  // Closing comes before the quit requests. In the other order a tool could be started after the
  // list of running tools was taken and would be missed.
  auto begun = gate.begin_tools_exit();
  ASSERT_TRUE(begun);
  EXPECT_TRUE(begun->empty());
  auto summary = gate.hand_off_quit_to_running_tools();
  ASSERT_TRUE(summary);
  // One process was seen and one tool was asked; none had to be forced, so the tool ended by
  // itself within the wait.
  EXPECT_EQ(summary->observed, 1u);
  EXPECT_EQ(summary->forced, 0u);
  EXPECT_EQ(summary->failed, 0u);
  EXPECT_EQ(summary->quit_tools, 1u);
  // Closed for the exit: no new start.
  auto refused = call("ext_tool_launch", R"({"id": "obey", "action": "open"})");
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.value.as_string(), "工具正在安装或Lanternhall正在退出");
  gate.reopen_tools_after_exit();
}

// A block page's tool.state, tool.install and tool.open for a tool that the
// catalogue offers: the state before, the install (the page's own
// operation slot), the state after, a second install that changes
// nothing, and the start with the page's view.
TEST_F(ToolCommandsTest, BlockPageRequestsInstallAndOpenTheTool) {
  const std::string script = installer_script("Ridod Maps", "Maps", "maps.exe", "3.0.0", 0);
  load_catalogue({tool_json("trellan-launcher", "Maps", "Ridod Maps", "maps.exe",
                            package_json("3.0.0", "/tools/trellan-launcher/3.0.0/setup.exe", script))});
  serve_file("/tools/trellan-launcher/3.0.0/setup.exe", script);
  blocks::ExternalToolsCatalogue answers;
  // Fills in the answers for state, install and open on the same state_ the window's commands use,
  // so both see the same tools and the same running operations.
  add_block_tool_answers(answers, runtime_, state_, [this] { return services_; });
  const auto entry = *cached_tool_entry(*state_, "trellan-launcher");

  auto before = answers.state(entry);
  ASSERT_TRUE(before);
  EXPECT_EQ(json::to_canonical_text(*before),
            R"({"delisted":false,"hasUpdate":false,"install":"notInstalled","installedVersion":null,)"
            R"("latestVersion":"3.0.0","needsReinstall":false,"progress":null,"run":"idle"})");
  // The first value is the lowest version the page can work with, the second whether there is a
  // connection. "0.0.0" accepts any version, which leaves the connection as the only difference
  // between these two calls.
  const blocks::ToolStageCall online{"0.0.0", true};
  const blocks::ToolStageCall offline{"0.0.0", false};
  // Offline, the install that is needed is refused before anything runs.
  auto refused = answers.install(entry, blocks::ToolInstallMode::install, offline);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, blocks::ToolOpenErrorCode::offline);
  EXPECT_EQ(refused.error().message, "tool preparation needs a connection");
  auto refused_open = answers.open(entry, std::string("map"), offline);
  ASSERT_FALSE(refused_open);
  EXPECT_EQ(refused_open.error().message, "tool preparation needs a connection");
  // Neither refusal has started a download, so the later install begins with nothing in place.
  EXPECT_FALSE(stdfs::exists(tool_download_folder(data(), "trellan-launcher")));
  // An update of a tool not installed is refused as such.
  EXPECT_EQ(answers.install(entry, blocks::ToolInstallMode::update, online).error().message,
            "install the tool before updating");
  // A minimum the package does not reach: nothing to install from.
  EXPECT_EQ(answers.install(entry, blocks::ToolInstallMode::install, {"4.0.0", true}).error().message,
            "no compatible accepted package");

  auto installed = answers.install(entry, blocks::ToolInstallMode::install, online);
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(json::to_canonical_text(*installed), R"({"changed":true,"installedVersion":"3.0.0"})");
  // Installed: nothing more to do, also offline.
  auto again = answers.install(entry, blocks::ToolInstallMode::update, offline);
  // The installed version is the newest on offer, so the update succeeds without doing anything,
  // and being offline does not matter. The connection only counts when something has to be
  // fetched.
  ASSERT_TRUE(again);
  EXPECT_EQ(json::to_canonical_text(*again), R"({"changed":false,"installedVersion":"3.0.0"})");
  auto after = answers.state(entry);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->as_object().find("install")->as_string(), "installed");

  // Installed below the page's minimum with no package above it.
  EXPECT_EQ(answers.open(entry, std::string("map"), {"3.1.0", true}).error().code, blocks::ToolOpenErrorCode::outdated);
  // At the minimum, it opens without the network.
  auto opened = answers.open(entry, std::string("map"), offline);
  ASSERT_TRUE(opened) << opened.error().message;
  // The installer gave the tool the mode "stay", so it is still running when the watch is over.
  EXPECT_EQ(*opened, blocks::ToolOpenOutcome::running);
  const std::string args = read_text(machine_.drive_c() / "Tools" / "Maps" / "maps.exe.args");
  EXPECT_NE(args.find("--ridod-view=map\n"), std::string::npos);
  auto running = answers.state(entry);
  ASSERT_TRUE(running);
  EXPECT_EQ(running->as_object().find("run")->as_string(), "running");
  // Left running: the exit's hand-off ends it.
  ExtToolsExitGate gate(state_, [this] { return services_; });
  auto summary = gate.hand_off_quit_to_running_tools();
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->observed, 1u);
}

// The GTA6 page's open of the map tool while the main window installs it:
// the open joins that install instead of being refused, waits for it and
// starts the installed tool; another game's page, or another tool, is busy
// meanwhile, and a page install of the same tool is busy too.
TEST_F(ToolCommandsTest, TheMapToolsOpenJoinsTheRunningInstallAndStartsTheTool) {
  EXPECT_TRUE(joins_running_install("gta6", "trellan-map"));
  EXPECT_FALSE(joins_running_install("poe2", "trellan-map"));
  EXPECT_FALSE(joins_running_install("gta6", "trellan-doctor"));

  std::string script = installer_script("Ridod Map", "Map", "map.exe", "2.0.0", 0);
  // The installer takes a while, so the page asks while it runs.
  const auto after_args = script.find('\n', script.find("installer-args")) + 1;
  // after_args is the position just behind the line that records the arguments, so the file the
  // test waits for appears before the sleep. The 2 seconds leave time for the page's requests and
  // stay below the 3 seconds after which the fixture's installer run is ended.
  script.insert(after_args, "sleep 2\n");
  // Built from the script after the insertion, so that the digest and the size match the bytes
  // served.
  load_catalogue({tool_json("trellan-map", "Map", "Ridod Map", "map.exe",
                            package_json("2.0.0", "/tools/trellan-map/2.0.0/setup.exe", script))});
  serve_file("/tools/trellan-map/2.0.0/setup.exe", script);
  const auto stages = block_tool_stages(runtime_, state_, [this] { return services_; });
  const auto entry = *cached_tool_entry(*state_, "trellan-map");
  const blocks::ToolStageCall call_online{"2.0.0", true};
  // The map tool is not one of the unsigned exceptions: its installer
  // carries the pinned signer.
  signer_answer_ = std::string(40, 'A');

  auto install = std::async(std::launch::async, [this] { return call("ext_tool_install", R"({"id": "trellan-map"})"); });
  for (int i = 0; i < 200 && !stdfs::exists(dir_.path() / "Map.installer-args"); ++i) std::this_thread::sleep_for(20ms);
  // Makes sure the install is still under way. If it had already ended, the calls below would find
  // nothing to join or to be refused by.
  ASSERT_TRUE(state_->registry()->is_installing("trellan-map"));

  EXPECT_EQ(stages->begin_open("poe2", entry, call_online).error(),
            (blocks::ToolOpenError{blocks::ToolOpenErrorCode::busy, "tool operation already in progress"}));
  // A page's own install needs a slot of its own and cannot share the running one. Joining is
  // possible for an open only.
  EXPECT_EQ(stages->take_slot(entry).error().code, blocks::ToolOpenErrorCode::busy);
  auto joined = stages->begin_open("gta6", entry, call_online);
  ASSERT_TRUE(joined) << joined.error().message;
  EXPECT_EQ(joined->plan, blocks::ToolOpenPlan::join);
  // While the page holds the joined slot, a second open of it is busy.
  EXPECT_EQ(stages->begin_open("gta6", entry, call_online).error().code, blocks::ToolOpenErrorCode::busy);

  // The stages run in this order on the one joined slot: wait for the other install, launch the
  // tool it installed, then watch it. The wait comes first because before it there is no program
  // to start.
  ASSERT_TRUE(stages->wait_joined_install(*joined->slot));
  const auto installed = install.get();
  ASSERT_TRUE(installed.ok) << json::to_canonical_text(installed.value);
  ASSERT_TRUE(stages->launch(*joined->slot, entry, std::nullopt, false, call_online));
  auto outcome = stages->watch(*joined->slot);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(*outcome, blocks::ToolOpenOutcome::running);
  // The slot marks the tool as in use for as long as it is held. Letting it go is what makes the
  // tool free again, as the next line checks.
  joined->slot.reset();
  EXPECT_FALSE(state_->registry()->is_tool_operation_active("trellan-map"));
  ExtToolsExitGate gate(state_, [this] { return services_; });
  ASSERT_TRUE(gate.hand_off_quit_to_running_tools());
}

// A joined install that the user pauses ends the open as paused, and the
// tool is not started.
TEST_F(ToolCommandsTest, AJoinedInstallThatIsPausedEndsTheOpenAsPaused) {
  // A package whose server stalls midway, so the pause lands in its download.
  const std::string bytes(4 << 20, 'x');
  load_catalogue({tool_json("trellan-map", "Map", "Ridod Map", "map.exe",
                            package_json("2.0.0", "/tools/trellan-map/2.0.0/setup.exe", bytes))});
  // The reply is 4 MiB long and stalls for 3 seconds after the first 1 MiB. That keeps the install
  // in its download, where it can be paused, long enough for the join and the pause.
  server_.handle("/tools/trellan-map/2.0.0/setup.exe", [bytes](const ridod::testing::ServedRequest&) {
    ridod::testing::Reply reply;
    reply.body = bytes;
    reply.stall_body = std::pair{std::uint64_t{1} << 20, std::chrono::milliseconds(3000)};
    return reply;
  });
  const auto stages = block_tool_stages(runtime_, state_, [this] { return services_; });
  const auto entry = *cached_tool_entry(*state_, "trellan-map");
  auto install = std::async(std::launch::async, [this] { return call("ext_tool_install", R"({"id": "trellan-map"})"); });
  // Waits for the registry and not for the installer's argument file: the served bytes are no
  // script, and the installer is never reached. The open has to come after this, since it can only
  // join an install that is already registered.
  for (int i = 0; i < 200 && !state_->registry()->is_installing("trellan-map"); ++i) std::this_thread::sleep_for(10ms);
  auto joined = stages->begin_open("gta6", entry, {"2.0.0", true});
  ASSERT_TRUE(joined) << joined.error().message;
  ASSERT_EQ(joined->plan, blocks::ToolOpenPlan::join);
  // Sent after the join, so the pause ends an install that the page is waiting for. Unlike the
  // pauses in the other tests this one is answered with true, because the download is still
  // running.
  auto pause = call("ext_tool_install_pause", R"({"id": "trellan-map"})");
  ASSERT_TRUE(pause.ok);
  EXPECT_TRUE(pause.value.as_bool());
  EXPECT_EQ(stages->wait_joined_install(*joined->slot).error(),
            (blocks::ToolOpenError{blocks::ToolOpenErrorCode::cancelled, "tool preparation paused"}));
  // The window's own install request ends as not successful too; the pause reaches both sides.
  EXPECT_FALSE(install.get().ok);
}

// Icon and latest-version fetches follow redirects by the program's own
// rule: to another https address yes, down to plain http never.
TEST_F(ToolCommandsTest, ToolFileFetchesFollowHttpsRedirectsOnly) {
  // Makes a handler that answers with a redirect. The address is copied into it, because the
  // server calls the handler long after this function has returned.
  auto redirect_to = [](std::string location) {
    return [location](const ridod::testing::ServedRequest&) {
      ridod::testing::Reply reply;
      reply.status = 302;
      reply.headers.emplace_back("Location", location);
      return reply;
    };
  };
  server_.handle("/notes/moved.json", redirect_to(url("/notes/latest.json")));
  server_.handle("/notes/plain.json", redirect_to("http://" + std::string(signed_sources::testing_support::download_host) +
                                                  "/notes/latest.json"));
  serve_file("/notes/latest.json", R"({"version": "v2.1.0"})");
  // The result has layers: the outer one tells whether the fetch ran to an answer, the inner one
  // whether there is content, and below that lies the text. That is why the value is read with two
  // stars.
  auto moved = async::block_on(runtime_, signed_sources::fetch_url_capped(url("/notes/moved.json"), latest_note_cap));
  ASSERT_TRUE(moved);
  ASSERT_TRUE(*moved);
  // The served note says "v2.1.0", so the leading v is dropped on reading.
  EXPECT_EQ(read_latest_version(**moved), "2.1.0");
  auto plain = async::block_on(runtime_, signed_sources::fetch_url_capped(url("/notes/plain.json"), latest_note_cap));
  ASSERT_TRUE(plain);
  // A redirect to plain http ends with no content and not with an error of the fetch itself,
  // although the target address is served over https.
  EXPECT_FALSE(*plain);
}

TEST_F(ToolCommandsTest, ConsentStartupSyncAndStagedUpdate) {
  const std::string current = "privacy-2026-12-08+terms-2026-11-30";
  // Staging needs the start-up command to have run first. This call therefore has to stay ahead of
  // the one below.
  auto early_stage = call("ext_consent_stage_update", R"({"version": ")" + current + R"(", "at": "2026-12-15T10:00:00Z"})");
  ASSERT_FALSE(early_stage.ok);
  EXPECT_EQ(early_stage.value.as_string(), "同意记录还没初始化");

  auto first = call("ext_consent_startup", "{}");
  ASSERT_TRUE(first.ok) << json::to_canonical_text(first.value);
  EXPECT_TRUE(first.value.is_null());
  // The first start writes its own state even though nothing has been accepted; the acceptance
  // file appears only with a real acceptance.
  EXPECT_EQ(read_text(data() / "consent-state.json"), R"({"upgrade260Checked":false,"accepted":null})");
  EXPECT_FALSE(stdfs::exists(data() / "consent.json"));

  (void)cloud_settings::CloudWakeSignal::instance().take();
  auto sync = call("ext_consent_sync", R"({"version": ")" + current + R"(", "accepted": true})");
  ASSERT_TRUE(sync.ok) << json::to_canonical_text(sync.value);
  EXPECT_TRUE(consent::has_accepted_agreement(data()));
  // Taking the signal also clears it. It belongs to the whole process, so it is emptied before the
  // sync above; otherwise a wake left by an earlier step could pass for this one.
  EXPECT_TRUE(cloud_settings::CloudWakeSignal::instance().take()) << "an acceptance wakes the cloud uploads";
  const std::string receipt = read_text(data() / "consent.json");
  EXPECT_NE(receipt.find(R"("contract":1,"terms":"2026-11-30","scopes":["tools.prepare")"), std::string::npos) << receipt;

  // Bad staged values, then a good one; a later start-up of the same run
  // answers the stored acceptance without writing.
  for (const std::string& args : {R"({"version": ")" + std::string(201, 'v') + R"(", "at": "2026-12-15T10:00:00Z"})",
                                  R"({"version": ")" + current + R"(", "at": "yesterday"})",
                                  R"({"version": " )" + current + R"(", "at": "2026-12-15T10:00:00Z"})"}) {
    // The refused values are a version of 201 characters, a time that is no time, and a version
    // with a space in front. The last shows that versions are not trimmed before they are checked.
    auto bad = call("ext_consent_stage_update", args);
    ASSERT_FALSE(bad.ok) << args;
    EXPECT_EQ(bad.value.as_string(), "更新协议记录无效");
    EXPECT_FALSE(cloud_settings::CloudWakeSignal::instance().take()) << "a refused record wakes nothing: " << args;
  }
  // The time has a space where the refused requests with a proper time have a T; both forms are
  // read.
  auto staged = call("ext_consent_stage_update", R"({"version": ")" + current + R"(", "at": "2026-12-15 10:00:00Z"})");
  ASSERT_TRUE(staged.ok) << json::to_canonical_text(staged.value);
  EXPECT_TRUE(stdfs::exists(data() / "consent-pending.json"));
  auto again = call("ext_consent_startup", "{}");
  ASSERT_TRUE(again.ok);
  // Still the acceptance stored by the sync. The staged record waits in its own file and does not
  // replace it within the same run.
  EXPECT_EQ(again.value.as_object().find("via")->as_string(), "login");

  auto withdrawn = call("ext_consent_sync", R"({"version": ")" + current + R"(", "accepted": false})");
  ASSERT_TRUE(withdrawn.ok);
  EXPECT_FALSE(stdfs::exists(data() / "consent.json"));
  EXPECT_FALSE(consent::has_accepted_agreement(data()));
  // A version the program does not know is no error for the caller, but the answer is null:
  // nothing was accepted.
  auto unknown = call("ext_consent_sync", R"({"version": "privacy-1999-01-01+terms-1999-01-01", "accepted": true})");
  ASSERT_TRUE(unknown.ok);
  EXPECT_TRUE(unknown.value.is_null());
}

// The next run promotes the staged acceptance of the current version.
TEST_F(ToolCommandsTest, StagedAcceptanceIsPromotedAtTheNextStart) {
  const std::string current = "privacy-2026-12-08+terms-2026-11-30";
  stdfs::create_directories(data());
  // Written before the first command, as if an earlier run had staged it and then ended.
  std::ofstream(data() / "consent-pending.json")
      << R"({"version":")" + current + R"(","at":"2026-12-15T10:00:00+00:00","via":"update"})";
  // An unreadable state file must not keep the staged acceptance from being taken over.
  std::ofstream(data() / "consent-state.json") << "{broken";
  auto reply = call("ext_consent_startup", R"({"version": null})");
  ASSERT_TRUE(reply.ok) << json::to_canonical_text(reply.value);
  EXPECT_EQ(json::to_canonical_text(reply.value),
            R"({"at":"2026-12-15T10:00:00+00:00","version":")" + current + R"(","via":"update"})");
  // The staged file is gone once it has been promoted, so a further start does not apply it again.
  EXPECT_FALSE(stdfs::exists(data() / "consent-pending.json"));
  EXPECT_TRUE(consent::has_accepted_agreement(data()));
}

// The installer's time limit holds for the installer itself, not for its
// output: one that closes its output and runs on is ended at the limit, and
// one whose descendant keeps the output open has ended when it exits.
TEST(InstallerRun, TheTimeLimitFollowsTheInstallerNotItsOutput) {
  ridod::testing::TempDir dir;
  const auto left_behind = dir / "descendant.pid";
  struct Case {
    std::string name;
    std::string body;
    std::optional<std::int32_t> code;  // none: ended at the limit
  };
  // The first body closes its output and sleeps on, so a reader waiting for the end of the output
  // would think it finished. The second exits with 5 at once while its background sleep keeps the
  // inherited output open for 30 seconds, so such a reader would wait far too long. The third does
  // neither.
  const std::vector<Case> cases{
      {"closes its output", "exec >&-\nsleep 30\n", std::nullopt},
      {"leaves a descendant", "sleep 30 &\necho $! > '" + left_behind.string() + "'\nexit 5\n", 5},
      {"ends plainly", "echo done\nexit 3\n", 3},
  };
  for (const Case& c : cases) {
    // The case's position in the vector gives each script its own name, such as 0-setup.sh. It
    // works because the loop variable is a reference into the vector; with a copy the subtraction
    // would make no sense.
    const auto path = dir / (std::to_string(&c - cases.data()) + "-setup.sh");
    // The stream is a temporary and closes at the end of the statement, so the script is complete
    // and no longer open for writing when it is opened as the installer.
    std::ofstream(path) << "#!/bin/sh\n" << c.body;
    auto installer = platform::File::open(path, {.mode = platform::OpenMode::read});
    ASSERT_TRUE(installer) << c.name;
    const auto started = std::chrono::steady_clock::now();
    auto ran = run_installer_program(*installer, {}, 2s, dir / "prefix");
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, 15s) << c.name;
    if (c.code) {
      ASSERT_TRUE(ran) << c.name << ": " << ran.error().raw;
      EXPECT_EQ(*ran, *c.code) << c.name;
      // A case with an exit code has to return before the 2 second limit. Waiting for the
      // descendant's output would take until the limit or longer and is caught here.
      EXPECT_LT(took, 2s) << c.name << ": waited for the output, not the installer";
    } else {
      ASSERT_FALSE(ran) << c.name;
      EXPECT_EQ(ran.error().raw, "installer timeout") << c.name;
      EXPECT_EQ(ran.error().code, 258) << c.name;
    }
  }
  if (stdfs::exists(left_behind)) {
    // The background sleep of the second case outlives its installer, so the test ends it itself.
    // The file holds the process id followed by a newline, which the conversion stops at.
    const pid_t descendant = static_cast<pid_t>(std::stol(read_text(left_behind)));
    ::kill(descendant, SIGKILL);
  }
}

// The program's exit and its update preparation over the tools' real exit
// gate, on a runtime of one thread (what a one-processor machine gives; the
// test is also run pinned to one processor): each waits for a tool install
// that is running its installer, and the install, which ends on that same
// thread, still ends, and so do they. Other commands answer meanwhile.
class OneProcessorExitTest : public ToolCommandsTest {
protected:
  // What a lifecycle reported to its host. It is shared with the host's callbacks, so it stays
  // alive as long as one of them may still run. The promise can be set once, so each lifecycle
  // needs an object of its own.
  struct Ended {
    std::promise<std::int32_t> exit;
    std::mutex mutex;
    std::vector<std::string> events;
  };

  // Ordinary work goes to the runtime's executor, which has one thread here, and blocking work to
  // the separate pool. A wait placed on the first would stop the install it is waiting for.
  shell::LifecycleHost host(const std::shared_ptr<Ended>& ended) {
    shell::LifecycleHost h;
    h.emit = [ended](std::string_view event, json::Value payload) {
      std::lock_guard lock(ended->mutex);
      ended->events.push_back(std::string(event) + " " + json::to_canonical_text(payload));
    };
    h.spawn = [this](std::function<void()> work) { asio::post(runtime_.executor(), std::move(work)); };
    h.spawn_blocking = [this](std::function<void()> work) { asio::post(runtime_.blocking_executor(), std::move(work)); };
    h.request_exit = [ended](std::int32_t code) { ended->exit.set_value(code); };
    return h;
  }

  // A tool whose installer takes a second before it installs.
  std::string slow_tool(const std::string& id, const std::string& name) {
    // The folder is the tool's name and the program its id with .exe. The name also decides which
    // argument file install_until_its_installer_runs looks for. The first newline in the script
    // ends the shell line and the second the line that records the arguments; the sleep goes
    // behind that one.
    std::string script = installer_script("Ridod " + name, name, id + ".exe", "1.0.0", 0);
    // After the line that records its arguments, which the test waits for.
    script.insert(script.find('\n', script.find('\n') + 1) + 1, "sleep 1\n");
    const std::string path = "/tools/" + id + "/1.0.0/setup.exe";
    serve_file(path, script);
    return tool_json(id, name, "Ridod " + name, id + ".exe", package_json("1.0.0", path, script));
  }

  // Returns while the installer is running, with the answer still to come. The future comes from
  // std::async, so destroying it waits for the install; a test that stops early still does not
  // leave the thread behind.
  std::future<CommandReply> install_until_its_installer_runs(const std::string& id, const std::string& name) {
    // The id is copied into the lambda because the thread goes on after this function, and
    // possibly its argument, is gone.
    auto reply = std::async(std::launch::async, [this, id] { return call("ext_tool_install", R"({"id": ")" + id + R"("})"); });
    for (int i = 0; i < 500 && !stdfs::exists(dir_.path() / (name + ".installer-args")); ++i) std::this_thread::sleep_for(20ms);
    // An EXPECT, since a function that returns a value cannot use the ASSERT macros. After a
    // failure here the caller goes on with an install that may not have reached its installer.
    EXPECT_TRUE(stdfs::exists(dir_.path() / (name + ".installer-args")));
    return reply;
  }
};

TEST_F(OneProcessorExitTest, AnUpdateAndAQuitDuringAToolInstallFinish) {
  // The test means something only with one thread. With more, a wait that blocks a thread would
  // still leave another to finish the install.
  ASSERT_EQ(runtime_.io_thread_count(), 1u);
  signer_answer_ = std::string(40, 'a');  // the allowed signer
  load_catalogue({slow_tool("trellan-first", "First"), slow_tool("trellan-second", "Second")});
  auto ended = std::make_shared<Ended>();
  auto gate = std::make_shared<ExtToolsExitGate>(state_, [this] { return services_; });
  shell::Lifecycle lifecycle(host(ended), gate);

  // "立即更新" during the first install: ready once the install has ended.
  auto first = install_until_its_installer_runs("trellan-first", "First");
  auto prepared = std::make_shared<std::promise<Result<shell::UpdatePreparation, std::string>>>();
  auto preparation = prepared->get_future();
  // The preparation is started on the runtime's only thread, the one the install needs to end. If
  // prepare_update waited there instead of returning, neither would finish, and the probe below
  // would get no answer either.
  asio::post(runtime_.executor(), [&lifecycle, prepared] {
    lifecycle.prepare_update([prepared](Result<shell::UpdatePreparation, std::string> given) {
      prepared->set_value(std::move(given));
    });
  });
  // The runtime's thread is free while the preparation waits.
  auto probe = call("ext_tools_probe", R"({"ids": ["trellan-first"]})");
  EXPECT_TRUE(probe.ok);
  ASSERT_EQ(preparation.wait_for(30s), std::future_status::ready) << "the update preparation never ended";
  auto ready = preparation.get();
  ASSERT_TRUE(ready) << ready.error();
  // The tool was installed but never opened, so there was none to ask to quit.
  EXPECT_EQ(json::to_canonical_text(shell::update_preparation_view(*ready)), R"({"kind":"ready","quitTools":0})");
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
  auto first_reply = first.get();
  ASSERT_TRUE(first_reply.ok) << json::to_canonical_text(first_reply.value);
  EXPECT_EQ(first_reply.value.as_string(), "1.0.0");
  // Takes back the prepared update. This has to happen before the second part, which needs the
  // lifecycle idle and installs allowed again.
  ASSERT_TRUE(lifecycle.cancel_update());
  EXPECT_EQ(lifecycle.phase(), shell::LifecyclePhase::idle);

  // Quit during the second install: the program exits with code 0 after it.
  auto second = install_until_its_installer_runs("trellan-second", "Second");
  ASSERT_TRUE(lifecycle.begin_deferred_exit(0));
  // Sent while the exit is waiting for the installer; an answer shows that the wait does not hold
  // the runtime's thread.
  auto probe_while_quitting = call("ext_tools_probe", R"({"ids": ["trellan-second"]})");
  EXPECT_TRUE(probe_while_quitting.ok);
  auto exit = ended->exit.get_future();
  ASSERT_EQ(exit.wait_for(30s), std::future_status::ready) << "the quit never ended";
  EXPECT_EQ(exit.get(), 0);
  EXPECT_EQ(lifecycle.phase(), shell::LifecyclePhase::exit_allowed);
  ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
  auto second_reply = second.get();
  // The quit waited for the install and did not break it off, so its caller still gets a success.
  ASSERT_TRUE(second_reply.ok) << json::to_canonical_text(second_reply.value);

  std::lock_guard lock(ended->mutex);
  // During the update the list is sent once with the waiting tool and once empty when the wait is
  // over. The quit sends only the first, with update false, since the program exits right after.
  EXPECT_EQ(ended->events, (std::vector<std::string>{
                               R"(lifecycle-installers-waiting {"tools":["First"],"update":true})",
                               R"(lifecycle-installers-waiting {"tools":[],"update":true})",
                               R"(lifecycle-installers-waiting {"tools":["Second"],"update":false})",
                           }));
}

// Four installs block pages start at once, on one processor: each page's
// stage runs its install to the end from a thread of the blocking pool, as
// the page's call does, and the installs need that pool for their own
// pieces. Every install still ends, and a quit after them ends too.
TEST_F(OneProcessorExitTest, FourPageInstallsAtOnceFinishAndAQuitEnds) {
  ASSERT_EQ(runtime_.io_thread_count(), 1u);
  signer_answer_ = std::string(40, 'a');
  const std::vector<std::string> ids = {"trellan-one", "trellan-two", "trellan-three", "trellan-four"};
  std::vector<std::string> tools;
  // The first eight characters of each id are "trellan-", so trellan-one becomes "Page one". Each
  // tool has its own folder, registry key and address, which keeps the four installs apart.
  for (const auto& id : ids) tools.push_back(slow_tool(id, "Page " + id.substr(8)));
  load_catalogue(tools);
  const auto stages = block_tool_stages(runtime_, state_, [this] { return services_; });
  std::vector<std::future<std::string>> ended;
  for (const auto& id : ids) {
    auto done = std::make_shared<std::promise<std::string>>();
    ended.push_back(done->get_future());
    const auto entry = *cached_tool_entry(*state_, id);
    // Each task holds its thread of the blocking pool until its install has ended, while the
    // install posts work of its own to that same pool. If four such tasks could use up the pool,
    // none of them would ever finish.
    asio::post(runtime_.blocking_executor(), [stages, entry, done] {
      const blocks::ToolStageCall call{"1.0.0", true};
      // The plan is made before the slot is taken, so the state may have changed by the time the
      // slot is held. confirm_install checks the plan again under the slot, and only then does the
      // install run. Each early return still sets the promise, so a refusal shows up as text and
      // not as a timeout.
      auto plan = stages->prepare_install(entry, blocks::ToolInstallMode::install, call);
      if (!plan) return done->set_value("prepare: " + plan.error().message);
      auto slot = stages->take_slot(entry);
      if (!slot) return done->set_value("slot: " + slot.error().message);
      auto confirmed = stages->confirm_install(**slot, entry, *plan, blocks::ToolInstallMode::install, call);
      if (!confirmed) return done->set_value("confirm: " + confirmed.error().message);
      auto ran = stages->run_install(**slot);
      done->set_value(ran ? "installed" : "install: " + ran.error().error.message);
    });
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ASSERT_EQ(ended[i].wait_for(60s), std::future_status::ready) << ids[i] << " never ended";
    // The text names the stage that failed and its message, so a failure here tells more than that
    // the install did not end.
    EXPECT_EQ(ended[i].get(), "installed") << ids[i];
  }
  auto quit = std::make_shared<Ended>();
  auto gate = std::make_shared<ExtToolsExitGate>(state_, [this] { return services_; });
  shell::Lifecycle lifecycle(host(quit), gate);
  ASSERT_TRUE(lifecycle.begin_deferred_exit(0));
  auto exit = quit->exit.get_future();
  // The installs are over by now, so this shows that they left nothing registered that the exit
  // would go on waiting for.
  ASSERT_EQ(exit.wait_for(30s), std::future_status::ready) << "the quit never ended";
  EXPECT_EQ(exit.get(), 0);
}

}  // namespace
}  // namespace ridod::ext_tools
