// The cloud-save host on real folders and the stand-in's control plane over
// real HTTPS: each admission check refusing in its place, the state
// answer with its failure texts and the rows of an old profile failed, the
// catalogue, trash and undo with their dialog and idempotency keys, and
// two watches hearing the same rows until unwatched or the page's mount
// changes.
#include "blocks/cloud_saves/host/cloud_host.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "blocks/cloud_saves/control/token_source.hpp"
#include "blocks/cloud_saves/host/upload_manual.hpp"
#include "commands/sessions/sessions.hpp"
#include "core/async/runtime.hpp"
#include "core/http/network_settings.hpp"
#include "core/json/json.hpp"
#include "support/maker_services/maker_services.hpp"
#include "support/temp_dir.hpp"

namespace ridod::blocks::cloud_host {
namespace {

using namespace std::chrono_literals;
using payload::TaskError;
using testing::Reply;

constexpr std::string_view stand_in_token = "local-services-account";
// The one page digest that the fixture's admission accepts: 64 characters, all `a`. A request
// carrying 64 times `b` has the right length and is still refused with not_permitted.
const std::string page_sha(64, 'a');
// The caller that the host accepts: view label `main` together with the app's own origin. Both
// halves are needed, since the table below changes one at a time and expects not_permitted each
// time.
const CallerView main_view{"main", std::string(app_origin)};
// 31 letters and one digit give 32 lowercase hexadecimal characters, the form a cloud id must
// have. The refused ids further down miss it by one character (31) or by case (`A`).
const std::string id_a = std::string(31, 'a') + "1";
const std::string id_b = std::string(31, 'b') + "2";

// Unwraps the parse result without looking at it, so it is meant for request text that a test has
// written as valid JSON; a malformed literal is a mistake in the test, not a case under test.
json::Value value_of(std::string_view text) { return json::from_text<json::Value>(text).value(); }
std::string text_of(const json::Value& value) { return *json::to_json_text(value); }

// Puts a real host service on a temporary folder and replaces the neighbours it depends on with
// lambdas that read the fixture's members. A test therefore steers a check by changing a member
// (`game_`, `signed_in_`, `confirm_answer_`) before the call, without rebuilding the service.
class CloudHostTest : public ::testing::Test {
public:
  CloudHostTest() {
    // Account 7 has to agree in several places: this session, the binding made by `admit`,
    // `signed_in_`, the token source and the folder in `game_dir`. Changing one alone makes calls
    // fail as if another account were signed in.
    EXPECT_TRUE(sessions_->set_session(sessions::Session{7, std::string(stand_in_token)},
                                       sessions::SessionStamp{"login-7", 1}));
    service_ = open_cloud_host_service(dir_.path());
    EXPECT_TRUE(service_);
    auto& n = service_->neighbours;
    // The digest is compared before the generation, so a page wrong in both is told not_permitted,
    // not unavailable. The install id is taken into the binding as it came; its length is not
    // checked here.
    n.admit = [this](const CloudPageCall& page, std::string_view install,
                     PermissionGroup group) -> Result<CloudAdmission, TaskError> {
      if (page.page_sha256 != page_sha) return fail(TaskError::not_permitted);
      if (page.generation != generation_.load()) return fail(TaskError::unavailable);
      Binding binding;
      binding.scope.account = 7;
      // Read at each admission, so a test can have the same page admitted for another game. With
      // `aion2` in place of `gta6` the admission itself succeeds and the refusal has to come from
      // a later step.
      binding.scope.game = game_;
      binding.scope.install = std::string(install);
      // Copied out because `page` is a reference that ends with this call, while the lambda below
      // lives on in the admission. That lambda compares the copy with the present value: admitted
      // at 3, it turns false once `generation_` becomes 4.
      const auto generation = page.generation;
      return CloudAdmission{BlockCaller{binding, AdmissionCheck(permit_), group},
                            [this, generation] { return permit_->mounted() && generation == generation_.load(); }};
    };
    // Gives either the error a test has set or the current token. The error wins, so a test need
    // not touch `token_` to make the identity step fail.
    n.identity = [this](const CloudAdmission&) -> Result<ProfileToken, TaskError> {
      std::lock_guard lock(mutex_);
      if (identity_error_) return fail(*identity_error_);
      return token_;
    };
    n.check_request = [this](const CloudAdmission&) -> Result<void, TaskError> {
      if (check_error_) return fail(*check_error_);
      return {};
    };
    // Two ways to make a profile stale: a token that differs from `token_`, or `profile_moved_`,
    // which denies even an equal token. The flag lets a test report a switch in the middle of a
    // call while `identity` goes on giving the same token.
    n.profile_current = [this](const CloudAdmission&, const ProfileToken& token) {
      std::lock_guard lock(mutex_);
      return !profile_moved_ && token == token_;
    };
    n.signed_in_account = [this]() -> std::optional<std::uint64_t> { return signed_in_; };
    n.sign_in = cloud_sign_in_of(sessions_);
    // Each client gets a new token source, tied to account 7 and to the session generation at the
    // moment the client is made. The gate is handed on to the client and is not consulted here.
    n.make_client = [this](const std::string& game, cloud_control::OperationGate gate) {
      auto source = std::make_shared<cloud_control::CredentialTokenSource>(sessions_, 7,
                                                                          sessions_->identity().generation);
      return cloud_control::CloudControlClient::create(game, cloud_control::CredentialTokenSource::as_source(source),
                                                       std::move(gate));
    };
    // Records the dialog before answering, so a cancelled one is counted as well. Title and
    // message are joined with `|`, which lets one string comparison check both texts.
    n.confirm = [this](const CloudConfirm& request) {
      std::lock_guard lock(mutex_);
      dialogs_.push_back(request.title + "|" + request.message);
      return confirm_answer_;
    };
  }
  // The lambdas in the service hold `this`, and members declared after `runtime_` are destroyed
  // before it. Shutting the runtime down in the destructor's body, while all members still exist,
  // keeps its work from reaching a destroyed mutex or permit.
  ~CloudHostTest() override { runtime_.shutdown(); }

