// The upload of a prepared archive against the stand-in's control plane and
// an S3-protocol store (moto's server) behind its bucket host, over real
// HTTPS: the catalogue's plan (size, quota, replacement within eight
// pages), answers that do not confirm the archive, a stale replacement
// without a server upload, and orphaned staging folders by phase.
#include "blocks/cloud_saves/host/upload_run.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "blocks/cloud_saves/control/save_tags.hpp"
#include "blocks/cloud_saves/control/token_source.hpp"
#include "blocks/cloud_saves/host/upload_queue.hpp"
#include "blocks/cloud_saves/transfer/object_store.hpp"
#include "commands/sessions/sessions.hpp"
#include "core/crypto/sha256.hpp"
#include "core/http/network_settings.hpp"
#include "support/maker_services/maker_services.hpp"
#include "support/maker_services/s3_protocol_server.hpp"
#include "support/temp_dir.hpp"

namespace ridod::blocks::cloud_host {
namespace {

namespace stdfs = std::filesystem;
using cloud_control::ArchiveKind;
using cloud_control::CatalogItem;
using cloud_control::CloudControlClient;
using cloud_control::UploadOrigin;
using cloud_transfer::CloudBackupError;
using testing::Reply;
using testing::maker::CloudSavesStandIn;

constexpr std::uint64_t run_part = 65536;

// Flattens an error into one string so that a test can compare kind and code together. A plain
// code comes back bare, a refusal by the control plane as "refused:" and its code, and other
// control errors also carry the class name, so the same code reached by two routes still reads
// differently. The switch has no default; "?" stands for a kind outside the listed ones.
std::string run_describe(const CloudBackupError& e) {
  switch (e.kind) {
    case CloudBackupError::Kind::code: return e.code;
    case CloudBackupError::Kind::replace_conflict: return "replace_conflict";
    case CloudBackupError::Kind::refused: return "refused:" + e.control.code;
    case CloudBackupError::Kind::control:
      return "control:" + std::string(cloud_control::control_error_class_name(e.control.kind)) + ":" + e.control.code;
  }
  return "?";
}

Reply run_reply(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

class UploadRunTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto started = testing::maker::S3ProtocolServer::start();
    ASSERT_TRUE(started) << started.error();
    store_ = std::move(*started);
    ASSERT_TRUE(cloud().use_object_store(store_->origin(), "ridod-saves"));
    cloud().set_part_size(run_part);
    ASSERT_TRUE(sessions_->set_session(sessions::Session{7, "local-services-account"},
                                       sessions::SessionStamp{"login-7", 1}));
    // The generation is read after set_session, so the token source is bound to the session just
    // stored. Read earlier, it would be the value from before the sign-in.
    auto source = std::make_shared<cloud_control::CredentialTokenSource>(sessions_, 7, sessions_->identity().generation);
    auto made = CloudControlClient::create("gta6", cloud_control::CredentialTokenSource::as_source(source),
                                           [] { return true; });
    ASSERT_TRUE(made);
    control_.emplace(std::move(*made));
    auto http = cloud_transfer::build_save_http_client();
    ASSERT_TRUE(http);
    http_.emplace(std::move(*http));
  }

  CloudSavesStandIn& cloud() { return maker_.cloud_saves(); }

  // A staging folder with an archive of `size` random bytes.
  PreparedArchive stage(const std::string& name, std::size_t size, unsigned seed = 3) {
    // The name may hold slashes, as in "game/aaaa…", so the whole chain of folders is created.
    // Staging twice under one name would overwrite the first archive, which is why the tests
    // choose different names.
    const auto folder = dir_ / name;
    stdfs::create_directories(folder);
    // A fixed seed gives the same bytes on every run, while another seed gives an archive with
    // another digest. Only the low byte of each generated number is kept.
    std::mt19937 gen(seed);
    std::string bytes(size, '\0');
    for (auto& c : bytes) c = static_cast<char>(gen() & 0xff);
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before an upload opens it.
    std::ofstream(folder / "backup.zip", std::ios::binary) << bytes;
    // Size and digest come from the bytes in memory, so they describe what should be on disk
    // without reading it back.
    return PreparedArchive{folder, size, crypto::sha256_hex(bytes)};
  }

