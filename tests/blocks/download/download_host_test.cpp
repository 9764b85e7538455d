/*
 * Drives downloads from a page's request through the transfer to the verified file and its
 * hand-out, using a local HTTPS server and temporary data folders. The host tests start a task
 * through a rig, poll its row in the store until the expected status, and then compare the row,
 * the files on disk and the requests the server saw. Partial bytes gather in the incoming area,
 * and a finished artifact is looked up and opened from the verified area. Declarations and the
 * page permit are shared with the running tasks, so changing one mid-run is how a test provokes a
 * stop. Server answers have to be in place before the start, and a stalled body keeps a run open
 * long enough to act on it.
 */
#include "blocks/download/download_host.hpp"

#include <condition_variable>
#include <csignal>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "core/async/runtime.hpp"
#include "core/async/spawn.hpp"
#include "core/crypto/sha256.hpp"
#include "core/http/network_settings.hpp"
#include "core/json/json.hpp"
#include "platform/fault_injection.hpp"
#include "program/upgrade/record_kinds.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/upgrade_corpus.hpp"
#include "support_https/https_server.hpp"

namespace ridod::blocks {
namespace {

using namespace std::chrono_literals;
using payload::TaskError;
using payload::TransferReason;
using testing::Reply;
using testing::ServedFile;
using testing::ServedRequest;
namespace stdfs = std::filesystem;

// Byte i is the seed plus (i * 31) % 97, so with seed 0 the bytes would begin 0, 31, 62, 93, 27.
// The pattern repeats after 97 bytes, and another seed shifts each byte, which gives contents of
// equal size and different digest. The result is shared and constant, so server handlers can hold
// it while the test compares against it.
std::shared_ptr<const std::string> make_content(std::size_t size, char seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + (i * 31) % 97);
  return std::make_shared<const std::string>(std::move(bytes));
}

// Declares an artifact whose size and digest are computed from the given content. A test gets a
// mismatch by serving other bytes or by editing the returned declaration. The host name lies in a
// reserved test domain, so a request can succeed only where network overrides lead it to the local
// server.
DownloadArtifact artifact_for(const std::string& id, const std::string& path, const std::string& content) {
  DownloadArtifact a;
  a.artifactId = id;
  a.version = "1.0.0";
  a.purpose = content_rules::ArtifactPurpose::resource;
  a.format = "zip";
  a.url = "https://dl.example.test" + path;
  a.size = content.size();
  a.sha256 = crypto::sha256_hex(content);
  a.upstreamLicense.source = "Test";
  a.upstreamLicense.evidenceUrl = "https://dl.example.test/licence";
  a.upstreamLicense.redistribution = "Test only";
  return a;
}

// One download host over a data folder, as the program builds it.
class HostRig {
public:
  HostRig(const stdfs::path& data, TransferMode mode = TransferMode::live) : data_(data) {
    // The table goes into the store's settings and stays reachable through locks(), so a test can
    // take the very lock the host uses for an artifact. It has to exist before the store is
    // opened.
    locks_ = std::make_shared<async::NamedLockTable>();
    auto base = open_download_store(data_, make_download_settings(root(), locks_), true);
    EXPECT_TRUE(base);
    host = std::make_shared<DownloadBlockHost>();
    host->base = std::move(*base);
    host->mode = mode;
    host->root = root();
    host->runtime = &runtime_;
    // Three short waits keep a transfer that is tried again from stretching the tests.
    host->options.retry_delays = {10ms, 10ms, 10ms};
    host->options.paused_watch = 200ms;
    // The host calls this from its runtime's threads while a test may be declaring, hence the
    // mutex. An unknown game or id is answered with an empty optional and not an error; the start
    // then refuses it as not_permitted. Because the current map entry is read at each call, a
    // later declaration becomes visible to a run already under way.
    host->resolve = [this](std::string_view game, std::string_view id)
        -> Result<std::optional<DownloadArtifact>, TaskError> {
      std::lock_guard lock(mutex_);
      if (game != "gta6") return std::optional<DownloadArtifact>();
      auto found = artifacts_.find(std::string(id));
      if (found == artifacts_.end()) return std::optional<DownloadArtifact>();
      return std::optional<DownloadArtifact>(found->second);
    };
    // Knows a single installation. Cancels in these tests use install-1 when they are meant to
    // pass this check.
    host->check_cancel_install = [](std::string_view, std::string_view install) -> Result<void, TaskError> {
      if (install == "install-1") return ok;
      return fail(TaskError::not_installed);
    };
  }
  // The runtime is stopped before any member goes. Members are destroyed in reverse order of
  // declaration, so the artifact map and its mutex would disappear before the runtime, while a
  // task still running could call the resolver that uses both.
  ~HostRig() { runtime_.shutdown(); }

  stdfs::path root() const { return data_ / "download-cache"; }
  // Assigning by id replaces an earlier declaration, which is how a test publishes a newer one for
  // a running task.
  void declare(const DownloadArtifact& artifact) {
    std::lock_guard lock(mutex_);
    artifacts_[artifact.artifactId] = artifact;
  }
  // Builds what a page of the given game would hold. Grants from one rig share its permit, so a
  // single revocation reaches those handed out earlier as well as those made later.
  DownloadGrant grant(PermissionGroup group, std::string game = "gta6") const {
    DownloadGrant g;
    g.caller.binding.scope.account = 7;
    g.caller.binding.scope.game = game;
    g.caller.binding.generation = 3;
    g.caller.binding.release_id = "r1";
    g.caller.admission = AdmissionCheck(permit);
    g.caller.group = group;
    // Moved last, because the same string was copied into the binding's scope above.
    g.game_key = std::move(game);
    return g;
  }
  DownloadGrant writer() const { return grant(PermissionGroup::download); }