  // Sends a request as the currently mounted page: the generation is read at the call, so a
  // request made here is not stale by itself. Caller and digest can be replaced one by one, which
  // the refusal table uses.
  Result<json::Value, TaskError> call(std::string_view request, CallerView caller = main_view,
                                      std::string sha = page_sha) {
    return run_savecloud_call(service_, CloudPageCall{caller, generation_.load(), 1, std::move(sha)},
                              value_of(request));
  }
  std::vector<testing::ServedRequest> control_requests() const {
    std::vector<testing::ServedRequest> out;
    for (auto& r : maker_.requests()) {
      if (r.path.rfind("/v1/save-backups", 0) == 0) out.push_back(r);
    }
    return out;
  }
  // The folder of account 7 and game `gta6` below the temporary root, where `progress.json` is
  // read. It matches the scope that `admit` binds by default, not a changed `game_`.
  std::filesystem::path game_dir() const { return dir_.path() / "cloud-saves" / "7" / "gta6"; }
  // The same account, game and install that `admit` binds for a request naming `inst1`, so tasks
  // entered through this caller appear in that install's state answer.
  BlockCaller writer() const {
    Binding binding;
    binding.scope.account = 7;
    binding.scope.game = "gta6";
    binding.scope.install = "inst1";
    return BlockCaller{binding, AdmissionCheck(permit_), PermissionGroup::save_cloud};
  }
  // A queued task of the install, bound to `profile`.
  std::string add_task(const std::string& request_id, const ProfileToken& profile) {
    // A task is entered in two steps: `start_or_join` gives what `accept` needs, and `accept`
    // stores it with its plan and first state and returns the operation id. Each test uses a fresh
    // request id per task. If `accept` fails, the expectation is recorded and the id returned is
    // empty.
    auto started = service_->store->start_or_join(writer(), request_id, "", json::Value(request_id));
    EXPECT_TRUE(started);
    TransferPlan plan{profile, std::nullopt, id_a, "ver", "sha"};
    payload::CloudSaveTaskState queued{"queued", 0, std::nullopt, std::nullopt, std::nullopt};
    auto accepted = service_->store->accept(std::move(std::get<0>(*started)), writer(), plan, queued);
    EXPECT_TRUE(accepted);
    return accepted ? accepted->operation_id : std::string();
  }
  void add_snapshot(const std::string& id, const std::string& game, const std::string& state = "ready") {
    testing::maker::CloudSavesStandIn::Snapshot s;
    s.backup_id = id;
    s.game_key = game;
    s.size_bytes = 10;
    s.sha256 = std::string(64, 'c');
    s.state = state;
    maker_.cloud_saves().add_snapshot(s);
  }