  cloud_transfer::CloudBackupResult<PublishedUpload> run(const PreparedArchive& archive, UploadOrigin origin,
                                                         std::function<bool(std::string_view)> stop_at = {}) {
    // Does one complete upload attempt for the archive, always with the normal save tag and an
    // open gate. Calling it again with the same archive finds the journal in the staging folder,
    // which is how the tests imitate a restarted program.
    cloud_transfer::CloudTransferContext context;
    context.gate = [] { return true; };
    // The progress callback doubles as the way to cut an upload short: when stop_at accepts the
    // stage name, the callback fails and the run ends with an error. With the default empty
    // function the first operand is false and no stage stops the run. The function is captured by
    // value, so the callback holds its own copy.
    context.progress = [stop_at](std::string_view stage, std::uint64_t, std::uint64_t)
        -> Result<void, cloud_transfer::TransferError> {
      if (stop_at && stop_at(stage)) return fail(cloud_transfer::TransferError(std::string("STOPPED")));
      return ok;
    };
    UploadRunOrder order{*control_, cloud_transfer::ObjectStoreAccess{*http_, {}}, archive, origin,
                       std::string(cloud_control::normal_save_tag), context, [] { return std::string("now"); }};
    return start_cloud_upload(order);
  }

  std::optional<cloud_transfer::UploadCheckpoint> journal_of(const PreparedArchive& archive) {
    // Both a failed read and a successful read that found no checkpoint end as nullopt; the double
    // dereference unwraps first the result and then the optional inside it.
    auto read = cloud_transfer::read_transfer_checkpoint(archive.staging / "upload.json");
    return read && *read ? std::optional(**read) : std::nullopt;
  }

  std::size_t live_backups() {
    std::size_t n = 0;
    // The comparison adds 1 for a ready snapshot and 0 for one in another state, so withdrawn or
    // unfinished entries do not count towards the quota the tests fill.
    for (const auto& s : cloud().snapshots()) n += s.state == "ready";
    return n;
  }
  // Live automatic backups up to `count` in the catalogue, the oldest first.
  void fill_catalogue(std::size_t count) {
    // The target is a total of live backups, not a number to add: backups published by earlier
    // uploads count, and a catalogue already at or above the target is left as it is.
    while (live_backups() < count) {
      CloudSavesStandIn::Snapshot s;
      // The counter survives between calls, so a later fill goes on with new ids and later dates
      // instead of repeating the first ones.
      ++added_;
      // 32 hexadecimal digits and the terminating zero. The first snapshot gets 31 zeros and a 1,
      // the id the replacement case expects.
      char id[33];
      std::snprintf(id, sizeof id, "%032x", added_);
      s.backup_id = id;
      s.game_key = "gta6";
      s.size_bytes = 10;
      s.sha256 = std::string(64, 'a');
      s.origin = "auto";
      // The after-crash tag makes these candidates for replacement; the newest backup with the
      // normal tag would be kept.
      s.note = std::string(cloud_control::after_crash_save_tag);
      // The day is padded to two digits so that the order of the strings is the order of the
      // dates: 9 becomes "09" and sorts before "10". It serves as a day of January, so it has to
      // stay at 31 or below.
      s.created_at = "2026-01-" + std::string(added_ < 10 ? "0" : "") + std::to_string(added_) + "T00:00:00Z";
      cloud().add_snapshot(s);
    }
  }

  std::size_t list_requests() {
    std::size_t n = 0;
    // The log covers the whole test, so a caller takes the count before and after a run and uses
    // the difference.
    for (const auto& r : maker_.requests()) n += r.method == "GET" && r.target.find("/snapshots") != std::string::npos;
    return n;
  }
  unsigned added_ = 0;

