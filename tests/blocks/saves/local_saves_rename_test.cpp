// Renaming a GTA6 save slot through the local saves host on real folders
// with the stand-in save tool: the slot listed to the page, previewed with
// its new name, confirmed in the dialog, written as the next generation
// behind a protection snapshot; manifests at and past their limits.
#include <gtest/gtest.h>

#include "blocks/saves/local/local_saves.hpp"
#include "local_saves_fixture.hpp"
#include "blocks/saves/local/slot_rename.hpp"
#include "core/json/json.hpp"
#include "platform/fault_injection.hpp"
#include "platform/held_folder.hpp"
#include "platform/renumbering_drive.hpp"
#include "saves/manifest_text.hpp"
#include "saves/snapshot/snapshot_receipt.hpp"
#include "saves/store/blob_set_writer.hpp"
#include "saves/store/save_names.hpp"
#include "saves/store/save_rename.hpp"
#include "saves/store/slot_scan.hpp"
#include "support/temp_dir.hpp"

namespace ridod::blocks::saves_local {
namespace {

namespace stdfs = std::filesystem;
using testing::read_bytes;
using testing::write_bytes;

// Drives the local save service the way the page does: the constructor opens the service on
// temporary folders, make_slot lays down a slot, and slot_id, preview and restore send JSON calls
// whose results feed one another. The usual order is make_slot, slot_id, preview, restore, because
// a preview needs a listed slot id and a restore needs the plan id from a preview. The callbacks
// capture this, so a host has to stay where it was built while its service is in use.
struct RenameHost {
  testing::TempDir dir;
  stdfs::path local = dir / "local";
  stdfs::path runtime = dir / "runtime";
  std::shared_ptr<PagePermit> permit = std::make_shared<PagePermit>();
  std::shared_ptr<LocalSaveService> service;
  // Requests handed to the confirm callback, in order. An empty list shows that a call was refused
  // before the user was asked.
  std::vector<ConfirmRequest> dialogs;
  bool confirm = true;