  testing::TempDir dir_;
  testing::maker::MakerServices maker_;
  http::ScopedNetworkOverrides overrides_{maker_.overrides()};
  std::shared_ptr<sessions::Sessions> sessions_ = std::make_shared<sessions::Sessions>();
  async::Runtime runtime_{async::Runtime::Options{2, 2}};
  std::shared_ptr<CloudHostService> service_;
  std::shared_ptr<PagePermit> permit_ = std::make_shared<PagePermit>();
  // Atomic because a test raises it while watches are alive, and their admission lambdas read it
  // again. The starting value has no meaning of its own; what matters is whether it still equals
  // the one a page was admitted with.
  std::atomic<std::uint32_t> generation_{3};
  std::string game_ = "gta6";
  std::mutex mutex_;
  ProfileToken token_{"default", "r1", std::string(64, 'e')};
  std::optional<TaskError> identity_error_;
  std::optional<TaskError> check_error_;
  std::optional<std::uint64_t> signed_in_ = 7;
  bool confirm_answer_ = true;
  bool profile_moved_ = false;  // the scope's current profile is no longer `token_`
  std::vector<std::string> dialogs_;
};

const std::string state_call = R"({"name":"savecloud.state","args":{"installId":"inst1"}})";

TEST_F(CloudHostTest, EachCheckRefusesInItsPlace) {
  struct Case {
    const char* what;
    std::string request;
    CallerView caller;
    std::string sha;
    std::function<void(CloudHostTest&)> arrange;
    TaskError expected;
  };
  const std::string install_128(128, 'i');
  // The order of the checks shows in the second row, which is wrong twice: a key is missing and
  // the caller is a foreign view without an origin. It expects invalid_params, so the arguments
  // are judged before the caller. A bad install id, in contrast, answers not_permitted.
  const std::vector<Case> cases = {
      {"unknown action", R"({"name":"savecloud.nothing","args":{"installId":"inst1"}})", main_view, page_sha, {},
       TaskError::invalid_params},
      {"selection without requestId", R"({"name":"savecloud.delete","args":{"installId":"inst1","cloudId":"x"}})",
       CallerView{"block", std::nullopt}, page_sha, {}, TaskError::invalid_params},
      {"unlisted key", R"({"name":"savecloud.state","args":{"installId":"inst1","extra":1}})", main_view, page_sha,
       {}, TaskError::invalid_params},
      {"a list view that is null", R"({"name":"savecloud.list","args":{"installId":"inst1","view":null}})",
       main_view, page_sha, {}, TaskError::invalid_params},
      {"a list view of another word", R"({"name":"savecloud.list","args":{"installId":"inst1","view":"all"}})",
       main_view, page_sha, {}, TaskError::invalid_params},
      {"another web view", state_call, CallerView{"block", std::string(app_origin)}, page_sha, {},
       TaskError::not_permitted},
      {"another origin", state_call, CallerView{"main", std::string("https://example.invalid")}, page_sha, {},
       TaskError::not_permitted},
      {"empty install id", R"({"name":"savecloud.state","args":{"installId":""}})", main_view, page_sha, {},
       TaskError::not_permitted},
      {"install id of 129 bytes",
       R"({"name":"savecloud.state","args":{"installId":")" + std::string(129, 'i') + R"("}})", main_view,
       page_sha, {}, TaskError::not_permitted},
      {"page digest refused by the admission", state_call, main_view, std::string(64, 'b'), {},
       TaskError::not_permitted},
      {"another game's page", state_call, main_view, page_sha, [](CloudHostTest& t) { t.game_ = "aion2"; },
       TaskError::unavailable},
      {"profile not of the default kind", state_call, main_view, page_sha,
       [](CloudHostTest& t) { t.identity_error_ = TaskError::not_permitted; }, TaskError::not_permitted},
      {"install without cloud admission", state_call, main_view, page_sha,
       [](CloudHostTest& t) { t.check_error_ = TaskError::not_logged_in; }, TaskError::not_logged_in},
      {"no service", state_call, main_view, page_sha, [](CloudHostTest& t) { t.service_->store.reset(); },
       TaskError::unavailable},
      {"upload of an uppercase snapshot id",
       R"({"name":"savecloud.upload","args":{"installId":"inst1","snapshotId":")" + std::string(32, 'A') +
           R"(","requestId":"r1"}})",
       main_view, page_sha, {}, TaskError::invalid_params},
  };
  for (const auto& c : cases) {
    // One case resets the service's store, so a copy is kept and put back straight after the call,
    // before an assertion can leave the loop. The three resets that follow undo what the previous
    // case arranged.
    auto store = service_->store;
    game_ = "gta6";
    identity_error_.reset();
    check_error_.reset();
    if (c.arrange) c.arrange(*this);
    auto answer = call(c.request, c.caller, c.sha);
    service_->store = store;
    ASSERT_FALSE(answer) << c.what;
    EXPECT_EQ(answer.error(), c.expected) << c.what;
  }
  // An install id of 128 bytes passes that step.
  auto long_id = call(R"({"name":"savecloud.state","args":{"installId":")" + install_128 + R"("}})");
  EXPECT_TRUE(long_id) << "128 bytes pass";
  // The array form reads as the object form.
  EXPECT_TRUE(call(R"(["savecloud.state",{"installId":"inst1"}])"));
  // The two accepted state calls count here too: a state answer is made without asking the control
  // plane.
  EXPECT_TRUE(control_requests().empty()) << "no refused call reached the control plane";
}