  std::unique_ptr<testing::maker::S3ProtocolServer> store_;
  testing::maker::MakerServices maker_;
  http::ScopedNetworkOverrides overrides_{maker_.overrides()};
  std::shared_ptr<sessions::Sessions> sessions_ = std::make_shared<sessions::Sessions>();
  std::optional<CloudControlClient> control_;
  std::optional<http::Client> http_;
  testing::TempDir dir_;
};

TEST(UploadConfirmation, OnlyAnAnswerNamingTheArchiveSentPublishes) {
  // What was sent: game, note, size and digest. The item below is built to agree with all of it
  // and is confirmed first; without that, the refusals further down would prove nothing.
  const UploadAnswerCheck check{"gta6", "ridod:automatic-save:normal", 100, std::string(64, 'b')};
  CatalogItem item;
  item.backup_id = std::string(32, 'c');
  item.game_key = "gta6";
  item.archive_kind = ArchiveKind::ludusavi_full_zip;
  item.created_at = "2026-12-19T10:00:00Z";
  item.size_bytes = 100;
  item.sha256 = check.sha256;
  item.note = check.note;
  item.state = cloud_control::CloudBackupState::ready;
  const auto now = [] { return std::string("2026-12-19T11:00:00Z"); };
  auto confirmed = confirm_upload_answer(check, item, now);
  ASSERT_TRUE(confirmed);
  EXPECT_EQ(confirmed->backup_id, item.backup_id);
  // A catalogue item brings its own creation time, which wins over the clock; the two are an hour
  // apart here so that a mix-up shows.
  EXPECT_EQ(confirmed->uploaded_at, item.created_at);
  const struct {
    const char* name;
    std::function<void(CatalogItem&)> change;
  } items[] = {
      {"other digest", [](CatalogItem& i) { i.sha256 = std::string(64, 'd'); }},
      {"other size", [](CatalogItem& i) { i.size_bytes = 101; }},
      {"other note", [](CatalogItem& i) { i.note = "ridod:manual-save:v1"; }},
      {"no note", [](CatalogItem& i) { i.note.reset(); }},
      {"other game", [](CatalogItem& i) { i.game_key = "poe"; }},
      {"other kind", [](CatalogItem& i) { i.archive_kind = ArchiveKind::gta6_legacy; }},
      {"not ready", [](CatalogItem& i) { i.state = cloud_control::CloudBackupState::delete_pending; }},
  };
  for (const auto& c : items) {
    // A fresh copy for each case keeps the changes from piling up, so exactly one field differs
    // from the confirmed item.
    auto changed = item;
    c.change(changed);
    EXPECT_FALSE(confirm_upload_answer(check, changed, now)) << c.name;
  }
  // The second form of answer is an upload status, which has no digest or size set here. It is
  // confirmed by its ready state and a well-formed backup id, and the time is taken from the
  // clock.
  cloud_control::UploadStatus status;
  status.upload_id = std::string(32, 'e');
  status.state = cloud_control::CloudUploadPhase::ready;
  status.backup_id = std::string(32, 'f');
  auto by_status = confirm_upload_answer(check, status, now);
  ASSERT_TRUE(by_status);
  EXPECT_EQ(by_status->uploaded_at, now());
  // First no id at all, then one of the right length, 1 + 31 characters, whose capital F alone
  // makes it unacceptable.
  for (const auto& bad : {std::optional<std::string>(), std::optional<std::string>("F" + std::string(31, 'f'))}) {
    status.backup_id = bad;
    EXPECT_FALSE(confirm_upload_answer(check, status, now));
  }
  // The good id is put back so that only the phase can be the reason for the refusal.
  status.backup_id = std::string(32, 'f');
  status.state = cloud_control::CloudUploadPhase::completing;
  EXPECT_FALSE(confirm_upload_answer(check, status, now));
}

TEST(UploadReplacement, TheNewestNormalSaveAndPinnedOnesAreKept) {
  auto make = [](char id, const char* created, std::string_view note, bool pinned = false) {
    CatalogItem i;
    i.backup_id = std::string(32, id);
    i.game_key = "gta6";
    i.archive_kind = ArchiveKind::ludusavi_full_zip;
    i.created_at = created;
    i.origin = UploadOrigin::auto_;
    i.note = std::string(note);
    i.state = cloud_control::CloudBackupState::ready;
    i.pinned = pinned;
    return i;
  };
  const auto normal = cloud_control::normal_save_tag;
  const auto crash = cloud_control::after_crash_save_tag;
  // Oldest first: a pinned crash save, a normal save, a crash save and the newest normal save. The
  // first is passed over for its pin and the last for being the newest normal one, so of '2' and
  // '3' the older is picked.
  std::vector<CatalogItem> items = {make('1', "2026-01-01T00:00:00Z", crash, true),
                                    make('2', "2026-01-02T00:00:00Z", normal),
                                    make('3', "2026-01-03T00:00:00Z", crash), make('4', "2026-01-04T00:00:00Z", normal)};
  EXPECT_EQ(pick_backup_to_replace(items, "gta6")->backup_id, std::string(32, '2'));
  // Turned into a manual save, '2' is no longer a candidate and the choice moves on to '3'.
  items[1].note = "ridod:manual-save:v1";
  items[1].origin = UploadOrigin::manual;
  EXPECT_EQ(pick_backup_to_replace(items, "gta6")->backup_id, std::string(32, '3'));
  EXPECT_FALSE(pick_backup_to_replace({items[3]}, "gta6")) << "the newest normal save alone is kept";
}

TEST_F(UploadRunTest, AnArchiveGoesUpAndIsConfirmed) {
  // Two whole parts and 5 bytes more, so the last part is shorter than the others.
  const auto archive = stage("a", 2 * run_part + 5);
  auto published = run(archive, UploadOrigin::auto_);
  ASSERT_TRUE(published) << run_describe(published.error());
  const auto snapshots = cloud().snapshots();
  ASSERT_EQ(snapshots.size(), 1u);
  // The id handed to the caller has to be the one in the catalogue, not merely some well-formed
  // id.
  EXPECT_EQ(published->backup_id, snapshots[0].backup_id);
  EXPECT_EQ(snapshots[0].note, cloud_control::normal_save_tag);
  EXPECT_EQ(snapshots[0].sha256, archive.sha256);
}

// A new upload is made under the retention notice the catalogue shows,
// and names none when the catalogue shows none.
TEST_F(UploadRunTest, ANewUploadNamesTheCataloguesRetentionNotice) {
  // Collects the bodies of the requests that create an upload. Matching the end of the path leaves
  // out requests that go to something below an upload.
  const auto created_bodies = [this] {
    std::vector<std::string> bodies;
    for (const auto& r : maker_.requests()) {
      if (r.method == "POST" && r.path.ends_with("/uploads")) bodies.push_back(r.body);
    }
    return bodies;
  };
  cloud().set_retention_notice(std::string("retention-2026-11"));
  auto published = run(stage("noticed", run_part + 3, 5), UploadOrigin::auto_);
  ASSERT_TRUE(published) << run_describe(published.error());
  auto bodies = created_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_NE(bodies[0].find(R"("retentionNoticeVersion":"retention-2026-11")"), std::string::npos) << bodies[0];
  cloud().set_retention_notice(std::nullopt);
  // Another name, size and seed make this a new archive with a journal of its own, so a second
  // upload is created rather than the first one resumed.
  published = run(stage("plain", run_part + 4, 6), UploadOrigin::auto_);
  ASSERT_TRUE(published) << run_describe(published.error());
  bodies = created_bodies();
  // The request log still holds the first upload, so the second body is at index 1.
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[1].find("retentionNoticeVersion"), std::string::npos) << bodies[1];
}

