// The configuration block calls end to end over real INI files in a
// temporary game folder: read, preview, apply and undo through the task
// store, with the installation resolution and the running check as the
// narrow neighbours the service asks.
#include "blocks/configuration/config_service.hpp"
#include "blocks/configuration/config_watch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <string>

#include "core/base/utc_time.hpp"
#include "core/crypto/sha256.hpp"
#include "platform/fault_injection.hpp"
#include "platform/system.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace ridod::blocks::config {
namespace {

namespace stdfs = std::filesystem;
namespace cr = content_rules;
using ridod::testing::read_bytes;
using ridod::testing::run_in_child;
using ridod::testing::TempDir;
using ridod::testing::write_bytes;

// Used for requests and key domains alike. A bad literal records a failure and yields null, so the
// test goes on to a visible refusal instead of reading an empty result.
json::Value json_of(std::string_view text) {
  auto value = json::from_text<json::Value>(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

// The domain is passed as JSON text to keep the declarations below short. Keys made here are
// marked as removable, and directory stays at its default until a test sets it.
cr::ConfigKey key_of(std::string id, std::string section, std::string name, std::string_view domain) {
  cr::ConfigKey key;
  key.keyId = std::move(id);
  key.section = std::move(section);
  key.name = std::move(name);
  key.domain = json_of(domain);
  key.canRemove = true;
  return key;
}

// These declarations have to agree with the files the fixture writes. The menu and controls keys
// have an empty section, yet Theme stands under a header in its file and must still be found. The
// controls file has another root because it lies directly in the game folder.
std::vector<cr::ConfigFile> declared_files() {
  cr::ConfigFile settings;
  settings.configId = "settings";
  settings.rootId = cr::ConfigRoot::dataRoot;
  settings.relativePath = std::string(cr::settings_file_path);
  settings.keys.push_back(key_of("fps", "Graphics", "fps", R"({"kind":"integer","min":0,"max":240})"));
  settings.keys.push_back(key_of("vsync", "Graphics", "vsync", R"({"kind":"boolean"})"));
  cr::ConfigFile menu;
  menu.configId = "menu";
  menu.rootId = cr::ConfigRoot::dataRoot;
  menu.relativePath = std::string(cr::menu_style_file_path);
  menu.keys.push_back(key_of("theme", "", "Theme", R"({"kind":"enum","allowedValues":["dark","light"]})"));
  cr::ConfigFile controls;
  controls.configId = "controls";
  controls.rootId = cr::ConfigRoot::vantleRoot;
  controls.relativePath = std::string(cr::controls_file_path);
  controls.keys.push_back(key_of("sensitivity", "", "MouseSensitivity", R"({"kind":"integer","min":1,"max":100})"));
  return {settings, menu, controls};
}

// Writes the little-endian byte-order mark and then a zero byte after each character, so "a"
// becomes 61 00. This is right for ASCII input only, since other characters would need real
// decoding first.
std::string utf16le(std::string_view ascii) {
  std::string out = "\xFF\xFE";
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

// The three dialects with comments, blank lines, odd spacing, CRLF, a
// byte-order mark and UTF-16.
const std::string settings_text = "\xEF\xBB\xBF; 图形设置\r\n[Graphics]\r\n  fps = 30   ; cap\r\n\r\nvsync=0\r\n[Ui]\r\nscale=1\r\n";
// The header, the two spaces before dark and the trailing text on the last line are there to be
// preserved: an edit of Theme may replace the word dark and nothing around it.
const std::string menu_text = "# menu\n[ignored]\n  Theme =  dark\nOther=x ; kept as value\n";
// The name is in lower case while the declared key is MouseSensitivity, so finding it depends on a
// match that ignores case. The text is kept as ASCII so that a test can edit it before it is
// encoded.
const std::string controls_ascii = "; keys\r\nmousesensitivity = 40 # slow\r\nJump=Space\r\n";

// Holds the game and data folders and the service over them. The two flags are shared with the
// callbacks of the service, so a test changes what the next call sees by storing into them. temp
// has to be declared before game and data, whose initialisers use it.
struct ServiceFixture {
  TempDir temp;
  stdfs::path game = temp / "game";
  stdfs::path data = temp / "data";
  std::shared_ptr<PagePermit> permit = std::make_shared<PagePermit>();
  // Held by shared pointer because the callbacks keep their own copy: they read the live value
  // when asked, and stay valid even if the service is replaced by restart.
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> current = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<ConfigurationService> service;

  // The data folder must exist before restart opens the store in it. The files are written here
  // and not in restart, so a restart finds whatever the earlier calls left behind.
  ServiceFixture() {
    write_bytes(game / "data/7952987A/settings.ini", settings_text);
    write_bytes(game / "data/7952987A/menu_style.ini", menu_text);
    write_bytes(game / "controls.ini", utf16le(controls_ascii));
    stdfs::create_directories(data);
    restart();
  }

  // A new service over the same folders, as after a restart of the program.
  void restart() {
    // Locks, registered operations and the plans of the old service are not carried over. What a
    // new service knows of earlier work comes from the store and the files on disk.
    service = std::make_shared<ConfigurationService>();
    service->data_folder = data;
    auto store = open_config_store(data);
    EXPECT_TRUE(store);
    // A store that did not open is recorded as a failure above and leaves a null pointer here, so
    // the first failure in the log names the real cause.
    service->store = store ? *store : nullptr;
    service->named_locks = std::make_shared<async::NamedLockTable>();
    service->operations = std::make_shared<RegisteredOperations>();
    ConfigInstallation installation;
    installation.install_id = "inst-1";
    installation.install_path = game;
    installation.game_folder = game;
    installation.runtime_root = temp / "runtime";
    installation.identity = {"gta6", "inst-1", "artifact"};
    installation.fingerprint = std::string(64, 'f');
    installation.files = declared_files();
    // The installation is captured by value and answered for whatever scope is asked. Changing the
    // local afterwards has no effect; a test that needs other keys has to replace this callback.
    service->neighbours.resolve_installation = [installation](const Scope&) -> ConfigResult<ConfigInstallation> {
      return installation;
    };
    service->neighbours.is_game_running = [flag = running](const ConfigInstallation&) { return flag->load(); };
    // Grants whichever group is asked for, with the scope taken from the page and not from the
    // request. The second part of the admission reads the current flag when it is invoked, so a
    // page can be replaced between admission and write.
    service->admit = [permit = permit, current = current](const ConfigPageCall& page,
                                                          PermissionGroup group) -> ConfigResult<ConfigAdmission> {
      Binding binding;
      binding.scope.game = "gta6";
      binding.scope.install = page.install_id;
      binding.generation = page.generation;
      binding.release_id = "release-1";
      return ConfigAdmission{BlockCaller{binding, AdmissionCheck(permit), group}, [current] { return current->load(); }};
    };
  }

  // The page is the one for inst-1 whatever the request names. A request for inst-2 therefore
  // disagrees with its page, which is how the tests reach not_permitted.
  Result<json::Value, TaskError> call(std::string_view request) {
    ConfigPageCall page{CallerView{"main", std::string(app_origin)}, 1, std::string(64, 'a'), "inst-1"};
    return handle_config_call(*service, page, json_of(request));
  }

  // Hashes the bytes as they are now, which is the version a page would have read. Taking it
  // before an edit and using it afterwards gives a stale version.
  std::string file_version(std::string_view relative) { return crypto::sha256_hex(read_bytes(game / relative)); }

  // Preview then apply; answers the apply's view.
  Result<json::Value, TaskError> change(std::string_view config_id, std::string_view relative, std::string values,
                                        std::string request_id) {
    // The values go in unquoted because they are already a JSON object. The ids are pasted between
    // quotes without escaping, so callers must pass plain text.
    auto preview = call(R"({"name":"config.preview","args":{"intent":"write","installId":"inst-1","configId":")" +
                        std::string(config_id) + R"(","fileVersion":")" + file_version(relative) +
                        R"(","values":)" + values + "}}");
    if (!preview) return preview;
    const json::Value* plan = preview->as_object().find("plan");
    EXPECT_TRUE(plan && plan->is_string()) << json::to_json_text(*preview).value_or("");
    // A blocked preview gives no plan to apply. Stopping here avoids reading through a null
    // pointer, and the check above has already printed the whole answer with its reason.
    if (!plan || !plan->is_string()) return fail(TaskError::failed);
    return call(R"({"name":"config.apply","args":{"planId":")" + plan->as_string() + R"(","requestId":")" +
                request_id + "\"}}");
  }
};