// A started upload or download answers its operation only while the
// request's profile is still the scope's current one: a switch while the
// task is being started leaves the page without an operation of the old
// profile.
TEST_F(CloudHostTest, AStartedTaskAnswersOnlyWhileItsProfileIsCurrent) {
  struct Case {
    const char* what;
    std::string request;
    bool switch_while_starting;
  };
  // Both prefixes stop inside the value of `requestId`, and each case adds its own id and the
  // closing brackets, so `up1"}}` completes the first. With four different ids no case repeats the
  // request of an earlier one.
  const std::string upload = R"({"name":"savecloud.upload","args":{"installId":"inst1","snapshotId":")" +
                             std::string(32, 'a') + R"(","requestId":")";
  const std::string download = R"({"name":"savecloud.download","args":{"installId":"inst1","cloudId":")" +
                               std::string(32, 'b') + R"(","requestId":")";
  const Case cases[] = {
      {"upload, profile kept", upload + R"(up1"}})", false},
      {"upload, profile switched", upload + R"(up2"}})", true},
      {"download, profile kept", download + R"(down1"}})", false},
      {"download, profile switched", download + R"(down2"}})", true},
  };
  bool switch_while_starting = false;
  // The jobs are not run: starting one is the moment the profile switches.
  const auto start_job = [this, &switch_while_starting](std::function<void()>) {
    std::lock_guard lock(mutex_);
    // The flag is set when the job is started, not before the call, so any check of the profile
    // made earlier in the same call still passes. A refusal therefore depends on the profile being
    // checked again after the start. The lock is the one `profile_current` takes.
    profile_moved_ = switch_while_starting;
  };
  auto uploads = std::make_shared<ManualUploadServices>();
  uploads->run_job = start_job;
  // Uploads have their own services with their own job starter, apart from the one in the
  // neighbours. Both are replaced, so neither kind of transfer really runs in this test.
  service_->uploads = uploads;
  service_->neighbours.run_job = start_job;
  for (const auto& c : cases) {
    {
      std::lock_guard lock(mutex_);
      profile_moved_ = false;
    }
    switch_while_starting = c.switch_while_starting;
    auto answer = call(c.request);
    if (c.switch_while_starting) {
      ASSERT_FALSE(answer) << c.what;
      EXPECT_EQ(answer.error(), TaskError::unavailable) << c.what;
    } else {
      ASSERT_TRUE(answer) << c.what << ": " << static_cast<int>(answer.error());
      ASSERT_TRUE(answer->is_object()) << c.what;
      const auto* id = answer->as_object().find("operationId");
      ASSERT_TRUE(id && id->is_string()) << c.what;
      EXPECT_FALSE(id->as_string().empty()) << c.what;
    }
  }
}

TEST_F(CloudHostTest, StateListsTasksWithTheFailureTextAndFailsRowsOfAnOldProfile) {
  // Differs from `token_` in one part, `r0` against `r1`. That is enough for the task to count as
  // belonging to an old profile.
  const ProfileToken old_profile{"default", "r0", std::string(64, 'e')};
  const auto old_task = add_task("u1", old_profile);
  const auto current_task = add_task("u2", token_);

  auto empty = call(state_call);
  ASSERT_TRUE(empty);
  const auto& answer = empty->as_object();
  // No state file exists yet. That is an ordinary condition and gives three null values, unlike a
  // file that is present but cannot be read, which fails the whole call below.
  EXPECT_TRUE(answer.find("lastUploadAt")->is_null());
  EXPECT_TRUE(answer.find("uploadFailure")->is_null());
  EXPECT_TRUE(answer.find("uploadMessage")->is_null());
  const auto& tasks = answer.find("tasks")->as_array();
  ASSERT_EQ(tasks.size(), 2u);
  for (const auto& task : tasks) {
    const auto& view = task.as_object();
    EXPECT_EQ(view.size(), 7u);
    // The rows are told apart by operation id, so the test does not depend on their order. The old
    // profile's task was stored as queued like the other; the answer shows it as failed.
    const bool old = view.find("operationId")->as_string() == old_task;
    EXPECT_EQ(view.find("status")->as_string(), old ? "failed" : "queued");
    if (old) {
      EXPECT_EQ(text_of(*view.find("error")), R"({"code":"unavailable","reason":"interrupted"})");
    }
    EXPECT_TRUE(view.find("totalBytes")->is_null());
  }

  struct Case {
    std::string file;
    std::optional<std::string> message;  // none: the null message
    bool readable = true;
  };
  // Three outcomes are kept apart. A known failure with a text gives that text,
  // `storage_unavailable` is readable but has a null message, and a file with an unknown key, a
  // repeated key or broken JSON makes the call unavailable. Reading is strict: one unexpected key
  // is enough to refuse the file.
  const std::vector<Case> cases = {
      {R"({"uploadFailure":"capacity_full","lastUploadAt":"t1"})", "云端服务暂时达到容量上限，存档已存在本机"},
      {R"({"uploadFailure":"too_large"})", "这份存档太大，云端放不下，已存在本机"},
      {R"({"uploadFailure":"storage_unavailable"})", std::nullopt},
      {R"({"uploadFailure":"network"})", "没连上云存档，存档已存在本机"},
      {R"({"uploadFailure":"quota_exceeded"})", "云端空间已满，存档已存在本机"},
      {R"({"unknownKey":1})", std::nullopt, false},
      {R"({"lastUploadAt":"a","lastUploadAt":"b"})", std::nullopt, false},
      {"{", std::nullopt, false},
  };
  std::filesystem::create_directories(game_dir());
  for (const auto& c : cases) {
    testing::write_bytes(game_dir() / "progress.json", c.file);
    auto state = call(state_call);
    if (!c.readable) {
      ASSERT_FALSE(state) << c.file;
      EXPECT_EQ(state.error(), TaskError::unavailable) << c.file;
      continue;
    }
    ASSERT_TRUE(state) << c.file;
    const auto* message = state->as_object().find("uploadMessage");
    if (c.message) {
      ASSERT_TRUE(message->is_string()) << c.file;
      EXPECT_EQ(message->as_string(), *c.message);
    } else {
      EXPECT_TRUE(message->is_null()) << c.file;
    }
  }
  // The last case left a lone `{` in the file, and with it the two calls below would answer
  // unavailable instead of their task lists.
  std::filesystem::remove(game_dir() / "progress.json");
  auto one = call(R"({"name":"savecloud.state","args":{"installId":"inst1","operationId":")" + current_task + R"("}})");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->as_object().find("tasks")->as_array().size(), 1u);
  // An operation id that matches nothing gives an empty list, not an error, so a page can ask for
  // a task that does not exist.
  auto none = call(R"({"name":"savecloud.state","args":{"installId":"inst1","operationId":"nothing"}})");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->as_object().find("tasks")->as_array().empty());
}