// The plan against the catalogue, by its size and fill; the cases grow
// one catalogue (an upload that went through adds its backup).
TEST_F(UploadRunTest, ThePlanFollowsTheCatalogue) {
  // The order of the rows matters, since each one fills the catalogue left by those before it. At
  // two items per page, 16 backups fill exactly eight pages and a seventeenth opens a ninth, which
  // ends the automatic plan with an error instead of a choice made from a partial list. The manual
  // upload stops after one page, as it looks for nothing to replace.
  const struct {
    const char* name;
    std::size_t backups;
    std::size_t page_size;
    UploadOrigin origin;
    std::size_t archive_size;
    std::string outcome;  // a code, or "replaces:" and the id
    std::size_t pages;
  } cases[] = {
      {"empty archive", 0, 50, UploadOrigin::auto_, 0, "BACKUP_TOO_LARGE", 1},
      {"manual, quota full", 16, 2, UploadOrigin::manual, 100, "BACKUP_QUOTA_EXCEEDED", 1},
      {"automatic, eight pages used whole", 16, 2, UploadOrigin::auto_, 100,
       "replaces:00000000000000000000000000000001", 8},
      {"automatic, a ninth page", 17, 2, UploadOrigin::auto_, 100, "BACKUP_STORAGE_UNAVAILABLE", 9},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fill_catalogue(c.backups);
    cloud().set_page_size(c.page_size);
    const auto before = list_requests();
    ++n;
    // The counter gives each case its own folder and seed, so no case meets the journal of
    // another.
    const auto archive = stage("plan" + std::to_string(n), c.archive_size, 10 + static_cast<unsigned>(n));
    auto result = run(archive, c.origin);
    if (c.outcome.starts_with("replaces:")) {
      ASSERT_TRUE(result) << run_describe(result.error());
      auto journal = journal_of(archive);
      ASSERT_TRUE(journal);
      // "replaces:" is nine characters long, so the rest is the id. It is the first backup the
      // fill made and therefore the oldest.
      EXPECT_EQ(journal->replaces, std::optional<std::string>(c.outcome.substr(9)));
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(run_describe(result.error()), c.outcome);
      // A plan that is refused must not leave a journal, or the next run would take it for an
      // upload to resume.
      EXPECT_FALSE(journal_of(archive)) << "nothing was created";
    }
    EXPECT_EQ(list_requests() - before, c.pages);
  }
}