std::string text_of(const json::Value& value) { return json::to_json_text(value).value_or(""); }
// A string comes back bare and anything else as its JSON text, so a boolean compares with "true"
// and an absent member reads as "null". The value must be an object.
std::string member(const json::Value& value, std::string_view key) {
  const json::Value* found = value.as_object().find(key);
  return found && found->is_string() ? found->as_string() : text_of(found ? *found : json::Value());
}

TEST(ConfigService, ChangesInAllThreeDialectsKeepEveryOtherByteAndUndoRestoresThem) {
  ServiceFixture f;
  std::string settings_expected = settings_text;
  // The first "30" in the text is the value of fps, so only those two characters change; the mark,
  // the comments and the CRLF ends have to come through as they were.
  settings_expected.replace(settings_expected.find("30"), 2, "60");
  std::string menu_expected = menu_text;
  // The new word is one letter longer than the old, so the rest of the file shifts by a byte. This
  // shows that the edit is not limited to values of equal length.
  menu_expected.replace(menu_expected.find("dark"), 4, "light");
  std::string controls_expected = controls_ascii;
  // The edit is made in ASCII and both versions are encoded in the table below, so the expected
  // file still has its byte-order mark and two bytes per character.
  controls_expected.replace(controls_expected.find("40"), 2, "75");
  struct Case {
    std::string config_id;
    std::string relative;
    std::string values;
    std::string before;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"settings", "data/7952987A/settings.ini", R"({"fps":60})", settings_text, settings_expected},
      {"menu", "data/7952987A/menu_style.ini", R"({"theme":"light"})", menu_text, menu_expected},
      {"controls", "controls.ini", R"({"sensitivity":75})", utf16le(controls_ascii), utf16le(controls_expected)},
  };
  // Gives each round its own request ids, such as apply-2 and undo-2. The cases share one
  // installation, and a repeated id would be answered from the stored view instead of doing the
  // work.
  int n = 0;
  for (const auto& c : cases) {
    ++n;
    auto applied = f.change(c.config_id, c.relative, c.values, "apply-" + std::to_string(n));
    ASSERT_TRUE(applied) << c.config_id << " " << static_cast<int>(applied.error());
    EXPECT_EQ(member(*applied, "status"), "succeeded");
    EXPECT_EQ(member(*applied, "undoable"), "true");
    // Compares the whole file and not only the value, so a lost comment, a changed line end or a
    // dropped mark fails here too.
    EXPECT_EQ(read_bytes(f.game / c.relative), c.after) << c.config_id;
    // Only the last committed operation can be undone; it restores the
    // file's exact bytes.
    auto undone = f.call(R"({"name":"config.undo","args":{"installId":"inst-1","operationId":")" +
                         member(*applied, "operationId") + R"(","requestId":"undo-)" + std::to_string(n) + "\"}}");
    ASSERT_TRUE(undone) << c.config_id << " " << static_cast<int>(undone.error());
    EXPECT_EQ(member(*undone, "status"), "succeeded");
    EXPECT_EQ(member(*undone, "undoable"), "false");
    EXPECT_EQ(read_bytes(f.game / c.relative), c.before) << c.config_id;
    // The undo's own operation is not undoable.
    auto again = f.call(R"({"name":"config.undo","args":{"installId":"inst-1","operationId":")" +
                        member(*undone, "operationId") + R"(","requestId":"undo-again-)" + std::to_string(n) + "\"}}");
    ASSERT_FALSE(again);
    // The operation belongs to this installation, so the refusal is unavailable and not
    // not_permitted.
    EXPECT_EQ(again.error(), TaskError::unavailable);
  }
}