  RenameHost() {
    stdfs::create_directories(local);
    service = open_page_save_service(local, "gta6", permit);
    // Ignores the scope and answers with the root for "inst1", the same install id that the calls
    // below carry.
    service->neighbours.resolve_root = [this](const payload::Scope&) -> Result<SaveRoot, TaskError> {
      return gta6_save_root(local, "inst1", runtime);
    };
    service->neighbours.tool_time_limit = std::chrono::seconds(60);
    service->neighbours.confirm = [this](const ConfirmRequest& request) {
      // The request is recorded before the answer is given, so a declined dialog is counted too.
      dialogs.push_back(request);
      return confirm;
    };
    write_bytes(data() / "storage" / "profile.bin", "profile");
  }
  stdfs::path data() const { return runtime / "data" / "7952987A"; }
  // The key encoded here has to be the one make_slot writes as the manifest's first string, since
  // both describe the same slot.
  stdfs::path slot_folder() const { return data() / "saves" / "profile" / "ab" / saves::encode_slot_folder_name("slot one"); }
  // One generation "v1": a manifest of the key, the label and one name
  // per blob, two blobs and `extra` more.
  void make_slot(const std::string& label, std::size_t extra = 0, std::size_t extra_size = 1) {
    write_bytes(slot_folder() / "v1" / "0", "blob zero");
    write_bytes(slot_folder() / "v1" / "1", "blob one");
    // Order matters: the key comes first, the label second, then the blob names in the order of
    // the blob files "0" and "1". A rename replaces the second string alone.
    std::string manifest = saves::entry("slot one") + saves::entry(label) + saves::entry("b0") + saves::entry("b1");
    // One string per blob: every extra string names one more blob.
    for (std::size_t i = 0; i < extra; ++i) {
      // The name and its blob are added together to keep the manifest and the folder in step. With
      // extra = 2 the files "2" and "3" appear beside "0" and "1".
      manifest += saves::entry(std::string(extra_size, 'x'));
      write_bytes(slot_folder() / "v1" / std::to_string(2 + i), "blob " + std::to_string(2 + i));
    }
    write_bytes(slot_folder() / "v1" / "manifest", manifest);
  }
  // Sends one call as the same page each time: the same caller, generation 3 and install. Slot ids
  // and plan ids from one call therefore still hold in the next. The parsed text is dereferenced
  // unchecked, so it must be valid JSON.
  Result<json::Value, TaskError> call(const std::string& text) {
    SavePageCall page{CallerView{"main", std::string(app_origin)}, 3, std::string(64, 'a'), "inst1"};
    return handle_local_save_call(service, page, *json::from_text<json::Value>(text));
  }
  // Lists the slots and returns the id of the single one expected, or an empty string when none is
  // listed. The listing has an effect of its own: a preview with an id that was never listed comes
  // back blocked.
  std::string slot_id() {
    auto listed = call(R"({"name":"save.slots","args":{"installId":"inst1"}})");
    EXPECT_TRUE(listed);
    const auto& slots = listed->as_object().find("slots")->as_array();
    EXPECT_EQ(slots.size(), 1u);
    return slots.empty() ? std::string() : slots[0].as_object().find("slotId")->as_string();
  }
  Result<json::Value, TaskError> preview(const std::string& id, const std::string& name) {
    // Built from JSON values and not by joining strings, so names with a tab, a quote or Chinese
    // text reach the service properly escaped.
    json::Object source{{"kind", json::Value("rename")}, {"slotId", json::Value(id)}, {"displayName", json::Value(name)}};
    json::Object args{{"installId", json::Value("inst1")}, {"source", json::Value(std::move(source))}};
    return call(json::to_text(json::Value(json::Object{{"name", json::Value("save.preview")}, {"args", json::Value(std::move(args))}})));
  }
  Result<json::Value, TaskError> restore(const std::string& plan, const std::string& request = "r1") {
    // The ids are pasted in without escaping, which works for plain ids such as "r1" but not for
    // text holding quotes or backslashes.
    return call(R"({"name":"save.restore","args":{"planId":")" + plan + R"(","requestId":")" + request + R"("}})");
  }
  json::Array tasks() {
    auto state = call(R"({"name":"save.state","args":{"installId":"inst1"}})");
    EXPECT_TRUE(state);
    return state ? state->as_object().find("tasks")->as_array() : json::Array{};
  }
  // Reads the slot folder through the store's own reader and not through the service, so it
  // reports what is on disk. A failed read and an absent slot both give an empty string.
  std::string label_now() {
    auto slot = saves::read_gta6_slot_folder(slot_folder());
    return slot && *slot ? (*slot)->label : std::string();
  }
};

// Follows one rename from end to end: the plan, the dialog, the finished task, the protection
// snapshot, and then the folders on disk.
TEST(LocalSavesRename, AConfirmedRenameWritesTheNextGenerationBehindAProtection) {
  RenameHost host;
  host.make_slot("old name");
  const std::string id = host.slot_id();
  auto plan = host.preview(id, "新的名字");
  ASSERT_TRUE(plan) << payload::task_error_word(plan.error());
  EXPECT_EQ(plan->as_object().find("state")->as_string(), "ready") << json::to_text(*plan);
  EXPECT_EQ(json::to_text(*plan->as_object().find("changes")), R"([{"action":"replace","path":"saves/manifest"}])");
  EXPECT_TRUE(plan->as_object().find("cloud")->is_null());
  // Taken before the restore, so that the later comparison shows v1 was left byte for byte as it
  // was.
  const std::string v1_manifest = read_bytes(host.slot_folder() / "v1" / "manifest");

  auto started = host.restore(plan->as_object().find("planId")->as_string());
  ASSERT_TRUE(started) << payload::task_error_word(started.error());
  // Has to stop the test when it fails, because the lines after it index the first dialog.
  ASSERT_EQ(host.dialogs.size(), 1u);
  EXPECT_EQ(host.dialogs[0].title, "更改 GTA6 存档名称");
  EXPECT_EQ(host.dialogs[0].message, "把这个存档改名为「新的名字」？当前存档会先备份。");
  EXPECT_EQ(host.dialogs[0].confirm_label, "改名");

  // The tasks are read once, without waiting, so the rename must have finished by the time the
  // restore call has returned.
  const auto tasks = host.tasks();
  ASSERT_EQ(tasks.size(), 1u);
  const auto& task = tasks[0].as_object();
  EXPECT_EQ(task.find("status")->as_string(), "succeeded") << json::to_text(tasks[0]);
  const auto& result = task.find("result")->as_object();
  EXPECT_TRUE(result.find("renamed")->as_bool());
  const std::string protection = result.find("protectionSnapshotId")->as_string();
  const SaveRoot root = gta6_save_root(host.local, "inst1", host.runtime);
  // The task's result names the snapshot; reading its record from the snapshots folder shows that
  // the backup really exists under that id.
  EXPECT_TRUE(saves::read_snapshot_record(root.snapshots_folder / protection));
  // The old generation is untouched; the new one holds the same blobs.
  EXPECT_EQ(read_bytes(host.slot_folder() / "v1" / "manifest"), v1_manifest);
  EXPECT_EQ(read_bytes(host.slot_folder() / "v2" / "0"), "blob zero");
  EXPECT_EQ(read_bytes(host.slot_folder() / "v2" / "1"), "blob one");
  // The staging folder must be gone once the generation is committed as v2.
  EXPECT_FALSE(stdfs::exists(host.slot_folder() / "v2.new"));
  EXPECT_EQ(host.label_now(), "新的名字");
  // The plan is spent.
  auto again = host.restore(plan->as_object().find("planId")->as_string(), "r2");
  // The second call carries a fresh request id, "r2", so the refusal cannot come from a repeated
  // request; it comes from the plan id.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), TaskError::unavailable);
}

// Covers the ways a rename ends without a write. Invalid input is answered with an error, while a
// well-formed request that cannot be carried out gives a plan in state "blocked" with a reason.
TEST(LocalSavesRename, DeclinedUnlistedAndSameNameChangeNothing) {
  RenameHost host;
  host.make_slot("old name");
  const std::string id = host.slot_id();
  // Set before the restore, not the preview: previewing opens no dialog, so the plan is still
  // made.
  host.confirm = false;
  auto plan = host.preview(id, "another");
  ASSERT_TRUE(plan);
  auto declined = host.restore(plan->as_object().find("planId")->as_string());
  ASSERT_FALSE(declined);
  EXPECT_EQ(declined.error(), TaskError::cancelled);
  EXPECT_FALSE(stdfs::exists(host.slot_folder() / "v2"));
  // A declined rename leaves no task behind, not even a cancelled one.
  EXPECT_TRUE(host.tasks().empty());
  EXPECT_EQ(host.label_now(), "old name");

  struct Case {
    const char* what;
    std::string slot;
    std::string name;
    // Set when the call itself must fail; empty when the call must succeed with a blocked plan, in
    // which case the reason field is compared.
    std::optional<TaskError> code;  // else blocked with the reason
    const char* reason;
  };
  const Case cases[] = {
      {"the present name", id, "old name", std::nullopt, "unavailable"},
      {"a slot never listed", std::string(32, 'e'), "another", std::nullopt, "unavailable"},
      {"an empty name", id, "", TaskError::invalid_params, ""},
      {"a blank at the end", id, "name ", TaskError::invalid_params, ""},
      {"129 UTF-16 units", id, std::string(129, 'n'), TaskError::invalid_params, ""},
      {"a control character", id, "a\tb", TaskError::invalid_params, ""},
      {"a malformed slot id", "ABC", "another", TaskError::invalid_params, ""},
  };
  for (const auto& c : cases) {
    auto answer = host.preview(c.slot, c.name);
    if (c.code) {
      ASSERT_FALSE(answer) << c.what;
      EXPECT_EQ(answer.error(), *c.code) << c.what;
      continue;
    }
    ASSERT_TRUE(answer) << c.what;
    EXPECT_EQ(answer->as_object().find("state")->as_string(), "blocked") << c.what;
    EXPECT_EQ(answer->as_object().find("reason")->as_string(), c.reason) << c.what;
  }
  // The longest name allowed: 128 units pass where 129 were refused above. The check is that the
  // call succeeds; the plan's state is not looked at.
  EXPECT_TRUE(host.preview(id, std::string(128, 'n')));
  EXPECT_FALSE(stdfs::exists(host.slot_folder() / "v2"));
}

// Tests both limits on each side of the edge: 66 strings and 65,536 bytes can be renamed, while
// one more of either is blocked as "integrity" at the preview.
TEST(LocalSavesRename, ManifestLimitsOfStringsAndBytes) {
  // The manifest holds the key, the label, two blob names and the extra
  // strings; the new name is 4 bytes long.
  struct Case {
    const char* what;
    std::size_t extra;
    std::size_t extra_size;
    bool ready;
  };
  // 66 strings: 4 + 62; 67: 4 + 63. Bytes: the fixed part is
  // (4+8) + (4+4) + (4+2) + (4+2) = 32, so one extra string of
  // 65536 - 32 - 4 = 65500 bytes makes exactly 65,536, one more 65,537.
  const Case cases[] = {
      {"66 strings", 62, 1, true},
      {"67 strings", 63, 1, false},
      {"65,536 bytes", 1, 65500, true},
      {"65,537 bytes", 1, 65501, false},
  };
  for (const auto& c : cases) {
    // A fresh host for each case, so that no slot, plan or v2 folder carries over from the one
    // before.
    RenameHost host;
    // The old label "name" and the new one "abcd" are both 4 bytes long, so the manifest has the
    // same size before and after the rename.
    host.make_slot("name", c.extra, c.extra_size);
    const std::string id = host.slot_id();
    // Even a slot whose manifest is past a limit must be listed; it is the preview that blocks it.
    ASSERT_FALSE(id.empty()) << c.what;
    auto plan = host.preview(id, "abcd");
    ASSERT_TRUE(plan) << c.what;
    const auto& object = plan->as_object();
    if (!c.ready) {
      EXPECT_EQ(object.find("state")->as_string(), "blocked") << c.what;
      EXPECT_EQ(object.find("reason")->as_string(), "integrity") << c.what;
      continue;
    }
    ASSERT_EQ(object.find("state")->as_string(), "ready") << c.what << json::to_text(*plan);
    auto started = host.restore(object.find("planId")->as_string());
    ASSERT_TRUE(started) << c.what;
    EXPECT_EQ(host.tasks()[0].as_object().find("status")->as_string(), "succeeded") << c.what;
    EXPECT_EQ(host.label_now(), "abcd") << c.what;
    // Picks out the byte-limit case, as the string cases use extras of size 1. The written
    // manifest must fill the limit exactly: 32 + 4 + 65500 = 65536.
    if (c.extra_size > 1) {
      EXPECT_EQ(stdfs::file_size(host.slot_folder() / "v2" / "manifest"), 65536u) << c.what;
    }
  }
}

// Calls the rewrite directly, without a host or folders. An entry is a 4-byte length followed by
// its text, and the rewrite swaps the second entry while keeping the rest as it was.
TEST(SlotRename, ManifestRewriteTable) {
  using saves::entry;
  struct Case {
    const char* what;
    std::string manifest;
    // The expected manifest, or empty when the rewrite must refuse. The refused inputs include a
    // manifest with no second string, one ending in 2 of a length's 4 bytes, and a length of 9
    // with 3 bytes behind it.
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"two strings", entry("k") + entry("old"), entry("k") + entry("new")},
      {"blob names kept", entry("k") + entry("old") + entry("b0"), entry("k") + entry("new") + entry("b0")},
      {"one string", entry("k"), std::nullopt},
      {"a truncated length", entry("k") + entry("old") + std::string(2, '\0'), std::nullopt},
      {"a length past the end", entry("k") + saves::le32(9) + "old", std::nullopt},
      {"invalid UTF-8", entry("k") + entry("\xff\xfe"), std::nullopt},
  };
  for (const auto& c : cases) {
    auto out = rewrite_manifest_display(c.manifest, "new");
    EXPECT_EQ(out.has_value(), c.out.has_value()) << c.what;
    if (out && c.out) {
      EXPECT_EQ(*out, *c.out) << c.what;
    }
    if (!out) {
      // Each refusal must carry the integrity kind, whichever way the manifest is malformed.
      EXPECT_EQ(out.error().kind, saves::SaveErrorKind::integrity) << c.what;
    }
  }
}

// A plan holds for the slot as it was previewed. Rewriting the v1 manifest in between makes the
// restore fail, and the name the game wrote stays.
TEST(LocalSavesRename, ASlotChangedBetweenPreviewAndConfirmationIsRefused) {
  RenameHost host;
  host.make_slot("old name");
  const std::string id = host.slot_id();
  auto plan = host.preview(id, "another");
  ASSERT_TRUE(plan);
  // The game saved under another name meanwhile.
  write_bytes(host.slot_folder() / "v1" / "manifest",
              saves::entry("slot one") + saves::entry("game name") + saves::entry("b0") + saves::entry("b1"));
  auto refused = host.restore(plan->as_object().find("planId")->as_string());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), TaskError::unavailable);
  // The change is noticed before the dialog opens, so the user is not asked to confirm a plan that
  // can no longer run.
  EXPECT_TRUE(host.dialogs.empty());
  EXPECT_FALSE(stdfs::exists(host.slot_folder() / "v2"));
  EXPECT_EQ(host.label_now(), "game name");
}