  // Reads the rows from the store anew at each call. A listing that fails and an id that is not
  // listed both come back as nullopt, so the polling loops treat either as not there yet.
  std::optional<DownloadTaskSnapshot> row(const std::string& operation_id) {
    auto rows = host->store().list_rows();
    if (!rows) return std::nullopt;
    for (const auto& r : *rows) {
      if (r.snapshot.operation_id == operation_id) return r.snapshot;
    }
    return std::nullopt;
  }
  // Waits for the row to reach a status, or fails the test.
  DownloadTaskSnapshot wait_for(const std::string& operation_id, DownloadStatus status,
                                std::chrono::milliseconds limit = 10s) {
    // A steady clock, so that a change of the system time cannot shorten or stretch the limit.
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto r = row(operation_id);
      if (r && r->state.status == status) {
        // The entry goes away right after the final write.
        std::this_thread::sleep_for(20ms);
        // This is the snapshot taken before the short pause, not a fresh read; the pause serves
        // callers that ask running() next.
        return *r;
      }
      if (std::chrono::steady_clock::now() > end) {
        ADD_FAILURE() << "row never reached the status; last " << (r ? static_cast<int>(r->state.status) : -1);
        // The failure recorded above does not end the test, so the caller continues with the last
        // row seen, or with a default one if the row never appeared.
        return r ? *r : DownloadTaskSnapshot{};
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  async::NamedLockTable& locks() { return *locks_; }
  // Looks for the task among the host's running entries under their lock. A lock that cannot be
  // taken reads as not running.
  bool running(const std::string& operation_id) {
    auto guard = host->running.lock();
    return guard && (*guard)->contains(operation_id);
  }

  std::shared_ptr<PagePermit> permit = std::make_shared<PagePermit>();
  std::shared_ptr<DownloadBlockHost> host;

private:
  stdfs::path data_;
  async::Runtime runtime_{async::Runtime::Options{2, 4}};
  std::shared_ptr<async::NamedLockTable> locks_;
  std::mutex mutex_;
  std::map<std::string, DownloadArtifact> artifacts_;
};

// Examines the path itself and does not follow a link, so a dangling link counts as present. A
// path that cannot be examined counts as absent.
bool path_present(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::exists(stdfs::symlink_status(path, ec));
}

// The folder name comes from the whole artifact key: game, id, version and digest. A declaration
// that differs in version or digest therefore points to another folder. The game is fixed to gta6,
// so this serves tests of that game.
stdfs::path area_file(const HostRig& rig, std::string_view area, const DownloadArtifact& a, const char* name) {
  return rig.root() / std::string(area) / artifact_storage_key(ArtifactKey{"gta6", a.artifactId, a.version, a.sha256}) /
         name;
}

// The first request has arrived and its answer had time to reach its stall.
bool wait_for_stall(const testing::TestHttpsServer& server) {
  // Waits up to 500 times 10 ms, about five seconds, for a request, then 400 ms more for the body
  // to reach its stall. The count covers the server's whole life, so this suits the first request
  // of a test and no later one.
  for (int i = 0; i < 500 && server.request_count() == 0; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(400ms);
  return server.request_count() > 0;
}

// The member order carries meaning. The overrides are taken from the server, so they come after it
// and are dropped before it. The artifact is computed from the content, so a test that replaces
// the content has to rebuild the artifact too.
class DownloadHostTest : public ::testing::Test {
protected:
  testing::TestHttpsServer server_;
  http::ScopedNetworkOverrides overrides_{server_.overrides()};
  testing::TempDir dir_;
  std::shared_ptr<const std::string> content_ = make_content(400000, 'a');
  DownloadArtifact artifact_ = artifact_for("pack", "/pack.zip", *content_);
};

TEST_F(DownloadHostTest, AStartDownloadsVerifiesAndKeepsTheArtifactForHandOut) {
  server_.handle("/pack.zip", [this](const ServedRequest& r) { return ServedFile{content_, "\"v1\""}.serve(r); });
  HostRig rig(dir_.path());
  rig.declare(artifact_);
  // Subscribed before the start, since the queued event is sent during it and a later watch could
  // miss it.
  auto watch = rig.host->store().subscribe_host();
  auto id = handle_download_start(*rig.host, rig.writer(), "pack", "req-1", true);
  ASSERT_TRUE(id) << static_cast<int>(id.error());
  const auto done = rig.wait_for(*id, DownloadStatus::ready);
  EXPECT_EQ(done.state.done_bytes, content_->size());
  EXPECT_EQ(done.state.total_bytes, content_->size());
  EXPECT_FALSE(done.state.error);
  EXPECT_FALSE(rig.running(*id));
  EXPECT_EQ(testing::read_bytes(area_file(rig, area_verified, artifact_, "artifact")), *content_);
  EXPECT_FALSE(path_present(area_file(rig, area_incoming, artifact_, "artifact.part")));

  // The watch saw queued, then verifying and ready in that order.
  std::vector<DownloadStatus> seen;
  while (auto event = watch.try_recv()) seen.push_back(event->snapshot.state.status);
  // The number of progress events between queued and verifying depends on timing, so just the
  // first and the last two are compared. The size is asserted first because the index below counts
  // back from the end.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen.front(), DownloadStatus::queued);
  EXPECT_EQ(seen[seen.size() - 2], DownloadStatus::verifying);
  EXPECT_EQ(seen.back(), DownloadStatus::ready);

  // Handed out only while the registration matches the request.
  auto found = find_verified_artifact_file(rig.root(), "gta6", artifact_);
  ASSERT_TRUE(found);
  // Two layers are told apart: the lookup worked, and it found a file. For the other version
  // below, the lookup works as well but comes back empty.
  ASSERT_TRUE(*found);
  EXPECT_EQ(**found, area_file(rig, area_verified, artifact_, "artifact"));
  // A changed version alone makes another artifact key, so the file kept for 1.0.0 may not answer
  // for 2.0.0 even though the digest is the same.
  DownloadArtifact other = artifact_;
  other.version = "2.0.0";
  auto missing = find_verified_artifact_file(rig.root(), "gta6", other);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  // The same request again answers the same task; another artifact under
  // the same request id is refused.
  EXPECT_EQ(handle_download_start(*rig.host, rig.writer(), "pack", "req-1", true).value(), *id);
  DownloadArtifact second = artifact_for("second", "/second.zip", "abc");
  // Declared first, so that the refusal comes from the reused request id and not from an artifact
  // the host does not know.
  rig.declare(second);
  auto refused = handle_download_start(*rig.host, rig.writer(), "second", "req-1", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), TaskError::invalid_params);
}

// The transfer hashed every byte as it wrote them and checked the digest,
// so the finished file is not read a second time before it is kept: a read
// of the incoming artifact would fail here, and the download still ends
// ready with the right bytes.
TEST_F(DownloadHostTest, ADownloadedArtifactIsReadOnceForItsDigest) {
  server_.handle("/pack.zip", [this](const ServedRequest& r) { return ServedFile{content_, "\"v1\""}.serve(r); });
  HostRig rig(dir_.path());
  rig.declare(artifact_);
  platform::ScopedFaults faults;
  // This is the finished file's name and not artifact.part, so the fault leaves the transfer's own
  // partial file alone and strikes a read of the completed one.
  const stdfs::path incoming = area_file(rig, area_incoming, artifact_, "artifact");
  platform::arm_fault(platform::FsOp::read, incoming, 5, 1000);
  auto id = handle_download_start(*rig.host, rig.writer(), "pack", "req-1", true);
  ASSERT_TRUE(id) << static_cast<int>(id.error());
  const auto done = rig.wait_for(*id, DownloadStatus::ready);
  EXPECT_FALSE(done.state.error);
  // Cleared before the test reads the kept file, so that no armed fault can touch its own check.
  platform::clear_faults();
  EXPECT_EQ(testing::read_bytes(area_file(rig, area_verified, artifact_, "artifact")), *content_);
}

TEST_F(DownloadHostTest, RequestsAreRefusedAsTheHostSays) {
  HostRig rig(dir_.path());
  rig.declare(artifact_);
  struct Case {
    std::string artifact;
    std::string request_id;
    bool online;
    TaskError code;
  };
  // Two malformed request ids, one of 65 characters and one with a dot, are invalid_params. A
  // well-formed request for an artifact the resolver does not know is not_permitted, and a
  // declared one asked for while offline is refused as offline.
  const std::vector<Case> cases = {
      {"pack", std::string(65, 'a'), true, TaskError::invalid_params},
      {"pack", "has.dot", true, TaskError::invalid_params},
      {"undeclared", "req-2", true, TaskError::not_permitted},
      {"pack", "req-3", false, TaskError::offline},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request_id);
    auto answer = handle_download_start(*rig.host, rig.writer(), c.artifact, c.request_id, c.online);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.code);
  }
  // A refusal must come before anything is stored, so none of the four requests may leave a row
  // behind.
  auto rows = rig.host->store().list_rows();
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
  // A read grant cannot start anything; a lapsed page nothing at all.
  EXPECT_EQ(handle_download_start(*rig.host, rig.grant(PermissionGroup::download_read), "pack", "r", true).error(),
            TaskError::not_permitted);
  // This comes last because the rig's grants share the permit: from here on even the writer's
  // grant, which could start a download before, gets unavailable.
  rig.permit->revoke_permit();
  EXPECT_EQ(handle_download_start(*rig.host, rig.writer(), "pack", "r", true).error(), TaskError::unavailable);
}

TEST_F(DownloadHostTest, AWrongDigestRemovesTheFilesAndFailsAsIntegrity) {
  // Same length, other seed: the transfer runs to its full size and nothing but the digest can
  // tell that the bytes are wrong.
  auto wrong = make_content(content_->size(), 'b');
  server_.handle("/pack.zip", [wrong](const ServedRequest& r) { return ServedFile{wrong, "\"v1\""}.serve(r); });
  HostRig rig(dir_.path());
  rig.declare(artifact_);
  auto id = handle_download_start(*rig.host, rig.writer(), "pack", "req-1", true);
  ASSERT_TRUE(id);
  const auto failed = rig.wait_for(*id, DownloadStatus::failed);
  ASSERT_TRUE(failed.state.error);
  EXPECT_EQ(failed.state.error->reason, TransferReason::integrity);
  EXPECT_EQ(failed.state.error->code, TaskError::failed);
  // The finished name, the partial file, its checkpoint and the checkpoint's temporary file all
  // have to be gone. A leftover would let a retry continue from bytes already known to be wrong.
  for (const char* name : {"artifact", "artifact.part", "artifact.part.json", "artifact.part.json.tmp"}) {
    EXPECT_FALSE(path_present(area_file(rig, area_incoming, artifact_, name))) << name;
  }
  EXPECT_FALSE(path_present(area_file(rig, area_verified, artifact_, "artifact")));

  // A retry after the source was fixed starts from zero and succeeds.
  server_.handle("/pack.zip", [this](const ServedRequest& r) { return ServedFile{content_, "\"v2\""}.serve(r); });
  // The count taken here is the index of the retry's first request. If one request came before, it
  // is 1 and seen[1] is the one examined.
  const auto before = server_.request_count();
  auto retried = control_download_task(*rig.host, rig.writer(), ControlKind::retry, *id, true);
  ASSERT_TRUE(retried);
  EXPECT_EQ(*retried, *id);
  rig.wait_for(*id, DownloadStatus::ready);
  const auto seen = server_.requests();
  ASSERT_GT(seen.size(), before);
  // No Range header means that the retry asked for the whole file, as it must once the partial
  // bytes were removed.
  EXPECT_FALSE(seen[before].header("Range"));
}

// A 403 and a redirect outside the declared hosts are different answers, but both mean that the
// declared source no longer serves the artifact. Each has to end with the reason source_changed
// and the code unavailable.
TEST_F(DownloadHostTest, AnExpiredAddressOrARefusedRedirectFailsAsSourceChanged) {
  server_.handle("/pack.zip", [](const ServedRequest&) { return Reply{403, {}, "expired"}; });
  DownloadArtifact moved = artifact_for("moved", "/moved.zip", *content_);
  // Redirects are permitted to this one host, while the answer below points to a different one.
  moved.redirectHosts = {"cdn.example.test"};
  server_.handle("/moved.zip", [](const ServedRequest&) {
    return Reply{302, {{"Location", "https://evil.example.test/moved.zip"}}, ""};
  });
  HostRig rig(dir_.path());
  rig.declare(artifact_);
  rig.declare(moved);
  for (const char* name : {"pack", "moved"}) {
    SCOPED_TRACE(name);
    // The request ids differ per artifact, since reusing one for another artifact would be refused
    // at the start.
    auto id = handle_download_start(*rig.host, rig.writer(), name, std::string("req-") + name, true);
    ASSERT_TRUE(id);
    const auto failed = rig.wait_for(*id, DownloadStatus::failed);
    ASSERT_TRUE(failed.state.error);
    EXPECT_EQ(failed.state.error->reason, TransferReason::source_changed);
    EXPECT_EQ(failed.state.error->code, TaskError::unavailable);
  }
  for (const auto& r : server_.requests()) EXPECT_NE(r.path, "/evil") << "the refused host was reached";
}

TEST_F(DownloadHostTest, PauseResumeWithAChangedEntityTagAndCancel) {
  // The first answer stalls after 100000 bytes; later ones carry another
  // entity tag, so the resume has to start over.
  server_.handle_sequence(
      "/pack.zip",
      {[this](const ServedRequest& r) {
         // Builds the complete answer first and then adds the stall, so the headers still announce
         // the full size of 400000 bytes while the body stops at 100000.
         Reply reply = ServedFile{content_, "\"v1\""}.serve(r);
         reply.stall_body = std::make_pair(std::uint64_t{100000}, std::chrono::milliseconds(20000));
         return reply;
       },
       [this](const ServedRequest& r) { return ServedFile{content_, "\"v2\""}.serve(r); }});
  HostRig rig(dir_.path());
  rig.declare(artifact_);
  auto id = handle_download_start(*rig.host, rig.writer(), "pack", "req-1", true);
  ASSERT_TRUE(id);
  // The server holds the rest back; the bytes so far sit in the
  // transfer's write buffer until the pause makes it write them out.
  ASSERT_TRUE(wait_for_stall(server_));

  EXPECT_EQ(control_download_task(*rig.host, rig.writer(), ControlKind::pause, *id, true).value(), *id);
  const auto paused = rig.wait_for(*id, DownloadStatus::paused);
  // The exact figure shows that pausing writes out what the transfer had buffered. The total is
  // known already, from the headers of the stalled answer.
  EXPECT_EQ(paused.state.done_bytes, 100000u);
  EXPECT_EQ(paused.state.total_bytes, content_->size());
  EXPECT_TRUE(rig.running(*id)) << "the paused run watches its task";
  // Pausing again answers the task; retrying a paused task is refused.
  EXPECT_EQ(control_download_task(*rig.host, rig.writer(), ControlKind::pause, *id, true).value(), *id);
  EXPECT_EQ(control_download_task(*rig.host, rig.writer(), ControlKind::retry, *id, true).error(),
            TaskError::unavailable);

  // The run that was watching its paused task is asked to go on under the same operation id; no
  // second task is made.
  EXPECT_EQ(control_download_task(*rig.host, rig.writer(), ControlKind::resume, *id, true).value(), *id);
  rig.wait_for(*id, DownloadStatus::ready);
  const auto seen = server_.requests();
  ASSERT_GE(seen.size(), 2u);
  // The resume asks for the rest from byte 100000, on the condition that the entity is still v1.
  // The server now holds v2, so If-Range makes it answer with the whole file. The partial bytes
  // must then be discarded: appending would give 500000 bytes instead of 400000.
  EXPECT_EQ(seen[1].header("Range"), "bytes=100000-");
  EXPECT_EQ(seen[1].header("If-Range"), "\"v1\"");
  EXPECT_EQ(testing::read_bytes(area_file(rig, area_verified, artifact_, "artifact")), *content_);

  // A ready task stays ready through a cancel.
  auto cancelled = cancel_download_task(*rig.host, rig.writer(), "install-1", *id, "cancel-1");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(rig.row(*id)->state.status, DownloadStatus::ready);
  EXPECT_TRUE(path_present(area_file(rig, area_verified, artifact_, "artifact")));
}

TEST_F(DownloadHostTest, CancellingAPausedTaskRemovesItsPartialFilesAtOnce) {
  server_.handle("/pack.zip", [this](const ServedRequest& r) {
    Reply reply = ServedFile{content_, "\"v1\""}.serve(r);
    reply.stall_body = std::make_pair(std::uint64_t{50000}, std::chrono::milliseconds(20000));
    return reply;
  });
  HostRig rig(dir_.path());
  rig.declare(artifact_);
  auto id = handle_download_start(*rig.host, rig.writer(), "pack", "req-1", true);
  ASSERT_TRUE(id);
  const auto part = area_file(rig, area_incoming, artifact_, "artifact.part");
  ASSERT_TRUE(wait_for_stall(server_));
  ASSERT_TRUE(control_download_task(*rig.host, rig.writer(), ControlKind::pause, *id, true));
  rig.wait_for(*id, DownloadStatus::paused);
  // Asserted before the cancel, because the later check for its absence would prove nothing had
  // the file not been there.
  ASSERT_TRUE(path_present(part));

  auto first = cancel_download_task(*rig.host, rig.writer(), "install-1", *id, "cancel-1");
  ASSERT_TRUE(first);
  const auto row = rig.row(*id);
  EXPECT_EQ(row->state.status, DownloadStatus::cancelled);
  // With the partial file gone the row must not claim progress: the done count returns to zero and
  // the total becomes unknown. A cancel the page asked for carries no error, unlike one caused by
  // a revocation.
  EXPECT_EQ(row->state.done_bytes, 0u);
  EXPECT_FALSE(row->state.total_bytes);
  EXPECT_FALSE(row->state.error);
  EXPECT_FALSE(rig.running(*id));
  EXPECT_FALSE(path_present(part));
  EXPECT_FALSE(path_present(part.parent_path() / "artifact.part.json"));
  // The same cancel again answers the task; another request under its id
  // is refused; a resume of a cancelled task is refused.
  EXPECT_EQ(cancel_download_task(*rig.host, rig.writer(), "install-1", *id, "cancel-1").value(), *id);
  // The rig's install check would answer not_installed for install-2. The expected invalid_params
  // shows that the reused request id is judged before the installation is.
  EXPECT_EQ(cancel_download_task(*rig.host, rig.writer(), "install-2", *id, "cancel-1").error(),
            TaskError::invalid_params);
  EXPECT_EQ(control_download_task(*rig.host, rig.writer(), ControlKind::resume, *id, true).error(),
            TaskError::unavailable);
  // Another page's grant sees nothing of it.
  EXPECT_EQ(control_download_task(*rig.host, rig.grant(PermissionGroup::download, "pbz"), ControlKind::pause, *id,
                                  true)
                .error(),
            TaskError::not_permitted);
}

// The row once its run has ended (ready, failed, cancelled or paused), or
// the last row seen when the limit passed.
DownloadTaskSnapshot wait_for_end(HostRig& rig, const std::string& operation_id, std::chrono::milliseconds limit = 15s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto r = rig.row(operation_id);
    // Paused counts as ended here, although a paused task can still have a run watching it. A row
    // that is not there yet counts as not ended.
    const bool ended = r && r->state.status != DownloadStatus::queued && r->state.status != DownloadStatus::downloading &&
                       r->state.status != DownloadStatus::verifying;
    if (ended || std::chrono::steady_clock::now() > end) {
      std::this_thread::sleep_for(20ms);
      // The row is read again after the short pause, so the result includes a change that lands
      // just behind the ending status. When the limit passes no failure is recorded here; the
      // caller's checks on the status have to show it.
      auto last = rig.row(operation_id);
      return last ? *last : DownloadTaskSnapshot{};
    }
    std::this_thread::sleep_for(10ms);
  }
}