TEST(ConfigService, ReadListsFilesAndValues) {
  ServiceFixture f;
  auto all = f.call(R"({"args":{"installId":"inst-1"},"name":"config.read"})");
  ASSERT_TRUE(all);
  EXPECT_EQ(member(*all, "initialConfiguration"), "not_applied");
  // Without a configId the answer lists the declared files. With one, as in the next call, it
  // carries that file's values and version.
  EXPECT_EQ(all->as_object().find("files")->as_array().size(), 3u);
  auto one = f.call(R"({"name":"config.read","args":{"installId":"inst-1","configId":"settings"}})");
  ASSERT_TRUE(one);
  // The raw texts are read through each key's domain: 30 becomes a number in spite of the comment
  // after it, and the 0 of vsync becomes false.
  EXPECT_EQ(text_of(*one->as_object().find("values")), R"({"fps":30,"vsync":false})");
  EXPECT_EQ(member(*one, "fileVersion"), f.file_version("data/7952987A/settings.ini"));
  ASSERT_TRUE(f.change("settings", "data/7952987A/settings.ini", R"({"fps":60})", "req-1"));
  auto after = f.call(R"({"name":"config.read","args":{"installId":"inst-1"}})");
  ASSERT_TRUE(after);
  // The same member said not_applied before the change, so one committed write is enough to turn
  // it.
  EXPECT_EQ(member(*after, "initialConfiguration"), "applied");
}

TEST(ConfigService, RefusalsBeforeAnythingIsWritten) {
  ServiceFixture f;
  struct Case {
    std::string request;
    TaskError code;
  };
  // The first four fail on their form. A well-formed request for inst-2 is not_permitted, and an
  // unknown configId is invalid_params. The undo pair names the same unknown operation: for inst-2
  // it is not_permitted, for inst-1 unavailable, so the installation is judged before the
  // operation is looked up.
  const std::vector<Case> cases = {
      {R"({"name":"config.read","args":{"installId":"inst-1"},"seq":1})", TaskError::invalid_params},
      {R"({"name":"Config.read","args":{"installId":"inst-1"}})", TaskError::invalid_params},
      {R"({"name":"config.apply","args":{"planId":5,"requestId":"r"}})", TaskError::invalid_params},
      {R"({"name":"config.undo","args":{"installId":"inst-1","operationId":"x"}})", TaskError::invalid_params},
      {R"({"name":"config.read","args":{"installId":"inst-2"}})", TaskError::not_permitted},
      {R"({"name":"config.read","args":{"installId":"inst-1","configId":"nope"}})", TaskError::invalid_params},
      {R"({"name":"config.apply","args":{"planId":"unknown","requestId":"r"}})", TaskError::unavailable},
      {R"({"name":"config.undo","args":{"installId":"inst-2","operationId":"x","requestId":"r"}})",
       TaskError::not_permitted},
      {R"({"name":"config.undo","args":{"installId":"inst-1","operationId":"x","requestId":"r2"}})",
       TaskError::unavailable},
  };
  for (const auto& c : cases) {
    auto answer = f.call(c.request);
    ASSERT_FALSE(answer) << c.request;
    EXPECT_EQ(answer.error(), c.code) << c.request;
  }
  EXPECT_EQ(read_bytes(f.game / "data/7952987A/settings.ini"), settings_text);
}