// A rename cut off after its new generation was committed is settled at
// the next start by the staging folder's identity it recorded. On a drive
// that numbers its folders as it meets them (exFAT through exfat-fuse)
// the committed folder comes back under another number: a generation that
// reads as planned is the rename done; one that does not is the rename
// not done, or still to check when the number held.
TEST(SlotRename, ACommittedGenerationIsSettledByWhatItHoldsWhateverItsNumber) {
  struct Case {
    const char* name;
    // Whether the committed folder is to carry the same number as the recorded staging folder.
    bool number_held;
    // Whether v2 still holds the manifest the rename wrote, or one with another label.
    bool content_as_planned;
    RenameResult settled;
  };
  const Case cases[] = {
      {"renumbered, as planned", false, true, RenameResult::done},
      {"renumbered, another manifest", false, false, RenameResult::interrupted},
      {"number held, as planned", true, true, RenameResult::done},
      {"number held, another manifest", true, false, RenameResult::recovery_pending},
  };
  for (const auto& c : cases) {
    RenameHost host;
    host.make_slot("old name");
    // Starts after the slot is made and ends with each case. While it lives, folders below the
    // temporary folder can come back under a new number once their handles are closed.
    const platform::ScopedVolumeRenumberingClosedFiles renumbering(host.dir.path());
    const stdfs::path saves_folder = host.data() / "saves";
    auto plan = plan_slot_rename(saves_folder, host.slot_folder(), "new name");
    ASSERT_TRUE(plan) << c.name;
    std::optional<saves::Rename> recorded;
    RenameJob job{*plan, saves_folder, {}, [] { return saves::SaveResult<void>(); },
                  [&](const saves::Rename& rename) {
                    // Copies the record out of the job. It is what settling works from later, as a
                    // new start would have nothing else left of the running rename.
                    recorded = rename;
                    return true;
                  }};
    auto renamed = rename_gta6_save(job);
    ASSERT_TRUE(renamed && *renamed == RenameResult::done) << c.name;
    // Without a recorded staging id there is nothing to compare with the folder, and the cases
    // below would dereference an empty value.
    ASSERT_TRUE(recorded && recorded->stage_id) << c.name;
    const stdfs::path committed = host.slot_folder() / "v2";
    // Held from here on, the folder keeps the number read now.
    const auto kept = platform::KeptEntry::hold(committed);
    ASSERT_TRUE(kept) << c.name;
    if (c.number_held) {
      auto now = saves::read_directory_id(committed);
      ASSERT_TRUE(now) << c.name;
      // Plays a drive that keeps its numbers by putting the folder's present number into the
      // record. The rename itself ran on the renumbering drive in both kinds of case.
      recorded->stage_id = *now;
    } else {
      auto now = saves::read_directory_id(committed);
      ASSERT_TRUE(now) << c.name;
      // Makes sure the number really changed; otherwise the case would silently test the held
      // number instead.
      ASSERT_NE(*now, *recorded->stage_id) << c.name;
    }
    // Rewrites a file inside the held folder, so the content changes while the folder's number
    // stays as read above.
    if (!c.content_as_planned)
      write_bytes(committed / "manifest",
                  saves::entry("slot one") + saves::entry("game name") + saves::entry("b0") + saves::entry("b1"));
    // Content as planned means done under either number. With other content the number decides: a
    // match leaves recovery_pending, a mismatch gives interrupted.
    EXPECT_EQ(settle_interrupted_rename(*recorded, saves_folder), c.settled) << c.name;
  }
}