TEST_F(DownloadHostTest, ANewerDeclarationOfTheArtifactStopsTheRunningDownload) {
  // The answer holds its rest back far longer than the run may take to
  // stop: a run that ends in time was stopped while it ran, not by a check
  // after its transfer.
  const auto stalled = [this](std::chrono::milliseconds stall) {
    // The stall is captured by value, since the returned handler lives on in the server after this
    // call has ended.
    return [this, stall](const ServedRequest& r) {
      Reply reply = ServedFile{content_, "\"v1\""}.serve(r);
      reply.stall_body = std::make_pair(std::uint64_t{1000}, stall);
      return reply;
    };
  };
  server_.handle("/pack.zip", stalled(20000ms));
  server_.handle("/moved.zip", stalled(20000ms));
  struct Case {
    std::string name;
    std::function<void(DownloadArtifact&)> change;
  };
  // The first three rows change one field at a time, the address, the size or the digest, so that
  // each of them alone has to stop the run. The last changes all three together.
  const std::vector<Case> cases = {
      {"another address", [](DownloadArtifact& a) { a.url = "https://dl.example.test/moved.zip"; }},
      {"another size", [](DownloadArtifact& a) { a.size += 1; }},
      {"another digest", [](DownloadArtifact& a) { a.sha256 = std::string(64, 'a'); }},
      {"every field", [](DownloadArtifact& a) {
         a.url = "https://dl.example.test/moved.zip";
         a.size -= 1;
         a.sha256 = crypto::sha256_hex("other");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    HostRig rig(dir.path());
    rig.declare(artifact_);
    // The server is shared by the cases, so the wait below has to look for a request beyond those
    // of earlier rows. Waiting for a count above zero would pass at once from the second row on.
    const auto requests_before = server_.request_count();
    auto id = handle_download_start(*rig.host, rig.writer(), "pack", "req-1", true);
    ASSERT_TRUE(id) << static_cast<int>(id.error());
    for (int i = 0; i < 500 && server_.request_count() == requests_before; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GT(server_.request_count(), requests_before);
    // A newer release of the page declares another artifact under the id.
    DownloadArtifact newer = artifact_;
    c.change(newer);
    rig.declare(newer);

    // Eight seconds lie well below the 20-second stall. A run that noticed the change only once
    // its transfer had finished would still be downloading at the limit and fail the status check.
    const auto row = wait_for_end(rig, *id, 8s);
    EXPECT_EQ(row.state.status, DownloadStatus::cancelled);
    EXPECT_LT(row.state.done_bytes, content_->size());
    ASSERT_TRUE(row.state.error);
    // Being replaced by a newer declaration is reported with the same reason as a lost permit,
    // which tells it apart from a cancel the page asked for.
    EXPECT_EQ(row.state.error->reason, TransferReason::revoked);
    EXPECT_FALSE(rig.running(*id));
    // Nothing was completed for the old declaration.
    EXPECT_FALSE(path_present(area_file(rig, area_verified, artifact_, "artifact")));
    auto found = find_verified_artifact_file(rig.root(), "gta6", artifact_);
    ASSERT_TRUE(found);
    EXPECT_FALSE(*found);
  }

  // The same declaration again changes nothing: the run completes.
  server_.handle("/quick.zip", stalled(1000ms));
  // The id stays pack while the address differs, so declaring it below replaces the entry this run
  // was started from.
  const DownloadArtifact quick = artifact_for("pack", "/quick.zip", *content_);
  testing::TempDir dir;
  HostRig rig(dir.path());
  rig.declare(quick);
  auto id = handle_download_start(*rig.host, rig.writer(), "pack", "req-1", true);
  ASSERT_TRUE(id);
  // 300 ms fall inside the one-second stall, so the repeated declaration arrives while the
  // transfer is under way.
  std::this_thread::sleep_for(300ms);
  rig.declare(quick);
  const auto row = wait_for_end(rig, *id);
  EXPECT_EQ(row.state.status, DownloadStatus::ready);
  EXPECT_EQ(testing::read_bytes(area_file(rig, area_verified, quick, "artifact")), *content_);
}

TEST_F(DownloadHostTest, ACancelStoredWhileTheArtifactIsBusyAnswersTheTask) {
  server_.handle("/pack.zip", [this](const ServedRequest& r) {
    Reply reply = ServedFile{content_, "\"v1\""}.serve(r);
    reply.stall_body = std::make_pair(std::uint64_t{50000}, std::chrono::milliseconds(20000));
    return reply;
  });
  HostRig rig(dir_.path());
  rig.declare(artifact_);
  auto id = handle_download_start(*rig.host, rig.writer(), "pack", "req-1", true);
  ASSERT_TRUE(id);
  const auto part = area_file(rig, area_incoming, artifact_, "artifact.part");
  ASSERT_TRUE(wait_for_stall(server_));
  ASSERT_TRUE(control_download_task(*rig.host, rig.writer(), ControlKind::pause, *id, true));
  rig.wait_for(*id, DownloadStatus::paused);
  ASSERT_TRUE(path_present(part));

  // Another operation holds the artifact while the cancel is taken.
  auto rows = rig.host->store().list_rows();
  ASSERT_TRUE(rows);
  // The full listing is searched because its entries carry the task's plan, which the rig's row()
  // does not return. The plan is needed to work out the name of the artifact's lock.
  const auto listed = std::find_if(rows->begin(), rows->end(),
                                   [&](const auto& r) { return r.snapshot.operation_id == *id; });
  ASSERT_NE(listed, rows->end());
  auto incoming = rig.host->base->settings.resolve_incoming(listed->plan);
  ASSERT_TRUE(incoming);
  {
    // Takes the artifact's lock under the game key and the incoming folder's name, from the same
    // table the host was given. The surrounding block ends the hold, so the second cancel below
    // finds the artifact free.
    auto held = async::try_lock_named_exclusive(rig.locks(), listed->plan.game_key, incoming->folder_name);
    ASSERT_TRUE(held);
    auto cancelled = cancel_download_task(*rig.host, rig.writer(), "install-1", *id, "cancel-1");
    // Storing the cancel and removing the files are separate steps. The first must take effect
    // although the second cannot, or the page would be told to try again for a cancel that already
    // counts.
    ASSERT_TRUE(cancelled) << "a stored cancel is not answered busy";
    EXPECT_EQ(*cancelled, *id);
    EXPECT_EQ(rig.row(*id)->state.status, DownloadStatus::cancelled);
    EXPECT_TRUE(path_present(part)) << "nothing could be removed while the artifact was held";
  }
  // Once the artifact is free, the same cancel again removes the files.
  EXPECT_EQ(cancel_download_task(*rig.host, rig.writer(), "install-1", *id, "cancel-1").value(), *id);
  // Repeating a stored cancel is more than a lookup of the earlier answer: it also makes up for a
  // removal that could not be done the first time.
  EXPECT_FALSE(path_present(part));
}

TEST_F(DownloadHostTest, APageThatLostItsPermitHasItsRunCancelledAsRevoked) {
  server_.handle("/pack.zip", [this](const ServedRequest& r) {
    Reply reply = ServedFile{content_, "\"v1\""}.serve(r);
    reply.stall_body = std::make_pair(std::uint64_t{1000}, std::chrono::milliseconds(20000));
    return reply;
  });
  HostRig rig(dir_.path());
  rig.declare(artifact_);
  auto id = handle_download_start(*rig.host, rig.writer(), "pack", "req-1", true);
  ASSERT_TRUE(id);
  // A short wait gives the run time to begin, while the 20-second stall keeps it from finishing
  // before the permit goes.
  std::this_thread::sleep_for(100ms);
  rig.permit->revoke_permit();
  const auto row = rig.wait_for(*id, DownloadStatus::cancelled);
  ASSERT_TRUE(row.state.error);
  // The run has to notice the lost permit by itself, because no request comes from the page. The
  // row ends as cancelled with an error, so the page's loss of its permit can be told from a
  // cancel by request.
  EXPECT_EQ(row.state.error->reason, TransferReason::revoked);
  EXPECT_EQ(row.state.error->code, TaskError::unavailable);
}

TEST(DownloadHostSynthetic, TheFixtureRunsWithoutNetworkAndReportsEveryStep) {
  testing::TempDir dir;
  // No server, no overrides and no declaration are set up here: in this mode the artifact comes
  // from the built-in fixture table.
  HostRig rig(dir.path(), TransferMode::synthetic);
  auto watch = rig.host->store().subscribe_host();
  // The fixture belongs to gta6, so the same id asked for by a pbz page is refused. The refusal
  // must not use up the request id, which the gta6 page uses next.
  auto refused = handle_download_start(*rig.host, rig.grant(PermissionGroup::download, "pbz"), "sample-gta6-zip",
                                       "req-1", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), TaskError::not_permitted);
  rig.host->options.grant_period = 50ms;
  auto id = handle_download_start(*rig.host, rig.writer(), "sample-gta6-zip", "req-1", true);
  ASSERT_TRUE(id);
  const auto ready = rig.wait_for(*id, DownloadStatus::ready, 10s);
  // The fixture's text, "GTA6 synthetic download bytes", is 29 characters long.
  EXPECT_EQ(ready.state.done_bytes, 29u);
  std::uint64_t last = 0;
  bool ordered = true;
  while (auto event = watch.try_recv()) {
    // Queued, verifying and ready events are passed over; the order of the byte counts is judged
    // among the downloading ones. Equal counts in a row are accepted, a falling one is not.
    if (event->snapshot.state.status != DownloadStatus::downloading) continue;
    ordered = ordered && event->snapshot.state.done_bytes >= last;
    last = event->snapshot.state.done_bytes;
    EXPECT_EQ(event->snapshot.state.total_bytes, 29u);
  }
  EXPECT_TRUE(ordered);
  const auto fixture = find_fixture_artifact("gta6", "sample-gta6-zip");
  ASSERT_TRUE(fixture);
  EXPECT_EQ(testing::read_bytes(area_file(rig, area_verified, *fixture, "artifact")), "GTA6 synthetic download bytes");
}

TEST(DownloadHostSynthetic, AFixtureRunContinuesAMatchingPartialFileAndRestartsAnotherOne) {
  const auto fixture = find_fixture_artifact("gta6", "sample-gta6-zip");
  ASSERT_TRUE(fixture);
  struct Case {
    std::string partial;
    std::uint64_t first_report;
  };
  // "GTA6 synt" is the first 9 bytes of the fixture, so the run continues at 9. Nine X characters
  // have a plausible length but the wrong bytes, and 40 characters are longer than the 29-byte
  // fixture; both have to start again at 0.
  const std::vector<Case> cases = {{"GTA6 synt", 9}, {"XXXXXXXXX", 0}, {std::string(40, 'G'), 0}};
  for (const auto& c : cases) {
    testing::TempDir dir;
    const stdfs::path artifact = dir / "incoming" / "artifact";
    testing::write_bytes(dir / "incoming" / "artifact.part", c.partial);
    async::Runtime runtime(async::Runtime::Options{1, 2});
    std::vector<std::uint64_t> reports;
    StagingHooks hooks;
    // The hook writes into a local list by reference. That holds because block_on below does not
    // return before the download has ended.
    hooks.progress = [&](std::uint64_t done, std::uint64_t) { reports.push_back(done); };
    auto outcome = async::block_on(runtime, run_fixture_download("gta6", artifact, hooks));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, outcome_success);
    ASSERT_FALSE(reports.empty());
    // The first report tells where the run began and so whether the partial file was used. The
    // final content alone could not show it, since a restart ends with the same bytes.
    EXPECT_EQ(reports.front(), c.first_report);
    EXPECT_EQ(reports.back(), 29u);
    EXPECT_EQ(testing::read_bytes(artifact), "GTA6 synthetic download bytes");
  }
}

// A program killed mid-download: the child runs a host of its own and is
// killed while the server holds the body back; after the "restart" the
// first state answer shows the task paused, and a resume continues from
// the checkpoint with a range request.
TEST_F(DownloadHostTest, ADownloadKilledMidWayResumesFromItsCheckpointAfterRestart) {
  // Larger than the transfer's 1 MiB write buffer, so that bytes reach the
  // disk before the kill.
  content_ = make_content(3 << 20, 'k');
  // The fixture computed its artifact from the old content, so it has to be rebuilt for the new
  // size and digest to match what is served.
  artifact_ = artifact_for("pack", "/pack.zip", *content_);
  server_.handle_sequence("/pack.zip", {[this](const ServedRequest& r) {
                                          Reply reply = ServedFile{content_, "\"v1\""}.serve(r);
                                          // The stall at 1600000 bytes lies above the 1048576-byte
                                          // buffer and below the 3145728-byte file. One full
                                          // buffer can therefore reach the disk while the download
                                          // is certain to be unfinished.
                                          reply.stall_body =
                                              std::make_pair(std::uint64_t{1600000}, std::chrono::milliseconds(30000));
                                          return reply;
                                        },
                                        [this](const ServedRequest& r) {
                                          return ServedFile{content_, "\"v1\""}.serve(r);
                                        }});
  const stdfs::path data = dir_ / "data";
  const auto child = testing::run_in_child([&]() -> int {
    // The rig is built inside the child, so the parent has no store open on the folder while the
    // child is killed.
    HostRig rig(data);
    rig.declare(artifact_);
    auto id = handle_download_start(*rig.host, rig.writer(), "pack", "req-1", true);
    // The child reports through its exit code: 2 for a refused start, 3 for a partial file that
    // did not grow in about ten seconds. The parent prints the code if the child exits instead of
    // being killed.
    if (!id) return 2;
    const auto part = area_file(rig, area_incoming, artifact_, "artifact.part");
    for (int i = 0; i < 1000; ++i) {
      std::error_code ec;
      // On an error file_size returns the largest possible value, which would pass the size
      // comparison. The error code is therefore checked as well, after the call that sets it.
      if (stdfs::file_size(part, ec) >= (1u << 20) && !ec) {
        std::this_thread::sleep_for(300ms);  // a progress row reaches the journal
        // SIGKILL cannot be caught, so no destructor runs and nothing buffered is written out.
        // What the next start finds is just what had reached the files by then.
        std::raise(SIGKILL);
      }
      std::this_thread::sleep_for(10ms);
    }
    return 3;
  }, {}, testing::ForkBeside::idle_server);
  ASSERT_FALSE(child.exited) << "child exit code " << child.code;
  EXPECT_EQ(child.signal, SIGKILL);

  std::error_code size_error;
  // The path is put together by hand because no rig exists yet in this process. The size is taken
  // before a new host opens the folder, so it is the one the killed child left.
  const auto kept = stdfs::file_size(dir_ / "data" / "download-cache" / "incoming" /
                                         artifact_storage_key(ArtifactKey{"gta6", "pack", "1.0.0", artifact_.sha256}) /
                                         "artifact.part",
                                     size_error);
  ASSERT_FALSE(size_error);
  ASSERT_GE(kept, 1u << 20);
  HostRig rig(data);
  rig.declare(artifact_);
  auto rows = rig.host->store().list_rows();
  ASSERT_TRUE(rows);
  // The single row is the child's task. Its operation id was not passed back, so it is taken from
  // the store.
  ASSERT_EQ(rows->size(), 1u);
  const std::string id = (*rows)[0].snapshot.operation_id;
  // A read grant is enough to ask for the state, and nullopt names no particular operation.
  auto state = handle_download_state(*rig.host, rig.grant(PermissionGroup::download_read), std::nullopt);
  ASSERT_TRUE(state);
  ASSERT_EQ(state->size(), 1u);
  EXPECT_EQ((*state)[0].state.status, DownloadStatus::paused);
  // Not retried (it did not fail), but resumed.
  EXPECT_EQ(control_download_task(*rig.host, rig.writer(), ControlKind::retry, id, true).error(),
            TaskError::unavailable);
  ASSERT_TRUE(control_download_task(*rig.host, rig.writer(), ControlKind::resume, id, true));
  rig.wait_for(id, DownloadStatus::ready);
  const auto seen = server_.requests();
  // One request came from the killed child and one from the resume. A third would mean that the
  // resume had to ask again.
  ASSERT_EQ(seen.size(), 2u);
  // The range starts at the size found on disk after the kill, not at the 1600000 bytes the server
  // had sent; whatever was still in the buffer is fetched again.
  EXPECT_EQ(seen[1].header("Range"), "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(testing::read_bytes(area_file(rig, area_verified, artifact_, "artifact")), *content_);
}

// The task row, partial file and checkpoint the previous release left when
// it was killed in the middle of a download. The next start holds the row
// as paused, and a resume asks only for the rest and ends with the whole,
// verified artifact.
TEST_F(DownloadHostTest, APartialDownloadThePreviousReleaseLeftResumesFromItsCheckpoint) {
  using program::upgrade_home::Opening;
  const auto folders = program::upgrade_home::corpus_opened_by(Opening::download_resume);
  // With no folder the loop below would not run and the test would pass without checking anything.
  ASSERT_FALSE(folders.empty());
  // The artifact of that release's run, served as it served it.
  content_ = make_content(3 << 20, 'k');
  artifact_ = artifact_for("pack", "/pack.zip", *content_);
  server_.handle("/pack.zip", [this](const ServedRequest& r) { return ServedFile{content_, "\"v1\""}.serve(r); });
  for (const auto& folder : folders) {
    SCOPED_TRACE(folder);
    const stdfs::path data = dir_ / folder / "data";
    // Planted as a copy in the temporary folder, since the resume changes the data. This has to
    // happen before the rig is built, because its constructor opens the store there.
    testing::plant_corpus_tree(testing::upgrade_corpus_dir() / folder / "data", data);
    HostRig rig(data);
    rig.declare(artifact_);
    const auto part = area_file(rig, area_incoming, artifact_, "artifact.part");
    ASSERT_TRUE(path_present(part));
    // Read before the resume, which lets the file grow and finally takes it out of the incoming
    // area.
    const auto kept = stdfs::file_size(part);
    auto rows = rig.host->store().list_rows();
    ASSERT_TRUE(rows) << "the task rows were refused";
    ASSERT_EQ(rows->size(), 1u);
    const std::string id = (*rows)[0].snapshot.operation_id;
    EXPECT_EQ(rig.row(id)->state.status, DownloadStatus::paused);
    // The server serves all folders of the loop, so the requests of this one are counted from
    // here.
    const auto asked = server_.request_count();
    ASSERT_TRUE(control_download_task(*rig.host, rig.writer(), ControlKind::resume, id, true));
    rig.wait_for(id, DownloadStatus::ready);
    const auto seen = server_.requests();
    // Exactly one more request: the entity tag still matches, so the remainder comes in a single
    // answer.
    ASSERT_EQ(seen.size(), asked + 1);
    EXPECT_EQ(seen.back().header("Range"), "bytes=" + std::to_string(kept) + "-") << "the partial file was not used";
    EXPECT_EQ(testing::read_bytes(area_file(rig, area_verified, artifact_, "artifact")), *content_);
  }
}

TEST(DownloadRequests, RequestsReadAsTheEnvelopeSays) {
  struct Case {
    std::string text;
    bool ok;
  };
  // An envelope may be an object with name and args or an array of the two, and the start's
  // arguments may themselves be an array. An unknown key beside name and args is ignored, while
  // one inside the start's arguments is refused. A state request may leave out its operation id or
  // give null, but a missing args key is refused for a resume.
  const std::vector<Case> cases = {
      {R"({"name":"download.state","args":{}})", true},
      {R"({"name":"download.state","args":{"operationId":null}})", true},
      {R"({"args":{"operationId":"x"},"name":"download.pause","extra":1})", true},
      {R"(["download.start",["a","r"]])", true},
      {R"({"name":"download.start","args":{"artifactId":"a","requestId":"r","more":1}})", false},
      {R"({"name":"download.start","args":{"artifactId":"a"}})", false},
      {R"(["download.start",["a"]])", false},
      {R"(["download.start",["a","r"],1])", false},
      {R"({"name":"download.unknown","args":{}})", false},
      {R"({"name":"download.cancel","args":{"installId":"i","operationId":"o","requestId":"r"}})", true},
      {R"({"name":"download.resume"})", false},
      // The name in the enumeration's object form: its only key, valued null.
      {R"({"name":{"download.pause":null},"args":{"operationId":"x"}})", true},
      {R"([{"download.state":null},{}])", true},
      {R"({"name":{"download.pause":1},"args":{"operationId":"x"}})", false},
      {R"({"name":{"download.pause":null,"download.resume":null},"args":{"operationId":"x"}})", false},
      {R"({"name":{"download.unknown":null},"args":{}})", false},
      {R"({"name":{},"args":{}})", false},
      {R"({"name":3,"args":{}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto value = json::from_text<json::Value>(c.text);
    // Every text has to be valid JSON, so a refusal below comes from reading the request and not
    // from the text itself.
    ASSERT_TRUE(value);
    auto parsed = parse_download_request(*value);
    EXPECT_EQ(static_cast<bool>(parsed), c.ok);
    if (!parsed) {
      EXPECT_EQ(parsed.error(), TaskError::invalid_params);
    }
  }
  const auto error = download_error_value(TaskError::not_installed);
  // Compared as text, so the key order and the wording that reaches the page are fixed along with
  // the code.
  EXPECT_EQ(json::to_text(error), R"({"code":"not_installed","message":"下载任务暂不可用"})");
}

}  // namespace
}  // namespace ridod::blocks

namespace ridod::blocks {
namespace {

TEST(ArtifactHandOut, OnlyAVerifiedFileOfTheCallersGameIsHandedOutAndRecheckedAfterwards) {
  testing::TempDir dir;
  const std::string content = "verified artifact bytes";
  DownloadArtifact artifact = artifact_for("mod", "/mod.zip", content);
  const ArtifactKey key{"gta6", "mod", artifact.version, artifact.sha256};
  const stdfs::path root = dir / "download-cache";
  // The key is registered and the content is written straight to the verified path, which takes
  // the place of a real download. Without the registration the lookup would not hand out the file,
  // however good its bytes are.
  ASSERT_EQ(register_artifact(root, key), outcome_success);
  const auto verified = resolve_artifact_path(root, area_verified, key);
  ASSERT_TRUE(verified);
  testing::write_bytes(*verified, content);
  bool admitted = true;
  // Reads the flag by reference, so the lines below can withdraw and restore admission without
  // building a new permit.
  const auto permit = [&admitted] { return admitted; };
  const LocateVerifiedArtifact locate = [&]() -> Result<std::optional<stdfs::path>, TaskError> {
    auto found = find_verified_artifact_file(root, "gta6", artifact);
    if (!found) return fail(TaskError::failed);
    return *found;
  };

  auto handed = open_verified_artifact(permit, "gta6", key, content.size(), locate);
  ASSERT_TRUE(handed);
  ASSERT_TRUE(*handed);
  std::string read(content.size(), '\0');
  // The bytes are read through the handle that was handed over, not by opening the path again.
  ASSERT_TRUE((*handed)->file.read_full(std::as_writable_bytes(std::span<char>(read))));
  EXPECT_EQ(read, content);

  // The file is in place and the permit holds; the caller's game differs from the one in the key,
  // and that alone refuses it.
  EXPECT_EQ(open_verified_artifact(permit, "pbz", key, content.size(), locate).error(), TaskError::not_permitted);
  admitted = false;
  EXPECT_EQ(open_verified_artifact(permit, "gta6", key, content.size(), locate).error(), TaskError::unavailable);
  admitted = true;
  // The replacement has the same length, so a comparison of sizes would accept it. The digest has
  // to be computed at the hand-out to notice the change.
  testing::write_bytes(*verified, std::string(content.size(), 'x'));
  EXPECT_EQ(open_verified_artifact(permit, "gta6", key, content.size(), locate).error(), TaskError::failed);
  stdfs::remove(*verified);
  auto none = open_verified_artifact(permit, "gta6", key, content.size(), locate);
  ASSERT_TRUE(none);
  // A file that is not there is no error: the call succeeds with an empty optional, so callers
  // have to test both layers.
  EXPECT_FALSE(*none);
}

// The file is verified through its open handle; whatever happens at its
// path between that and the second lookup refuses the hand-out, even a new
// file with the very same bytes.
TEST(ArtifactHandOut, AFileReplacedAfterItsVerificationIsRefused) {
  testing::TempDir dir;
  const std::string content = "verified managed archive";
  const DownloadArtifact artifact = artifact_for("mod", "/mod.zip", content);
  const ArtifactKey key{"pbz", "mod", artifact.version, artifact.sha256};
  const stdfs::path root = dir / "download-cache";
  ASSERT_EQ(register_artifact(root, key), outcome_success);
  const auto verified = resolve_artifact_path(root, area_verified, key);
  ASSERT_TRUE(verified);
  // Writes a second file and renames it over the verified one, so the path then names a new file
  // while a handle opened earlier still refers to the old one. Writing the bytes in place would
  // change the file behind that handle instead.
  const auto put_in_place = [&](const std::string& bytes) {
    testing::write_bytes(dir / "replacement", bytes);
    stdfs::rename(dir / "replacement", *verified);
  };
  struct Case {
    const char* name;
    // Done to the store after the first lookup, that is after the file was
    // opened and verified.
    std::function<void()> after_verification;
    std::optional<TaskError> refusal;  // none: handed out
  };
  const std::vector<Case> cases = {
      {"left alone", [] {}, std::nullopt},
      {"the same bytes as a new file", [&] { put_in_place(content); }, TaskError::unavailable},
      {"other bytes of the same size", [&] { put_in_place(std::string(content.size(), 'x')); },
       TaskError::unavailable},
      {"removed", [&] { stdfs::remove(*verified); }, TaskError::unavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Put back for each row, since the rows before it may have replaced or removed the file.
    testing::write_bytes(*verified, content);
    auto permit = std::make_shared<PagePermit>();
    HandOutCaller caller;
    caller.caller.admission = AdmissionCheck(permit);
    caller.game_key = "pbz";
    int lookups = 0;
    const LocateVerifiedArtifact locate = [&]() -> Result<std::optional<stdfs::path>, TaskError> {
      // The change is made at the start of the second lookup, when the file is already open and
      // verified, and before the path is looked at again.
      if (++lookups == 2) c.after_verification();
      auto found = find_verified_artifact_file(root, "pbz", artifact);
      if (!found) return fail(TaskError::failed);
      return *found;
    };
    auto handed = open_verified_artifact_for_managed(caller, PermitStrictness::mounted_and_permitted, key,
                                                     content.size(), locate);
    // A different count would mean that the change was not made between the two steps, and the
    // expected outcome would then say nothing about it.
    EXPECT_EQ(lookups, 2);
    if (c.refusal) {
      ASSERT_FALSE(handed);
      EXPECT_EQ(handed.error(), *c.refusal);
      continue;
    }
    ASSERT_TRUE(handed);
    ASSERT_TRUE(*handed);
    std::string read(content.size(), '\0');
    ASSERT_TRUE((*handed)->file.read_full(std::as_writable_bytes(std::span<char>(read))));
    EXPECT_EQ(read, content);
  }
}

TEST(ArtifactHandOut, EachBlocksVariantAsksThePermitForWhatItsStepNeeds) {
  testing::TempDir dir;
  const std::string content = "handed out to the blocks";
  const DownloadArtifact artifact = artifact_for("mod", "/mod.zip", content);
  const ArtifactKey key{"pbz", "mod", artifact.version, artifact.sha256};
  const stdfs::path root = dir / "download-cache";
  ASSERT_EQ(register_artifact(root, key), outcome_success);
  const auto verified = resolve_artifact_path(root, area_verified, key);
  ASSERT_TRUE(verified);
  testing::write_bytes(*verified, content);
  // Answers the fixed path without looking at the registration, so the rows below depend on the
  // permit and the caller's game alone.
  const LocateVerifiedArtifact locate = [&]() -> Result<std::optional<stdfs::path>, TaskError> {
    return std::optional<stdfs::path>(*verified);
  };

  enum class PermitState { held, revoked, unmounted };
  enum class Variant { local_saves, managed_mounted, managed_permitted };
  struct Case {
    PermitState permit;
    Variant variant;
    std::string caller_game;
    std::optional<TaskError> refusal;  // none: the file is handed out
  };
  // The mounted variant accepts a page whose permit was revoked as long as it is still mounted;
  // the other two need the permit itself. Unmounting refuses the mounted and the local saves
  // variant with unavailable. Under a held permit, a caller of another game gets not_permitted
  // from both variants tried.
  const std::vector<Case> cases = {
      {PermitState::held, Variant::local_saves, "pbz", std::nullopt},
      {PermitState::held, Variant::managed_mounted, "pbz", std::nullopt},
      {PermitState::held, Variant::managed_permitted, "pbz", std::nullopt},
      {PermitState::revoked, Variant::local_saves, "pbz", TaskError::unavailable},
      {PermitState::revoked, Variant::managed_mounted, "pbz", std::nullopt},
      {PermitState::revoked, Variant::managed_permitted, "pbz", TaskError::unavailable},
      {PermitState::unmounted, Variant::managed_mounted, "pbz", TaskError::unavailable},
      {PermitState::unmounted, Variant::local_saves, "pbz", TaskError::unavailable},
      {PermitState::held, Variant::local_saves, "gta6", TaskError::not_permitted},
      {PermitState::held, Variant::managed_mounted, "gta6", TaskError::not_permitted},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(i);
    auto permit = std::make_shared<PagePermit>();
    if (c.permit == PermitState::revoked) permit->revoke_permit();
    if (c.permit == PermitState::unmounted) permit->unmount();
    HandOutCaller caller;
    caller.caller.admission = AdmissionCheck(permit);
    caller.game_key = c.caller_game;
    // The local saves variant is given the root and the declaration and finds the file by itself,
    // while the managed ones get the key, the size and a lookup. All return the same kind of
    // result, so the checks below are shared.
    auto handed = c.variant == Variant::local_saves
                      ? open_verified_artifact_for_local_saves(caller, root, "pbz", artifact)
                  : c.variant == Variant::managed_mounted
                      ? open_verified_artifact_for_managed(caller, PermitStrictness::mounted, key, content.size(), locate)
                      : open_verified_artifact_for_managed(caller, PermitStrictness::mounted_and_permitted, key,
                                                           content.size(), locate);
    if (c.refusal) {
      ASSERT_FALSE(handed);
      EXPECT_EQ(handed.error(), *c.refusal);
      continue;
    }
    ASSERT_TRUE(handed);
    ASSERT_TRUE(*handed);
    EXPECT_EQ((*handed)->key, key);
    EXPECT_EQ((*handed)->size, content.size());
    std::string read(content.size(), '\0');
    ASSERT_TRUE((*handed)->file.read_full(std::as_writable_bytes(std::span<char>(read))));
    EXPECT_EQ(read, content);
  }

  // The local saves block finds only what a download registered for the
  // artifact it declares: another version has no verified file.
  auto permit = std::make_shared<PagePermit>();
  HandOutCaller caller;
  caller.caller.admission = AdmissionCheck(permit);
  caller.game_key = "pbz";
  // The bytes and the digest are unchanged. The version alone leads to a key that was not
  // registered, which gives an empty answer and no error.
  DownloadArtifact other = artifact;
  other.version = "2.0.0";
  auto none = open_verified_artifact_for_local_saves(caller, root, "pbz", other);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // A verified file altered after the download is refused.
  testing::write_bytes(*verified, std::string(content.size(), 'x'));
  // The altered bytes have the declared size, so this variant too has to check the digest and
  // fails with the same code as the direct hand-out.
  EXPECT_EQ(open_verified_artifact_for_local_saves(caller, root, "pbz", artifact).error(), TaskError::failed);
}

}  // namespace
}  // namespace ridod::blocks

namespace ridod::blocks {
namespace {

TEST(DownloadWatch, ALaggingWatchGetsItsBindingsRowsOnceAndAWithdrawnGrantEndsIt) {
  testing::TempDir dir;
  HostRig rig(dir.path());
  // Subscribed before the rows are made and not read until the watch starts, so the changes pile
  // up behind it: two new rows and 40 updates of each, 82 in all.
  auto receiver = rig.host->store().subscribe_host();
  // Rows of this page and of another game, changed far more often than the
  // channel keeps.
  const auto make_row = [&](const DownloadGrant& grant, const std::string& key) {
    // Index 0 is the answer for a key not used before; it holds what accept then takes over to
    // create the row.
    auto started = rig.host->store().start_or_join(grant.caller, key, "", download_fingerprint("a"));
    EXPECT_TRUE(started && started->index() == 0);
    auto row = rig.host->store().accept(std::move(std::get<0>(*started)), grant.caller,
                                        ArtifactKey{grant.game_key, "a", "1", std::string(64, 'a')},
                                        first_download_state(ArtifactKey{grant.game_key, "a", "1", "x"}));
    EXPECT_TRUE(row);
    return *row;
  };
  auto mine = make_row(rig.writer(), "mine");
  auto theirs = make_row(rig.grant(PermissionGroup::download, "pbz"), "theirs");
  for (int i = 0; i < 40; ++i) {
    for (auto* row : {&mine, &theirs}) {
      DownloadTaskState state = row->state;
      state.status = DownloadStatus::downloading;
      state.done_bytes = static_cast<std::uint64_t>(i);
      // An update names the snapshot it expects to replace. The row is therefore overwritten with
      // the returned snapshot each time, or the next round would be based on an outdated one.
      auto updated = rig.host->store().update_row(expected_of(*row), state, true);
      ASSERT_TRUE(updated && updated->index() == 0);
      *row = std::get<0>(*updated);
    }
  }
  std::vector<std::string> sent;
  async::Runtime runtime(async::Runtime::Options{1, 1});
  auto watched = async::block_on(runtime, watch_download_rows(rig.host, rig.grant(PermissionGroup::download_read),
                                                              std::move(receiver), [&](const std::string& text) {
                                                                // Returning false tells the watch to stop, which
                                                                // lets block_on return after the first message.
                                                                sent.push_back(text);
                                                                return false;  // one resend is enough
                                                              }));
  ASSERT_TRUE(watched);
  ASSERT_EQ(sent.size(), 1u);
  // Both rows changed equally often, yet the one message sent concerns the row of the grant's own
  // binding.
  EXPECT_NE(sent[0].find(mine.operation_id), std::string::npos);
  // The loop ends with i at 39. The message has to carry this latest state and not one of the
  // older changes that were lost.
  EXPECT_NE(sent[0].find(R"("doneBytes":39)"), std::string::npos) << sent[0];
  EXPECT_NE(sent[0].find(R"("totalBytes":null)"), std::string::npos) << "all eight keys are written";

  // A quiet channel sends nothing; a withdrawn grant ends the watch at its
  // next tick.
  std::vector<std::string> quiet;
  auto permit = std::make_shared<PagePermit>();
  DownloadGrant grant = rig.grant(PermissionGroup::download_read);
  grant.caller.admission = AdmissionCheck(permit);
  // The permit is captured by value, so the thread keeps it alive on its own. It differs from the
  // rig's permit, which stays valid.
  std::thread revoke([permit] {
    std::this_thread::sleep_for(300ms);
    permit->revoke_permit();
  });
  const auto begun = std::chrono::steady_clock::now();
  auto ended = async::block_on(runtime, watch_download_rows(rig.host, grant, rig.host->store().subscribe_host(),
                                                            [&](const std::string& text) {
                                                              quiet.push_back(text);
                                                              return true;
                                                            }));
  // Joined before the assertion below, because leaving the test with a joinable thread would
  // terminate the program.
  revoke.join();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(quiet.empty());
  // The revocation comes after 300 ms, so the bound leaves little more than a second for the watch
  // to notice it although no row changes.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 1500ms);
}

// Each row change sent at the instant the watch's grant tick falls due (the
// tick restarts after each row, so the instant is known from when the row
// before it reached the page), many times over: every change is forwarded.
TEST(DownloadWatch, ARowThatComesAsTheGrantTickFallsDueIsForwarded) {
  testing::TempDir dir;
  HostRig rig(dir.path());
  constexpr auto period = 1ms;
  // Set before the watch is started. With a tick of one millisecond, 1500 changes can each be
  // aimed at a tick in a short time.
  rig.host->options.grant_period = period;
  auto started = rig.host->store().start_or_join(rig.writer().caller, "mine", "", download_fingerprint("a"));
  ASSERT_TRUE(started && started->index() == 0);
  auto row = rig.host->store().accept(std::move(std::get<0>(*started)), rig.writer().caller,
                                      ArtifactKey{"gta6", "a", "1", std::string(64, 'a')},
                                      first_download_state(ArtifactKey{"gta6", "a", "1", "x"}));
  ASSERT_TRUE(row);
  DownloadTaskSnapshot snap = *row;

  // Guards the last count and its time, which the watch's callback writes on a runtime thread and
  // the loop below reads.
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::uint64_t> last_done;
  std::chrono::steady_clock::time_point last_at;
  async::Runtime runtime(async::Runtime::Options{2, 2});
  auto stop = std::make_shared<PagePermit>();
  DownloadGrant grant = rig.grant(PermissionGroup::download_read);
  grant.caller.admission = AdmissionCheck(stop);
  // The callback refers to locals of this test, so the watch has to be stopped and joined before
  // they go out of scope.
  auto watch = async::spawn(runtime, watch_download_rows(rig.host, grant, rig.host->store().subscribe_host(),
                                                         [&](const std::string& text) {
                                                           auto value = json::from_text<json::Value>(text);
                                                           const json::Value* done =
                                                               value ? value->as_object().find("doneBytes") : nullptr;
                                                           std::lock_guard lock(mutex);
                                                           if (done) last_done = done->as_unsigned();
                                                           // Taken when the row reaches the page, because that
                                                           // is the moment the next tick is counted from.
                                                           last_at = std::chrono::steady_clock::now();
                                                           changed.notify_all();
                                                           return true;
                                                         }));
  constexpr std::uint64_t changes = 1500;
  std::uint64_t lost = 0;
  auto tick_due = std::chrono::steady_clock::now() + period;
  for (std::uint64_t k = 1; k <= changes; ++k) {
    // k % 9 runs from 0 to 8, so the offset goes from -20 to +20 microseconds in steps of 5: k = 1
    // gives -15 and k = 8 gives +20. The spread makes changes land just before, at and just after
    // the tick.
    const auto offset = std::chrono::microseconds(static_cast<int>(k % 9) * 5 - 20);
    std::this_thread::sleep_until(tick_due + offset);
    DownloadTaskState state = snap.state;
    state.status = DownloadStatus::downloading;
    state.done_bytes = k;
    auto advanced = rig.host->store().advance_row(expected_of(snap), state);
    ASSERT_TRUE(advanced);
    // Index 0 means that the row was advanced and the new snapshot returned. Otherwise snap is
    // still the expected state, and the same change is made through update_row.
    if (advanced->index() == 0) {
      snap = std::get<0>(*advanced);
    } else {
      auto updated = rig.host->store().update_row(expected_of(snap), state, true);
      ASSERT_TRUE(updated && updated->index() == 0);
      snap = std::get<0>(*updated);
    }
    // Forwarded within a few ticks, or lost; the next tick is due one
    // period after the page got it.
    std::unique_lock lock(mutex);
    // Each change is awaited before the next is made, so equality with k is the right test. The
    // predicate also covers a row that arrived before the wait began, whose notification would
    // otherwise be missed.
    if (changed.wait_for(lock, 100 * period, [&] { return last_done == k; })) {
      tick_due = last_at + period;
    } else {
      ++lost;
      // Without an arrival there is no time to count from, so the schedule starts again from now.
      // A lost row is counted and the loop goes on, which lets the final message tell how many
      // were lost.
      tick_due = std::chrono::steady_clock::now() + period;
    }
  }
  EXPECT_EQ(lost, 0u) << "of " << changes << " row changes";
  // Revoking the permit is what ends the watch; joining without it would wait for a watch that
  // goes on.
  stop->revoke_permit();
  EXPECT_TRUE(watch.join_blocking());
}

}  // namespace
}  // namespace ridod::blocks