TEST(ConfigService, RunningGameBlocksPreviewAndRefusesApply) {
  ServiceFixture f;
  f.running->store(true);
  auto preview = f.call(R"({"name":"config.preview","args":{"intent":"restore","installId":"inst-1"}})");
  // A running game does not make the preview an error: it answers normally, with a blocked state
  // and a reason the page can show. The apply further down is refused with an error instead.
  ASSERT_TRUE(preview);
  EXPECT_EQ(member(*preview, "state"), "blocked");
  EXPECT_EQ(member(*preview, "reason"), "game_running");

  f.running->store(false);
  auto ready = f.call(R"({"name":"config.preview","args":{"intent":"write","installId":"inst-1","configId":"menu","fileVersion":")" +
                      f.file_version("data/7952987A/menu_style.ini") + R"(","values":{"theme":"light"}}})");
  ASSERT_TRUE(ready);
  // The plan was made while the game was closed and the flag turns only now, so the apply has to
  // ask again and cannot rely on what the preview found.
  f.running->store(true);
  auto applied = f.call(R"({"name":"config.apply","args":{"planId":")" + member(*ready, "plan") +
                        R"(","requestId":"r1"}})");
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), TaskError::busy);
  EXPECT_EQ(read_bytes(f.game / "data/7952987A/menu_style.ini"), menu_text);
}

TEST(ConfigService, FileChangedBetweenPreviewAndApplyIsRefused) {
  ServiceFixture f;
  auto ready = f.call(R"({"name":"config.preview","args":{"intent":"write","installId":"inst-1","configId":"menu","fileVersion":")" +
                      f.file_version("data/7952987A/menu_style.ini") + R"(","values":{"theme":"light"}}})");
  ASSERT_TRUE(ready);
  EXPECT_EQ(member(*ready, "state"), "ready");
  // The edit does not touch Theme, yet it changes the hash of the file. The plan is bound to the
  // bytes it was made from, so any difference refuses it, and the player's new line must survive.
  const std::string edited = menu_text + "Extra=1\n";
  write_bytes(f.game / "data/7952987A/menu_style.ini", edited);
  auto applied = f.call(R"({"name":"config.apply","args":{"planId":")" + member(*ready, "plan") +
                        R"(","requestId":"r1"}})");
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), TaskError::unavailable);
  EXPECT_EQ(read_bytes(f.game / "data/7952987A/menu_style.ini"), edited);
  // A preview with the version the page read is blocked as changed.
  auto stale = f.call(R"({"name":"config.preview","args":{"intent":"write","installId":"inst-1","configId":"menu","fileVersion":")" +
                      crypto::sha256_hex(menu_text) + R"(","values":{"theme":"light"}}})");
  // The request carries the hash of the old text while the file holds the edited one. As with the
  // running game, a mismatch at preview time is a normal answer with a reason, not an error.
  ASSERT_TRUE(stale);
  EXPECT_EQ(member(*stale, "state"), "blocked");
  EXPECT_EQ(member(*stale, "reason"), "changed");
}

TEST(ConfigService, SameRequestIdAnswersTheStoredViewAndAPlanIsAppliedOnce) {
  ServiceFixture f;
  auto ready = f.call(R"({"name":"config.preview","args":{"intent":"write","installId":"inst-1","configId":"settings","fileVersion":")" +
                      f.file_version("data/7952987A/settings.ini") + R"(","values":{"fps":90}}})");
  ASSERT_TRUE(ready);
  // Kept as one text so that the second call repeats the first exactly, request id included.
  const std::string apply = R"({"name":"config.apply","args":{"planId":")" + member(*ready, "plan") + R"(","requestId":"same"}})";
  auto first = f.call(apply);
  ASSERT_TRUE(first);
  auto second = f.call(apply);
  ASSERT_TRUE(second);
  // The plan is already used when the second call arrives, so an equal answer can only come from
  // what was stored for the request id. A different id on the same plan finds it spent and is
  // refused.
  EXPECT_EQ(text_of(*first), text_of(*second));
  auto other = f.call(R"({"name":"config.apply","args":{"planId":")" + member(*ready, "plan") + R"(","requestId":"other"}})");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), TaskError::unavailable);
  auto state = f.call(R"({"name":"config.state","args":{"installId":"inst-1"}})");
  ASSERT_TRUE(state);
  // One row shows that neither the repeat nor the refused second request recorded a task of its
  // own.
  EXPECT_EQ(state->as_object().find("tasks")->as_array().size(), 1u);
}