TEST_F(CloudHostTest, CatalogueTrashAndUndoReachTheControlPlane) {
  add_snapshot(id_a, "gta6");
  add_snapshot(id_b, "gta6");
  auto listed = call(R"({"name":"savecloud.list","args":{"installId":"inst1"}})");
  ASSERT_TRUE(listed) << static_cast<int>(listed.error());
  const auto& view = listed->as_object();
  EXPECT_EQ(view.find("items")->as_array().size(), 2u);
  ASSERT_TRUE(view.find("gameQuota")->is_object());
  EXPECT_EQ(view.find("gameQuota")->as_object().find("gameKey")->as_string(), "gta6");
  EXPECT_TRUE(view.find("quota")->is_object());
  EXPECT_TRUE(view.find("lastUploadAt")->is_null()) << "no state file: the three keys are null";
  EXPECT_TRUE(view.contains("uploadMessage"));
  // The page read is the signed-in account's catalogue summary.
  auto summary = read_cloud_progress(game_dir());
  ASSERT_TRUE(summary) << summary.error();
  ASSERT_TRUE(summary->catalog) << "the list recorded no catalogue summary";
  // The summary counts reserved bytes as used: its one number is the sum of the two that the quota
  // in the answer gives separately.
  EXPECT_EQ(summary->catalog->as_object().find("usedBytes")->as_unsigned(),
            view.find("quota")->as_object().find("usedBytes")->as_unsigned() +
                view.find("quota")->as_object().find("reservedBytes")->as_unsigned());
  // A damaged state file leaves the three keys out.
  testing::write_bytes(game_dir() / "progress.json", "[");
  // The list is more tolerant than the state call. With an unreadable file it still answers the
  // catalogue and omits the keys, so a page can tell "nothing recorded" (null) from "could not be
  // read" (absent).
  auto damaged = call(R"({"name":"savecloud.list","args":{"installId":"inst1"}})");
  ASSERT_TRUE(damaged);
  EXPECT_FALSE(damaged->as_object().contains("lastUploadAt"));
  EXPECT_FALSE(damaged->as_object().contains("uploadFailure"));

  const auto before = control_requests().size();
  // Refused selections show no dialog and send nothing.
  for (const std::string& bad : {std::string(31, 'a'), std::string(32, 'A')}) {
    auto refused = call(R"({"name":"savecloud.delete","args":{"installId":"inst1","cloudId":")" + bad +
                        R"(","requestId":"d1"}})");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), TaskError::invalid_params);
  }
  // A request id of 65 characters is too long, and `a.b` is short enough but contains a dot. Each
  // breaks a single rule, while the cloud id beside it is valid.
  for (const std::string& bad : {std::string(65, 'r'), std::string("a.b")}) {
    auto refused = call(R"({"name":"savecloud.delete","args":{"installId":"inst1","cloudId":")" + id_a +
                        R"(","requestId":")" + bad + R"("}})");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), TaskError::invalid_params);
  }
  EXPECT_TRUE(dialogs_.empty());
  // Cancel answers cancelled and sends nothing.
  confirm_answer_ = false;
  // Sent three times without a change: cancelled, confirmed, then repeated. The same request id
  // and cloud id each time are what make the keys comparable below.
  const std::string delete_a =
      R"({"name":"savecloud.delete","args":{"installId":"inst1","cloudId":")" + id_a + R"(","requestId":"d1"}})";
  auto cancelled = call(delete_a);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), TaskError::cancelled);
  ASSERT_EQ(dialogs_.size(), 1u);
  EXPECT_EQ(dialogs_[0], "删除云存档|要将选中的云存档移到回收站吗？30 天内可以找回。");
  EXPECT_EQ(control_requests().size(), before);

  confirm_answer_ = true;
  const std::string paused = R"({"retry":{"failures":3,"paused":"capacity"},"lastUploadAt":"t1"})";
  testing::write_bytes(game_dir() / "progress.json", paused);
  auto deleted = call(delete_a);
  ASSERT_TRUE(deleted) << static_cast<int>(deleted.error());
  EXPECT_EQ(deleted->as_object().find("removed")->as_bool(), true);
  EXPECT_EQ(deleted->as_object().find("trashState")->as_string(), "deletePending");
  EXPECT_FALSE(deleted->as_object().find("undoUntil")->as_string().empty());
  // The trash lifted the capacity pause and kept the rest of the state.
  auto lifted = read_cloud_progress(game_dir());
  ASSERT_TRUE(lifted) << lifted.error();
  // The retry state is reset as a whole: failures go from 3 to 0 and the pause from `capacity` to
  // null. `lastUploadAt` staying at `t1` shows that the file was updated, not replaced by a new
  // one.
  EXPECT_EQ(text_of(*lifted->retry), R"({"failures":0,"paused":null})");
  EXPECT_EQ(lifted->last_upload_at, std::optional<std::string>("t1"));
  // Has to name the same account, game and install as the scope that `admit` bound for the call,
  // because the expected key is computed from it and compared with the header really sent.
  payload::Scope scope{7, "gta6", std::string("inst1"), std::nullopt};
  const auto key = trash_idempotency_key(scope, CloudAction::delete_backup, "d1", id_a);
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(control_requests().back().header("Idempotency-Key"), key);
  // The same inputs send the same key again; undo sends another.
  auto again = call(delete_a);
  ASSERT_TRUE(again);
  EXPECT_EQ(control_requests().back().header("Idempotency-Key"), key);
  auto trash = call(R"({"name":"savecloud.list","args":{"installId":"inst1","view":"trash"}})");
  ASSERT_TRUE(trash);
  // One row after two confirmed deletes of the same backup: the repeat added no second entry to
  // the trash.
  ASSERT_EQ(trash->as_object().find("items")->as_array().size(), 1u);
  // The delete lifted the pause, so the paused file is written again. Without this, the later byte
  // comparison could not show that undo leaves a pause alone.
  testing::write_bytes(game_dir() / "progress.json", paused);
  const auto dialogs_before_undo = dialogs_.size();
  // Uses the request id and cloud id of the delete, so the action is the single input in which the
  // two keys differ. This proves that the action is part of the key; otherwise an undo would carry
  // the key of the delete it reverses.
  auto undone = call(R"({"name":"savecloud.undodelete","args":{"installId":"inst1","cloudId":")" + id_a +
                     R"(","requestId":"d1"}})");
  ASSERT_TRUE(undone) << static_cast<int>(undone.error());
  EXPECT_EQ(undone->as_object().find("restored")->as_bool(), true);
  EXPECT_EQ(undone->as_object().find("cloudId")->as_string(), id_a);
  EXPECT_EQ(dialogs_.size(), dialogs_before_undo) << "undo asks nothing";
  const auto undo_key = trash_idempotency_key(scope, CloudAction::undo_delete, "d1", id_a);
  EXPECT_NE(undo_key, key);
  EXPECT_EQ(control_requests().back().header("Idempotency-Key"), undo_key);
  // Compares bytes, not parsed values, so even rewriting the file with the same meaning but
  // another layout would be noticed.
  EXPECT_EQ(testing::read_bytes(game_dir() / "progress.json"), paused) << "an undo lifts no pause";

  // Control-plane refusals by class.
  const std::vector<std::pair<int, TaskError>> refusals = {
      {429, TaskError::busy}, {400, TaskError::invalid_params}, {500, TaskError::unavailable}};
  // Each queued reply answers the delete that follows it. The error body is the same in all three
  // rounds, so the different task errors come from the HTTP status alone: 429 is busy, 400
  // invalid_params and 500 unavailable.
  for (const auto& [status, code] : refusals) {
    Reply reply;
    reply.status = status;
    reply.body = R"({"error":{"code":"X","message":"m"}})";
    maker_.cloud_saves().queue_control_reply(reply);
    auto refused = call(R"({"name":"savecloud.delete","args":{"installId":"inst1","cloudId":")" + id_b +
                        R"(","requestId":"d2"}})");
    ASSERT_FALSE(refused) << status;
    EXPECT_EQ(refused.error(), code) << status;
  }
  // Another signed-in account: not_logged_in before any request.
  signed_in_ = 8;
  // The stored session still belongs to account 7; just the neighbour's answer has changed to 8.
  // The refusal thus comes from comparing that answer with the admitted account, and the unchanged
  // count shows that it comes before any request.
  const auto sent = control_requests().size();
  auto other = call(R"({"name":"savecloud.list","args":{"installId":"inst1"}})");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), TaskError::not_logged_in);
  EXPECT_EQ(control_requests().size(), sent);
}