// The answer does not confirm the archive: still registering, the
// journal stays, and the next run finishes the same upload once.
TEST_F(UploadRunTest, AnUnconfirmedCompletionStaysRegisteringUntilTheNextRun) {
  const auto archive = stage("b", 3 * run_part);
  // Stops at the "saving" stage, when the server already knows the upload and the journal holds
  // its id, but no backup has been published.
  auto cut = run(archive, UploadOrigin::auto_, [](std::string_view stage) { return stage == "saving"; });
  ASSERT_FALSE(cut);
  const auto journal = journal_of(archive);
  ASSERT_TRUE(journal && journal->upload_id);
  // The queued answer says ready but names no backup, so it cannot be tied to a catalogue entry
  // and must not count as published.
  cloud().queue_control_reply(
      run_reply(200, R"({"data":{"uploadId":")" + *journal->upload_id + R"(","state":"ready"}})"));
  auto registering = run(archive, UploadOrigin::auto_);
  ASSERT_FALSE(registering);
  EXPECT_EQ(run_describe(registering.error()), "BACKUP_UPLOAD_NOT_READY");
  EXPECT_EQ(journal_of(archive), journal) << "the journal is kept";
  EXPECT_TRUE(cloud().snapshots().empty());
  auto published = run(archive, UploadOrigin::auto_);
  ASSERT_TRUE(published) << run_describe(published.error());
  ASSERT_EQ(cloud().snapshots().size(), 1u);
  EXPECT_EQ(published->backup_id, cloud().snapshots()[0].backup_id);
  // One upload created over three runs shows that the later ones resumed by the journal instead of
  // starting again.
  EXPECT_EQ(cloud().uploads_created(), 1u);
}