TEST(ConfigService, PageGoneAtTheEndAnswersUnavailableAfterTheWrite) {
  ServiceFixture f;
  // The preview runs while the page is still current, so a plan is stored and only the apply meets
  // the replaced page.
  auto ready = f.call(R"({"name":"config.preview","args":{"intent":"write","installId":"inst-1","configId":"settings","fileVersion":")" +
                      f.file_version("data/7952987A/settings.ini") + R"(","values":{"fps":90}}})");
  ASSERT_TRUE(ready);
  // The page is replaced while the apply runs: the write's still-current
  // check refuses before any file changes.
  f.current->store(false);
  auto applied = f.call(R"({"name":"config.apply","args":{"planId":")" + member(*ready, "plan") + R"(","requestId":"r"}})");
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), TaskError::unavailable);
  // The plan would have set fps to 90; the unchanged bytes show that the refusal left the file
  // alone.
  EXPECT_EQ(read_bytes(f.game / "data/7952987A/settings.ini"), settings_text);
}

TEST(ConfigService, SharingViolationWhileReadingIsBusy) {
  ServiceFixture f;
  platform::ScopedFaults faults;
  const auto target = f.game / "data/7952987A/settings.ini";
  auto ready = f.call(R"({"name":"config.preview","args":{"intent":"write","installId":"inst-1","configId":"settings","fileVersion":")" +
                      f.file_version("data/7952987A/settings.ini") + R"(","values":{"fps":90}}})");
  ASSERT_TRUE(ready);
  // Armed only after the preview, which has to read the same file to make its plan. 32 is the
  // Windows code for the sharing violation in the test's name, and it has to come out as busy, so
  // that the page can try again.
  platform::arm_fault(platform::FsOp::open_read, target, 32);
  auto applied = f.call(R"({"name":"config.apply","args":{"planId":")" + member(*ready, "plan") + R"(","requestId":"r"}})");
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), TaskError::busy);
  EXPECT_EQ(read_bytes(target), settings_text);
}

TEST(ConfigService, SharingViolationWhileSwappingEndsFailedAndRolledBack) {
  ServiceFixture f;
  platform::ScopedFaults faults;
  const auto target = f.game / "data/7952987A/settings.ini";
  auto ready = f.call(R"({"name":"config.preview","args":{"intent":"write","installId":"inst-1","configId":"settings","fileVersion":")" +
                      f.file_version("data/7952987A/settings.ini") + R"(","values":{"fps":90}}})");
  ASSERT_TRUE(ready);
  // The game holds the file open when it is to be swapped.
  platform::arm_fault(platform::FsOp::rename, target, 32);
  auto applied = f.call(R"({"name":"config.apply","args":{"planId":")" + member(*ready, "plan") + R"(","requestId":"r"}})");
  // Here the call succeeds and the view says failed. The read fault above was met before the write
  // began and came back as an error, whereas a failure during the swap is the outcome of an
  // accepted task.
  ASSERT_TRUE(applied) << static_cast<int>(applied.error());
  EXPECT_EQ(member(*applied, "status"), "failed");
  EXPECT_EQ(member(*applied, "undoable"), "false");
  EXPECT_EQ(read_bytes(target), settings_text);
  // The rollback has to clear its working files too: nothing whose name starts with .ridod- may
  // stay beside the target. Only this folder is listed, not those below it.
  for (const auto& entry : stdfs::directory_iterator(target.parent_path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".ridod-")) << entry.path();
  }
}

// A program killed while it writes: the next start's first call on the
// installation settles the row and the files.
class RestartAfterKill : public ::testing::TestWithParam<std::string> {};

TEST_P(RestartAfterKill, SettlesTheUnfinishedRow) {
  ServiceFixture f;
  // The plan is made in the parent, before the child starts, so the crash can only hit the apply.
  auto ready = f.call(R"({"name":"config.preview","args":{"intent":"write","installId":"inst-1","configId":"settings","fileVersion":")" +
                      f.file_version("data/7952987A/settings.ini") + R"(","values":{"fps":90}}})");
  ASSERT_TRUE(ready);
  const std::string plan = member(*ready, "plan");
  // The child runs the apply with the crash point set in its environment. Its lambda returns 0 or
  // 1 if the apply gets to its end, so the check of the exit code below proves that the chosen
  // point was reached.
  const auto exit = run_in_child(
      [&] { return f.call(R"({"name":"config.apply","args":{"planId":")" + plan + R"(","requestId":"r"}})") ? 0 : 1; },
      {{"RIDOD_CRASH_AT", GetParam()}});
  ASSERT_TRUE(exit.exited);
  ASSERT_EQ(exit.code, platform::crash_exit_code);
  // The new service opens the store the child left behind. The state call after it is the first on
  // the installation, and that is what settles the unfinished row.
  f.restart();
  auto state = f.call(R"({"name":"config.state","args":{"installId":"inst-1"}})");
  ASSERT_TRUE(state);
  const auto& tasks = state->as_object().find("tasks")->as_array();
  ASSERT_EQ(tasks.size(), 1u);
  const std::string status = member(tasks[0], "status");
  const std::string now = read_bytes(f.game / "data/7952987A/settings.ini");
  // Either outcome is allowed, because it depends on how far the write had come. What must hold is
  // that row and file agree: succeeded goes with the new value, failed with the original bytes,
  // and a row that is neither fails the test.
  if (status == "succeeded") {
    EXPECT_NE(now.find("fps = 90"), std::string::npos);
  } else {
    EXPECT_EQ(status, "failed");
    EXPECT_EQ(now, settings_text);
  }
}