// The list answers the rows the page shows: the backup's id as `cloudId`,
// its kind and the note to show for a save tag, the stored note otherwise;
// items with a malformed id or a kind the game cannot list are left out.
TEST_F(CloudHostTest, TheListAnswersThePagesRowsAndLeavesOutWhatThePageCannotList) {
  struct Case {
    std::string id;
    std::string note;
    std::string archive_kind;
    std::optional<std::string> kind;  // none: not listed
    std::string shown;
  };
  // 31 characters: one more digit makes a well-formed id, and used bare it is the too-short id of
  // the last case.
  const std::string hex = "0123456789abcdef0123456789abcde";
  // The archive kind is looked at before the note: a manual tag on a `gta6Legacy` archive is
  // listed as legacy and keeps its raw note. Tags are matched by case, so `Ridod:` with a capital
  // is an ordinary note, shown unchanged with kind manual. An unknown archive kind drops the row
  // even when its note is a valid tag.
  const std::vector<Case> cases = {
      {hex + "1", "ridod:automatic-save:normal", "ludusaviFullZip", "normalExit", "正常退出后保存"},
      {hex + "2", "ridod:automatic-save:v1", "ludusaviFullZip", "normalExit", "正常退出后保存"},
      {hex + "3", "ridod:automatic-save:after-crash", "ludusaviFullZip", "afterCrash", "闪退后保存"},
      {hex + "4", "ridod:automatic-save:unobserved", "ludusaviFullZip", "automatic", "自动保存"},
      {hex + "5", "ridod:manual-save:v1", "ludusaviFullZip", "manual", "手动上传"},
      {hex + "6", "ridod:manual-save:v1", "gta6Legacy", "legacy", "ridod:manual-save:v1"},
      {hex + "7", "Ridod:automatic-save:normal", "ludusaviFullZip", "manual", "Ridod:automatic-save:normal"},
      {hex + "8", "ridod:automatic-save:normal", "zipOfTheFuture", std::nullopt, ""},
      {"0123456789ABCDEF0123456789abcdef", "ridod:automatic-save:normal", "ludusaviFullZip", std::nullopt, ""},
      {hex, "ridod:automatic-save:normal", "ludusaviFullZip", std::nullopt, ""},
  };
  // Ten snapshots, ten to a page: everything fits in one answer, so a missing row was left out on
  // purpose and is not waiting on a next page.
  maker_.cloud_saves().set_page_size(cases.size());
  for (const auto& c : cases) {
    testing::maker::CloudSavesStandIn::Snapshot s;
    s.backup_id = c.id;
    s.game_key = "gta6";
    s.size_bytes = 10;
    s.sha256 = std::string(64, 'c');
    s.note = c.note;
    s.archive_kind = c.archive_kind;
    maker_.cloud_saves().add_snapshot(s);
  }
  auto listed = call(R"({"name":"savecloud.list","args":{"installId":"inst1"}})");
  ASSERT_TRUE(listed) << static_cast<int>(listed.error());
  std::map<std::string, json::Object> rows;
  for (const auto& item : listed->as_object().find("items")->as_array()) {
    const auto& row = item.as_object();
    ASSERT_TRUE(row.find("cloudId") && row.find("cloudId")->is_string()) << text_of(item);
    EXPECT_FALSE(row.contains("backupId")) << text_of(item);
    EXPECT_FALSE(row.contains("sha256")) << text_of(item);
    // The exact count makes a field added by accident fail here, beside the two names that are
    // ruled out above.
    EXPECT_EQ(row.size(), 10u) << text_of(item);
    rows.emplace(row.find("cloudId")->as_string(), row);
  }
  // The map sorts its rows by id, so the order of the answer is collected separately. A row sent
  // twice would also show here, while `emplace` keeps just the first.
  std::vector<std::string> order;
  for (const auto& item : listed->as_object().find("items")->as_array())
    order.push_back(item.as_object().find("cloudId")->as_string());
  std::vector<std::string> expected_order;
  for (const auto& c : cases) {
    if (!c.kind) {
      EXPECT_FALSE(rows.contains(c.id)) << c.id << " " << c.archive_kind;
      continue;
    }
    expected_order.push_back(c.id);
    ASSERT_TRUE(rows.contains(c.id)) << c.id;
    const auto& row = rows.at(c.id);
    EXPECT_EQ(row.find("backupKind")->as_string(), *c.kind) << c.note;
    EXPECT_EQ(row.find("note")->as_string(), c.shown) << c.note;
    EXPECT_EQ(row.find("archiveKind")->as_string(), c.archive_kind);
    EXPECT_EQ(row.find("size")->as_unsigned(), 10u);
    EXPECT_EQ(row.find("sizeBytes")->as_unsigned(), 10u);
    EXPECT_TRUE(row.find("deletedAt")->is_null());
  }
  EXPECT_EQ(order, expected_order) << "the rows keep the catalogue's order";
}