// A rename whose new generation cannot be written removes its staging
// folder, also on a drive that renumbers the folder once its handles are
// closed: the staging folder is held from its first look, so it still
// reads as the one the rename made.
TEST(SlotRename, AFailedWriteRemovesItsStagingFolderOnADriveThatRenumbersClosedFolders) {
  RenameHost host;
  host.make_slot("old name");
  const platform::ScopedVolumeRenumberingClosedFiles renumbering(host.dir.path());
  const platform::ScopedFaults faults;
  const stdfs::path saves_folder = host.data() / "saves";
  auto plan = plan_slot_rename(saves_folder, host.slot_folder(), "new name");
  ASSERT_TRUE(plan);
  // Worked out from the plan's next generation by the store's own naming, so the fault lands on
  // the folder the rename will use.
  const stdfs::path staging = saves::staging_generation_folder(host.slot_folder(), plan->next);
  // Armed after the plan is made and before the rename runs, so planning is unaffected and opening
  // a file for writing below the staging folder fails with access denied.
  platform::arm_fault_below(platform::FsOp::open_write, staging, win_error::access_denied);
  RenameJob job{*plan, saves_folder, {}, [] { return saves::SaveResult<void>(); },
                [](const saves::Rename&) { return true; }};
  auto renamed = rename_gta6_save(job);
  ASSERT_FALSE(renamed);
  // Both folders must be absent: the staging folder was cleaned up and nothing was committed. The
  // slot then still reads with its old label.
  EXPECT_FALSE(stdfs::exists(staging));
  EXPECT_FALSE(stdfs::exists(host.slot_folder() / "v2"));
  EXPECT_EQ(host.label_now(), "old name");
}

}  // namespace
}  // namespace ridod::blocks::saves_local