// Runs the test once for each point of the write, from the pending row to just after the commit.
// The points are turned into std::string because that is the parameter type.
INSTANTIATE_TEST_SUITE_P(Steps, RestartAfterKill,
                         ::testing::Values(std::string(crash_write_after_pending),
                                           item_crash_point(crash_write_after_set_aside, 0),
                                           std::string(crash_write_before_commit),
                                           std::string(crash_write_after_commit)),
                         [](const auto& info) {
                           // GoogleTest accepts only letters, digits and underscores in a
                           // parameter name, so other characters become underscores. Two points
                           // that differ only in such characters would end up with the same name,
                           // which it rejects.
                           std::string name = info.param;
                           for (char& c : name) {
                             // The cast matters because isalnum is undefined for a negative value,
                             // and char may be signed.
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

TEST(ConfigService, PlansExpireAfterFiveMinutesAndAtMost64AreKept) {
  ServiceFixture f;
  // Nanoseconds added to the real clock. Storing 301 seconds moves the service past the expiry of
  // a five-minute plan without waiting, and storing 0 brings it back.
  auto offset = std::make_shared<std::atomic<std::int64_t>>(0);
  f.service->now = [offset] {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(platform::wall_now()) +
           std::chrono::nanoseconds(offset->load());
  };
  const std::string preview = R"({"name":"config.preview","args":{"intent":"write","installId":"inst-1","configId":"settings","fileVersion":")" +
                              f.file_version("data/7952987A/settings.ini") + R"(","values":{"fps":90}}})";
  auto first = f.call(preview);
  ASSERT_TRUE(first);
  // Only shows that the expiry is a valid RFC 3339 time; how long a plan lives is tested by moving
  // the clock.
  auto expires = parse_rfc3339(member(*first, "expiresAt"));
  ASSERT_TRUE(expires);
  // At its expiry the plan is refused.
  offset->store(std::chrono::nanoseconds(std::chrono::seconds(301)).count());
  auto late = f.call(R"({"name":"config.apply","args":{"planId":")" + member(*first, "plan") + R"(","requestId":"late"}})");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), TaskError::unavailable);
  // With the clock back, the first plan counts as live again, as the late apply was refused
  // without removing it. It is the first of the 64.
  offset->store(0);
  // Starts at 1 because the first plan is already kept: 63 more make 64, and the preview after the
  // loop would be the 65th. Equal previews are not merged, so the same request fills the store.
  for (int i = 1; i < 64; ++i) ASSERT_TRUE(f.call(preview)) << i;
  auto full = f.call(preview);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), TaskError::busy);
  // Once they have expired, the next preview is stored again.
  offset->store(std::chrono::nanoseconds(std::chrono::seconds(301)).count());
  // At 301 seconds the 64 plans are past their expiry, so this preview has to drop them before it
  // counts. If it counted first, the service would stay busy for good.
  auto again = f.call(preview);
  ASSERT_TRUE(again) << static_cast<int>(again.error());
  EXPECT_EQ(member(*again, "state"), "ready");
}

TEST(ConfigService, StateWhileTheInstallationIsLockedListsWithoutSettling) {
  ServiceFixture f;
  ASSERT_TRUE(f.change("settings", "data/7952987A/settings.ini", R"({"fps":60})", "req-1"));
  // Takes the lock under the same two names the service uses, game and installation, and so stands
  // in for another operation in progress.
  auto held = async::try_lock_named_exclusive(*f.service->named_locks, "gta6", "inst-1");
  ASSERT_TRUE(held);
  auto state = f.call(R"({"name":"config.state","args":{"installId":"inst-1"}})");
  ASSERT_TRUE(state);
  // The state still lists the row of the earlier change while the lock is held. The preview below
  // needs the lock and is busy at once instead of waiting for it.
  EXPECT_EQ(state->as_object().find("tasks")->as_array().size(), 1u);
  auto preview = f.call(R"({"name":"config.preview","args":{"intent":"restore","installId":"inst-1"}})");
  ASSERT_FALSE(preview);
  EXPECT_EQ(preview.error(), TaskError::busy);
  auto unknown = f.call(R"({"name":"config.state","args":{"installId":"inst-1","operationId":"mods-1-1-1"}})");
  ASSERT_FALSE(unknown);
  // Asking for this unknown operation is a refusal and not an empty list, and it is decided even
  // though the lock is still held.
  EXPECT_EQ(unknown.error(), TaskError::not_permitted);
}