TEST(CloudHostPolicy, ControlErrorsMapToTaskErrors) {
  using cloud_control::ControlErrorClass;
  using cloud_control::ControlPlaneError;
  // The status decides among service errors: 429 and 400 have task errors of their own, while 404
  // falls to unavailable. Errors without a reply map by class, and a superseded operation looks to
  // the page like a network failure.
  const std::vector<std::pair<ControlPlaneError, TaskError>> cases = {
      {ControlPlaneError::service(429, "RATE_LIMITED"), TaskError::busy},
      {ControlPlaneError::service(400, "BAD"), TaskError::invalid_params},
      {ControlPlaneError::service(404, "BACKUP_NOT_FOUND"), TaskError::unavailable},
      {ControlPlaneError::of(ControlErrorClass::invalid_request), TaskError::invalid_params},
      {ControlPlaneError::of(ControlErrorClass::not_signed_in), TaskError::not_logged_in},
      {ControlPlaneError::of(ControlErrorClass::superseded), TaskError::unavailable},
      {ControlPlaneError::of(ControlErrorClass::network), TaskError::unavailable},
      {ControlPlaneError::of(ControlErrorClass::no_service), TaskError::unavailable},
  };
  for (const auto& [error, code] : cases) EXPECT_EQ(task_error_for_control_error(error), code) << error.status;
}