// A replacing upload refused as a state conflict before the server had an
// upload: the journal goes and the next run plans again.
TEST_F(UploadRunTest, AStaleReplacementWithoutAServerUploadPlansAgain) {
  const auto archive = stage("c", run_part);
  // A journal as left by a run that had chosen a backup to replace but had not yet got an upload
  // from the server: both keys are there, upload_id is not. That gap is what allows the journal to
  // be dropped, as there is nothing on the server to resume.
  cloud_transfer::UploadCheckpoint stale;
  stale.create_key = "create-key-0000000000000000000001";
  stale.complete_key = "complete-key-00000000000000000001";
  stale.origin = UploadOrigin::auto_;
  stale.note = std::string(cloud_control::normal_save_tag);
  stale.replaces = std::string(32, '9');
  stale.replace_state_version = 4;
  ASSERT_TRUE(cloud_transfer::write_upload_checkpoint(archive.staging / "upload.json", stale));
  cloud().queue_control_reply(run_reply(409, R"({"code":"BACKUP_STATE_CONFLICT"})"));
  auto refused = run(archive, UploadOrigin::auto_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(run_describe(refused.error()), "refused:BACKUP_STATE_CONFLICT");
  // The caller sees only the general code "unavailable", not the conflict.
  EXPECT_EQ(map_cloud_backup_error_code(refused.error()), "unavailable");
  EXPECT_FALSE(journal_of(archive)) << "the stale journal is gone";
  auto published = run(archive, UploadOrigin::auto_);
  ASSERT_TRUE(published) << run_describe(published.error());
  auto journal = journal_of(archive);
  ASSERT_TRUE(journal);
  EXPECT_FALSE(journal->replaces) << "planned again: the catalogue had room";
  // A new create key shows that the plan was made afresh; repeating the old key would tie the
  // request to the abandoned plan.
  EXPECT_NE(journal->create_key, stale.create_key);
}

// Unowned staging folders: without a server upload removed; one the
// server withdraws removed; one it does not know kept.
TEST_F(UploadRunTest, OrphanedFoldersAreWithdrawnAndRemovedByPhase) {
  const auto game_dir = dir_ / "game";
  const auto live = stage("game/" + std::string(32, 'a'), 2 * run_part);
  ASSERT_FALSE(run(live, UploadOrigin::auto_, [](std::string_view stage) { return stage == "saving"; }));
  ASSERT_TRUE(journal_of(live) && journal_of(live)->upload_id);
  const std::string live_upload = *journal_of(live)->upload_id;
  const auto done = stage("game/" + std::string(32, 'b'), run_part, 4);
  ASSERT_TRUE(run(done, UploadOrigin::auto_));
  const auto plain = game_dir / std::string(32, 'c');
  stdfs::create_directories(plain);
  const auto unknown = game_dir / std::string(32, 'd');
  stdfs::create_directories(unknown);
  cloud_transfer::UploadCheckpoint foreign;
  foreign.create_key = "create-key-0000000000000000000002";
  foreign.complete_key = "complete-key-00000000000000000002";
  foreign.upload_id = std::string(32, 'e');
  ASSERT_TRUE(cloud_transfer::write_upload_checkpoint(unknown / "upload.json", foreign));
  // Cut off between the withdrawal and the removal: the folders stay, the
  // server upload is withdrawn all the same, and the next run removes them.
  auto cut = withdraw_orphan_uploads(*control_, game_dir, [] { return false; });
  ASSERT_FALSE(cut);
  EXPECT_TRUE(stdfs::exists(live.staging) && stdfs::exists(plain));
  ASSERT_TRUE(cloud().upload(live_upload));
  EXPECT_EQ(cloud().upload(live_upload)->state, "canceled");
  auto kept = withdraw_orphan_uploads(*control_, game_dir, [] { return true; });
  ASSERT_TRUE(kept);
  // True while a folder had to be kept, here 'd'. Its journal is still needed to withdraw that
  // upload later.
  EXPECT_TRUE(*kept);
  EXPECT_FALSE(stdfs::exists(live.staging)) << "withdrawn";
  EXPECT_FALSE(stdfs::exists(done.staging)) << "already ready";
  EXPECT_FALSE(stdfs::exists(plain)) << "no server upload";
  EXPECT_TRUE(stdfs::exists(unknown)) << "the server did not answer for it";
  auto withdrawn = cloud().upload(live_upload);
  ASSERT_TRUE(withdrawn);
  EXPECT_EQ(withdrawn->state, "canceled") << "no uncancelled server upload is left behind";
}

}  // namespace
}  // namespace ridod::blocks::cloud_host