// ---- The watch ------------------------------------------------------------------------
// The folder dialog of a directory key: what the player chose, checked and
// kept in the ledger once per folder.
TEST(ConfigService, PickDirectoryKeepsEachFolderOnceAndRefusesWhatItMustNot) {
  ServiceFixture f;
  // Built again from the same parts as in restart, because the callback there holds its own copy,
  // to which no key can be added.
  ConfigInstallation installation;
  installation.install_id = "inst-1";
  installation.install_path = f.game;
  installation.game_folder = f.game;
  installation.runtime_root = f.temp / "runtime";
  installation.identity = {"gta6", "inst-1", "artifact"};
  installation.fingerprint = std::string(64, 'f');
  installation.files = declared_files();
  cr::ConfigKey cache_dir = key_of("cacheDir", "Graphics", "pipeline_cache_dir",
                                   R"({"kind":"enum","allowedValues":["default"]})");
  // The flag is what makes a key pickable: fps has none and is refused below. The domain starts
  // with default alone and grows by the folders that are kept.
  cache_dir.directory = true;
  installation.files[0].keys.push_back(cache_dir);
  f.service->neighbours.resolve_installation = [installation](const Scope&) -> ConfigResult<ConfigInstallation> {
    return installation;
  };
  // Holds what the next dialog answers. An empty optional means the player closed it, which
  // differs from a chosen path that is itself empty.
  auto answer = std::make_shared<std::optional<stdfs::path>>();
  // Counts the dialogs opened, so the test can show that a wrong key is refused before the player
  // is asked anything.
  auto dialogs = std::make_shared<int>(0);
  f.service->neighbours.pick_folder = [answer, dialogs] {
    ++*dialogs;
    return *answer;
  };
  const auto pick = [&](std::string_view key) {
    return f.call(R"({"name":"config.pickdirectory","args":{"installId":"inst-1","configId":"settings","keyId":")" +
                  std::string(key) + R"("}})");
  };
  // Reduces a result to one word for comparison. A success turns into "answered" and its text,
  // which cannot equal an error word, so an unexpected answer shows in the failure.
  const auto refusal = [](const Result<json::Value, TaskError>& r) {
    return r ? std::string("answered ") + text_of(*r) : std::string(task_error_word(r.error()));
  };
  for (const auto* folder : {"free/one", "free/two", "game/inner"}) stdfs::create_directories(f.temp / folder);

  // Before the dialog: a key that is not a directory key.
  EXPECT_EQ(refusal(pick("fps")), "invalid_params");
  EXPECT_EQ(refusal(pick("missing")), "invalid_params");
  EXPECT_EQ(*dialogs, 0);
  {
    // Closing the dialog takes no lock: cancelled even while another holds it.
    auto held = async::try_lock_named_exclusive(*f.service->named_locks, "gta6", "inst-1");
    ASSERT_TRUE(held);
    // The answer is still an empty optional, so this is the closed dialog. With a folder chosen,
    // the next pick has something to keep, needs the lock and is busy.
    EXPECT_EQ(refusal(pick("cacheDir")), "cancelled");
    *answer = f.temp / "free/one";
    EXPECT_EQ(refusal(pick("cacheDir")), "busy");
  }
  struct Refused {
    std::string name;
    stdfs::path chosen;
    std::string expected;
  };
  // The lock is free again here, so these refusals come from the path itself. The relative path
  // names a folder that exists under temp, and the empty path stands for a chosen item without a
  // local folder: invalid_params, not cancelled.
  const std::vector<Refused> refused = {
      {"not a local folder", stdfs::path(), "invalid_params"},
      {"relative", "free/one", "invalid_params"},
      {"inside the game folder", f.temp / "game/inner", "invalid_params"},
      {"inside the data folder", f.data, "invalid_params"},
      {"missing", f.temp / "free/none", "invalid_params"},
  };
  for (const auto& r : refused) {
    *answer = r.chosen;
    EXPECT_EQ(refusal(pick("cacheDir")), r.expected) << r.name;
  }

  *answer = f.temp / "free/one";
  auto first = pick("cacheDir");
  ASSERT_TRUE(first) << refusal(first);
  const std::string id = member(*first, "directoryId");
  EXPECT_EQ(id.size(), 32u);
  // The label shows the first six characters of the id and nothing of the path, so the page can
  // tell folders apart without learning where they are.
  EXPECT_EQ(member(*first, "label"), "缓存目录 " + id.substr(0, 6));
  auto root = config_root_path(f.data, "inst-1", f.game);
  ASSERT_TRUE(root);
  // Taken after the first pick. The second pick of the same folder must give the same id and leave
  // these bytes as they are, so it adds no second entry.
  const std::string ledger_bytes = read_bytes(*root / "ledger.json");
  auto again = pick("cacheDir");
  ASSERT_TRUE(again);
  EXPECT_EQ(member(*again, "directoryId"), id);
  EXPECT_EQ(read_bytes(*root / "ledger.json"), ledger_bytes);

  // The read lists the choice in the key's domain, "default" first.
  auto read = f.call(R"({"name":"config.read","args":{"installId":"inst-1"}})");
  ASSERT_TRUE(read);
  // Looks for the domain as literal text, which also pins the order: default first and then the id
  // of the folder.
  EXPECT_NE(text_of(*read).find(R"({"allowedValues":["default",")" + id + R"("],"kind":"enum"})"), std::string::npos)
      << text_of(*read);

  // With 64 folders kept, a new one is refused; a kept one still answers.
  auto ledger = read_config_ledger(*root);
  ASSERT_TRUE(ledger);
  // Counts the ledger's size and not i, because the folder picked above already fills one place.
  // The number at the end keeps the made-up ids apart, as 12 gives 31 letters followed by 212; a
  // repeated id would not be added and the size would not grow.
  for (int i = 0; ledger->directories.size() < max_directory_choices; ++i) {
    ledger->directories.emplace(std::string(31, 'a') + std::to_string(i % 10) + std::to_string(i), "/kept/" + std::to_string(i));
  }
  // Written straight to disk, so the next pick has to read the ledger afresh to see that it is
  // full.
  ASSERT_TRUE(write_config_ledger(*root, *ledger));
  *answer = f.temp / "free/two";
  EXPECT_EQ(refusal(pick("cacheDir")), "unavailable");
  *answer = f.temp / "free/one";
  // The limit applies to new folders only: with the ledger still full, the folder kept earlier is
  // found and answered with its old id.
  auto kept = pick("cacheDir");
  ASSERT_TRUE(kept);
  EXPECT_EQ(member(*kept, "directoryId"), id);
}