TEST_F(CloudHostTest, TwoWatchesHearTheSameRowsUntilUnwatchedOrTheMountChanges) {
  const auto task = add_task("u1", token_);
  std::mutex seen_mutex;
  std::vector<std::string> first, second;
  // The channel holds its vector and the mutex by reference, so these locals have to outlive both
  // watches. The lock is needed because the test thread searches the vectors while rows are being
  // added.
  auto channel_into = [&seen_mutex](std::vector<std::string>& into) {
    return [&seen_mutex, &into](const json::Value& view) {
      std::lock_guard lock(seen_mutex);
      into.push_back(text_of(view));
      return true;
    };
  };
  // Keeps the generation it was made with, 3. When `generation_` later becomes 4, this page's
  // admission is no longer live, and that is what ends the second watch.
  const CloudPageCall page{main_view, generation_.load(), 1, page_sha};
  auto refused = start_cloud_watch(runtime_, service_, page, std::string(129, 'i'), channel_into(first));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), TaskError::not_permitted);
  auto one = start_cloud_watch(runtime_, service_, page, "inst1", channel_into(first));
  auto two = start_cloud_watch(runtime_, service_, page, "inst1", channel_into(second));
  ASSERT_TRUE(one);
  ASSERT_TRUE(two);
  EXPECT_NE(*one, *two);
  EXPECT_EQ(one->size(), 32u);
  EXPECT_EQ(service_->watches->size(), 2u);
  // Looks up to 200 times with 50 ms between, about 10 seconds at worst, and returns at the first
  // match. The lock is released before each sleep, since otherwise the channel could not add the
  // row being waited for.
  auto wait_for = [&](std::vector<std::string>& seen, std::string_view needle) {
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lock(seen_mutex);
        for (const auto& text : seen) {
          if (text.find(needle) != std::string::npos) return true;
        }
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  // The first picture on both, then the change of the task.
  EXPECT_TRUE(wait_for(first, R"("status":"queued")"));
  EXPECT_TRUE(wait_for(second, R"("status":"queued")"));
  auto rows = service_->store->list_rows();
  ASSERT_TRUE(rows);
  payload::CloudSaveTaskState running{"running", 5, 10, std::nullopt, std::nullopt};
  // The update names the revision it expects, so the row is read first. `front` is enough because
  // this test has entered a single task.
  ASSERT_TRUE(service_->store->update_row(Expected{task, rows->front().snapshot.revision}, running, true));
  EXPECT_TRUE(wait_for(first, R"("status":"running")"));
  EXPECT_TRUE(wait_for(second, R"("status":"running")"));
  // Unwatching ends the first at once; a second unwatch is no failure; a
  // foreign caller is refused.
  EXPECT_EQ(remove_cloud_save_subscription(service_, CallerView{"block", std::nullopt}, *one).error(),
            TaskError::not_permitted);
  EXPECT_TRUE(remove_cloud_save_subscription(service_, main_view, *one));
  EXPECT_TRUE(remove_cloud_save_subscription(service_, main_view, *one));
  // Checked without waiting: removal takes the watch off the list before it returns. The repeated
  // removal did not touch the second watch.
  EXPECT_EQ(service_->watches->size(), 1u);
  // A new mount ends the second within a tick.
  generation_ = 4;
  bool ended = false;
  for (int i = 0; i < 100 && !ended; ++i) {
    ended = service_->watches->size() == 0;
    if (!ended) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(ended) << "the old mount's watch still runs";
  std::size_t heard = 0;
  {
    std::lock_guard lock(seen_mutex);
    // Counted after both watches have left the list, so later rows can be measured against a
    // settled number.
    heard = first.size() + second.size();
  }
  // Read again because the row has been updated since, and the revision held from before may no
  // longer match.
  rows = service_->store->list_rows();
  ASSERT_TRUE(rows);
  payload::CloudSaveTaskState later{"running", 9, 10, std::nullopt, std::nullopt};
  ASSERT_TRUE(service_->store->update_row(Expected{task, rows->front().snapshot.revision}, later, true));
  // That nothing arrives cannot be polled for, so the test waits a fixed time. The update above
  // did change the row, which a watch still running would have had a reason to report.
  std::this_thread::sleep_for(1200ms);
  std::lock_guard lock(seen_mutex);
  EXPECT_EQ(first.size() + second.size(), heard) << "nothing is sent after the watches ended";
}

TEST(LaunchCheckSkip, OnlyTheMainWindowSkipsARunningCheck) {
  LaunchCheckRegistry registry;
  const std::string id(32, 'd');
  skip_cloud_check(registry, main_view, id);
  // A skip that comes too early is also not kept for later: after `begin` the same id is still not
  // skipped, as the next check shows.
  EXPECT_FALSE(registry.skipped(id)) << "no running check";
  registry.begin(id);
  // Two skips that must have no effect on the running check: one with an id in capitals from the
  // right caller, one with the right id from another view, although its origin is the app's.
  skip_cloud_check(registry, main_view, std::string(32, 'D'));
  skip_cloud_check(registry, CallerView{"block", std::string(app_origin)}, id);
  EXPECT_FALSE(registry.skipped(id));
  skip_cloud_check(registry, main_view, id);
  EXPECT_TRUE(registry.skipped(id));
  // Ending the check forgets its mark, so an earlier skip does not stay attached to the id.
  registry.end(id);
  EXPECT_FALSE(registry.skipped(id));
}

}  // namespace
}  // namespace ridod::blocks::cloud_host