// Collects the rows a watch sends. They come in from the runtime while the test polls the count,
// so both sides take the mutex.
struct Delivered {
  std::mutex mutex;
  std::vector<std::string> rows;
  std::size_t size() {
    std::lock_guard lock(mutex);
    return rows.size();
  }
};

// Polls up to 60 times, 50 milliseconds apart, about three seconds in all, and returns as soon as
// the condition holds. The last check covers a change that came during the final sleep.
bool wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 60; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// Admits with the config_read group, which a watch requires; the config group is refused in the
// last test. The caller can stay empty because the fixture's admit reads only the install id and
// the generation.
ConfigAdmission watcher_of(ServiceFixture& f) {
  auto admission = f.service->admit(ConfigPageCall{{}, 1, "", "inst-1"}, PermissionGroup::config_read);
  EXPECT_TRUE(admission);
  return *admission;
}

TEST(ConfigWatch, SendsAllRowsThenChangesUntilUnwatched) {
  ServiceFixture f;
  // Made before the watch starts, so there is already one row in the store, and the first delivery
  // has to bring exactly that one.
  ASSERT_TRUE(f.change("settings", "data/7952987A/settings.ini", R"({"fps":60})", "req-1"));
  async::Runtime runtime;
  auto table = std::make_shared<ConfigWatchTable>();
  auto delivered = std::make_shared<Delivered>();
  // The callback holds the shared pointer by value, so the collected rows live as long as the
  // watch may still call it.
  auto id = start_config_watch(runtime, f.service, table, watcher_of(f), [delivered](const json::Value& row) {
    std::lock_guard lock(delivered->mutex);
    delivered->rows.push_back(json::to_json_text(row).value_or(""));
    return true;
  });
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 32u);
  ASSERT_TRUE(wait_until([&] { return delivered->size() == 1; }));
  ASSERT_TRUE(f.change("menu", "data/7952987A/menu_style.ini", R"({"theme":"light"})", "req-2"));
  // The change's two rows (its accept and its outcome) arrive within a tick;
  // the unwatch comes after both, so neither can trail it.
  ASSERT_TRUE(wait_until([&] { return delivered->size() >= 3; }));
  // The first unwatch removes the subscription and says true. The second finds nothing and says
  // false, which is an answer and not an error.
  auto removed = unwatch_config_subscription(*table, *id);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  auto again = unwatch_config_subscription(*table, *id);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  // Counted after the unwatch, so a late row of the earlier change cannot be mistaken for one of
  // the next.
  const std::size_t seen = delivered->size();
  ASSERT_TRUE(f.change("controls", "controls.ini", R"({"sensitivity":75})", "req-3"));
  // That nothing arrives cannot be polled for, so the test gives a watch that was still running
  // time to deliver before it compares the counts.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(delivered->size(), seen);
}

TEST(ConfigWatch, EndsWithinATickWhenThePageIsReplacedAndRefusesTheWriterGroup) {
  ServiceFixture f;
  async::Runtime runtime;
  auto table = std::make_shared<ConfigWatchTable>();
  // The fixture grants the group it is asked for, so this admission succeeds and the refusal that
  // follows comes from the watch itself.
  auto writer = f.service->admit(ConfigPageCall{{}, 1, "", "inst-1"}, PermissionGroup::config);
  ASSERT_TRUE(writer);
  auto refused = start_config_watch(runtime, f.service, table, *writer, [](const json::Value&) { return true; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), TaskError::not_permitted);
  auto id = start_config_watch(runtime, f.service, table, watcher_of(f), [](const json::Value&) { return true; });
  ASSERT_TRUE(id);
  // One entry and not two: the refused start left nothing in the table.
  EXPECT_EQ(table->size(), 1u);
  f.current->store(false);
  // No one unsubscribes here. The watch notices by itself that the page is no longer current and
  // removes its entry, and since that happens on its own tick the test has to poll.
  EXPECT_TRUE(wait_until([&] { return table->size() == 0; }));
}

}  // namespace
}  // namespace ridod::blocks::config
