// Restoring from ".bak" siblings on real files (with injected failures),
// the download nonce, the one download slot, and the progress relay fed by
// the transfer engine's progress reports.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "core/json/json.hpp"
#include "core/transfer/progress.hpp"
#include "platform/errno_map.hpp"
#include "platform/fault_injection.hpp"
#include "shell/core/events.hpp"
#include "commands/poe_language/localization_download.hpp"
#include "support/temp_dir.hpp"

namespace ridod::shell {
namespace {

using platform::FsOp;

// Builds the expected reason from the code through the platform's own message lookup, because the
// system's wording can differ between machines and must not be spelled out in a test.
std::string injected_os_reason(std::int32_t code) {
  return IoError::from_os(code, platform::system_message_for_code(code)).display();
}

// The backup's name is the stem, a dot, the extension and ".bak". Without an extension the middle
// part is empty, so "README" gives "README" + "." + "" + ".bak", which is "README..bak". A leading
// dot does not start an extension (".hidden"), only the last extension counts ("x.y.z"), and one
// that is not valid UTF-8, such as "\xFF", is treated as empty.
TEST(RestoreFromBak, BackupSiblingNames) {
  const std::pair<std::filesystem::path, std::filesystem::path> cases[] = {
      {"/g/Bundles2/_.index.bin", "/g/Bundles2/_.index.bin.bak"},
      {"/g/data.txt", "/g/data.txt.bak"},
      {"/g/README", "/g/README..bak"},
      {"/g/.hidden", "/g/.hidden..bak"},
      {"/g/a.\xFF", "/g/a..bak"},
      {"rel/x.y.z", "rel/x.y.z.bak"},
  };
  for (const auto& [file, backup] : cases) EXPECT_EQ(backup_sibling_path(file), backup) << file;
}

TEST(RestoreFromBak, RestoresTheFileAndDeletesTheBackup) {
  testing::TempDir dir;
  const auto file = dir / "_.index.bin";
  testing::write_bytes(file, "patched");
  // The length is given because of the zero byte inside: 8 + 1 + 5 = 14 bytes. Built from the
  // literal alone, the string would end after "original", and a restore that cuts at a zero byte
  // would go unnoticed.
  testing::write_bytes(dir / "_.index.bin.bak", std::string("original\0bytes", 14));
  auto restored = restore_from_bak(file);
  // The result has two layers: whether the call succeeded, and inside it a bool that tells whether
  // there was a backup to restore. The next check needs the inner one.
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_TRUE(*restored);
  EXPECT_EQ(testing::read_bytes(file), std::string("original\0bytes", 14));
  EXPECT_FALSE(std::filesystem::exists(dir / "_.index.bin.bak"));
  // Nothing left to restore the second time.
  EXPECT_EQ(restore_from_bak(file).value(), false);
  EXPECT_EQ(testing::read_bytes(file), std::string("original\0bytes", 14));
}

// A missing backup is a successful false and not an error, and the call must not create the file
// either.
TEST(RestoreFromBak, WithoutABackupNothingChanges) {
  testing::TempDir dir;
  const auto file = dir / "game.dat";
  testing::write_bytes(file, "current");
  EXPECT_EQ(restore_from_bak(file).value(), false);
  EXPECT_EQ(testing::read_bytes(file), "current");
  // A file that does not exist either: still nothing to restore.
  EXPECT_EQ(restore_from_bak(dir / "missing.dat").value(), false);
  EXPECT_FALSE(std::filesystem::exists(dir / "missing.dat"));
}

// The double-dot name from BackupSiblingNames, this time followed on disk through the copy and the
// deletion.
TEST(RestoreFromBak, AFileWithoutExtensionUsesTheDoubleDotBackup) {
  testing::TempDir dir;
  const auto file = dir / "Client";
  testing::write_bytes(file, "new");
  testing::write_bytes(dir / "Client..bak", "old");
  EXPECT_EQ(restore_from_bak(file).value(), true);
  EXPECT_EQ(testing::read_bytes(file), "old");
  EXPECT_FALSE(std::filesystem::exists(dir / "Client..bak"));
}

// A restore copies first and deletes the backup last. A failure before or during the copy leaves
// the patched file and the backup as they were, so the restore can be tried again. A failure of
// the deletion comes when the file already holds the original content, and it is still an error,
// with a prefix of its own that names no file.
TEST(RestoreFromBak, FailuresKeepWhatTheyPromise) {
  struct Case {
    const char* what;
    FsOp op;
    bool on_backup;  // else on the file
    std::int32_t code;
    // Followed in the full message by the system's reason for the injected code.
    std::string expected_prefix;
    std::string file_after;
    bool backup_after;
  };
  testing::TempDir dir;
  const auto file = dir / "_.index.bin";
  const Case cases[] = {
      {"backup unreadable", FsOp::open_read, true, 5, "恢复文件失败 " + file.string() + ": ", "patched", true},
      {"read breaks off", FsOp::read, true, 1117, "恢复文件失败 " + file.string() + ": ", "patched", true},
      {"disk full while writing", FsOp::write, false, 112, "恢复文件失败 " + file.string() + ": ", "patched", true},
      {"backup cannot be deleted", FsOp::remove, true, 5, "删除备份失败: ", "original", true},
  };
  for (const Case& c : cases) {
    // Both files are written anew for each row, because the last kind of failure changes the game
    // file. This happens before a fault is armed, so the setup itself cannot run into one.
    testing::write_bytes(file, "patched");
    testing::write_bytes(dir / "_.index.bin.bak", "original");
    platform::ScopedFaults faults;
    std::filesystem::path target = c.on_backup ? dir / "_.index.bin.bak" : file;
    // The new content goes to a temporary sibling, here "_.index.durable-tmp", and not straight
    // into the game file. The write fault must therefore sit on that path, and this is also why a
    // full disk leaves "patched" untouched.
    if (c.op == FsOp::write) target = dir / "_.index.durable-tmp";
    platform::arm_fault(c.op, target, c.code, 8);
    auto restored = restore_from_bak(file);
    ASSERT_FALSE(restored) << c.what;
    EXPECT_EQ(restored.error(), c.expected_prefix + injected_os_reason(c.code)) << c.what;
    EXPECT_EQ(testing::read_bytes(file), c.file_after) << c.what;
    EXPECT_EQ(std::filesystem::exists(dir / "_.index.bin.bak"), c.backup_after) << c.what;
  }
}

// A backup that is not a plain file is never copied over the game file.
TEST(RestoreFromBak, OnlyAPlainBackupIsCopied) {
  // Each row puts something else than a plain file where the backup is expected. None of them may
  // change the game file, and the thing found there must still exist afterwards.
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path& backup, const std::filesystem::path& dir)> make;
    std::optional<bool> answer;  // none: a copy failure
  };
  const Case cases[] = {
      {"link to a file elsewhere",
       [](const auto& backup, const auto& dir) {
         // The file behind the link exists and can be read, so the copy is refused only because
         // the backup is a link. The text "foreign" must never reach the game file.
         testing::write_bytes(dir / "elsewhere.bin", "foreign");
         std::filesystem::create_symlink(dir / "elsewhere.bin", backup);
       },
       std::nullopt},
      {"dangling link", [](const auto& backup, const auto& dir) {
         // A link to nothing counts as no backup at all: the call succeeds with false, where the
         // link to a real file is a failure.
         std::filesystem::create_symlink(dir / "gone.bin", backup);
       },
       false},
      {"folder", [](const auto& backup, const auto&) { std::filesystem::create_directories(backup / "x"); },
       std::nullopt},
  };
  for (const Case& c : cases) {
    // A new folder for each row, so that a link or a directory left at the backup's path cannot
    // stand in the way of the next one.
    testing::TempDir dir;
    const auto file = dir / "_.index.bin";
    testing::write_bytes(file, "patched");
    c.make(dir / "_.index.bin.bak", dir.path());
    auto restored = restore_from_bak(file);
    if (c.answer) {
      ASSERT_TRUE(restored) << c.what << ": " << restored.error();
      EXPECT_EQ(*restored, *c.answer) << c.what;
    } else {
      ASSERT_FALSE(restored) << c.what;
      EXPECT_TRUE(restored.error().starts_with("恢复文件失败 " + file.string() + ": ")) << restored.error();
    }
    EXPECT_EQ(testing::read_bytes(file), "patched") << c.what;
    // The link check is needed for the dangling row, because exists follows the link and answers
    // false when its target is missing.
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "_.index.bin.bak") ||
                std::filesystem::exists(dir / "_.index.bin.bak"))
        << c.what;
  }
}

TEST(LocalizationNonce, SixtyFourLowercaseHexDigits) {
  auto first = localization_nonce();
  auto second = localization_nonce();
  // Both must have succeeded before either is dereferenced below.
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), 64u);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos) << *first;
  EXPECT_NE(*first, *second);
}

TEST(LocalizationNonce, BytesInOrderTwoDigitsEach) {
  // Byte i gets the value i * 8, so the 32 bytes run from 0x00 over 0x08 and 0x10 to 31 * 8 = 248
  // = 0xf8. The small values show that a leading zero is kept, and the rising ones that the order
  // is.
  auto counting = [](std::span<std::uint8_t> buffer) -> Result<void, IoError> {
    for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<std::uint8_t>(i * 8);
    return ok;
  };
  EXPECT_EQ(localization_nonce_from(counting).value(),
            "0008101820283038404850586068707880889098a0a8b0b8c0c8d0d8e0e8f0f8");
  // The source's own reason, "denied", does not appear in the result: the caller gets one fixed
  // text whatever went wrong.
  auto failing = [](std::span<std::uint8_t>) -> Result<void, IoError> {
    return fail(IoError::from_os(5, "denied"));
  };
  auto nonce = localization_nonce_from(failing);
  ASSERT_FALSE(nonce);
  EXPECT_EQ(nonce.error(), "localization nonce failed");
}

// An id has 1 to 80 bytes from letters, digits, "_" and "-". The rows with 80 and 81 characters
// mark the upper limit, and the empty one the lower. The rule function and the start of a download
// must agree on every row.
TEST(LanguageDownloadSlotTest, OperationIdRule) {
  struct Case {
    std::string id;
    bool valid;
  };
  const Case cases[] = {
      {"a", true},
      {std::string(80, 'Z'), true},
      {"Op_1-x", true},
      {"", false},
      {std::string(81, 'a'), false},
      {"a.b", false},
      {"a b", false},
      {"\xE6\xB1\x89", false},
      {"a/b", false},
  };
  // One slot serves all rows. The registration of a valid row ends with its loop pass and frees
  // the slot, otherwise the next valid id would be refused as busy.
  LanguageDownloadSlot slot;
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_localization_operation_id(c.id), c.valid) << c.id;
    auto begun = begin_localization_download(slot, "D:\\PoE", c.id);
    if (c.valid) {
      ASSERT_TRUE(begun) << c.id;
      EXPECT_EQ(begun->job()->operation_id, c.id);
    } else {
      ASSERT_FALSE(begun) << c.id;
      EXPECT_EQ(begun.error(), "invalid localization operationId");
      // A refused id must not leave a job behind in the slot.
      EXPECT_EQ(slot.current(), nullptr);
    }
  }
}

TEST(LanguageDownloadSlotTest, OneDownloadAtATime) {
  LanguageDownloadSlot slot;
  auto first = begin_localization_download(slot, "poe2:D:\\PoE2", "op-1");
  ASSERT_TRUE(first);
  // Kept apart from the registration, so that the job's state can still be read after the slot has
  // let go of it.
  const auto job = first->job();
  EXPECT_EQ(job->install_key, "poe2:D:\\PoE2");
  EXPECT_EQ(job->state.load(), LanguageDownloadState::running);
  EXPECT_FALSE(job->cleaned_up.load());

  // Another install and another operation are refused all the same: the slot is not kept per
  // install key or per game.
  auto second = begin_localization_download(slot, "D:\\PoE", "op-2");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "汉化操作进行中: package download");
  // A refused id does not even look at the busy slot.
  EXPECT_EQ(begin_localization_download(slot, "D:\\PoE", "").error(), "invalid localization operationId");
  EXPECT_EQ(slot.current(), job);
  EXPECT_EQ(job->state.load(), LanguageDownloadState::running);

  // An explicit finish frees the slot at once, although the registration itself is still in scope.
  first->finish();
  EXPECT_EQ(job->state.load(), LanguageDownloadState::finished);
  EXPECT_EQ(slot.current(), nullptr);
  {
    auto third = begin_localization_download(slot, "D:\\PoE", "op-3");
    ASSERT_TRUE(third);
    // A stale finish of the first job leaves the new one alone.
    slot.finish(*job);
    EXPECT_EQ(slot.current(), third->job());
  }
  // The registration ended with its scope, and with it the hold on the slot.
  EXPECT_EQ(slot.current(), nullptr);
}

// Eight threads ask for the same slot. One must win, and the other seven must get the busy text.
TEST(LanguageDownloadSlotTest, RacingStartsGetExactlyOneSlot) {
  LanguageDownloadSlot slot;
  std::atomic<int> won{0};
  std::atomic<int> busy{0};
  // Keeps the winner's registration alive past the end of its thread. If it were destroyed with
  // the lambda, the slot would be free again and a slower thread could win as well, making won
  // greater than 1. The vector has its full size from the start and each thread writes only its
  // own element, so it needs no lock.
  std::vector<std::optional<LanguageDownloadRegistration>> held(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto begun = begin_localization_download(slot, "k" + std::to_string(i), "op" + std::to_string(i));
      if (begun) {
        ++won;
        held[static_cast<std::size_t>(i)].emplace(std::move(*begun));
      } else if (begun.error() == package_download_busy_text) {
        ++busy;
      }
    });
  }
  // The join comes before held is touched or the counters are judged.
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(busy.load(), 7);
}

TEST(LanguageDownloadSlotTest, FinishWakesAWaiter) {
  LanguageDownloadSlot slot;
  auto begun = begin_localization_download(slot, "k", "op");
  ASSERT_TRUE(begun);
  auto job = begun->job();
  // Read before the finisher starts. If the finish falls between the state check and the wait, the
  // generation has already moved past this value and the wait returns. Read any later, that wake
  // could be missed and the test would hang.
  const auto seen = job->wake_generation();
  std::thread finisher([&] { begun->finish(); });
  // No wait is needed when the finisher was faster than this thread.
  if (job->state.load() != LanguageDownloadState::finished) job->wait_for_wake_after(seen);
  finisher.join();
  EXPECT_EQ(job->state.load(), LanguageDownloadState::finished);
}

// The event name is copied into a string, because the listener only receives a view of it.
struct Emitted {
  std::string event;
  json::Value payload;
};

// The relay reads the download's own payload with its underscore keys and writes the page's form,
// adding the install path, region and operation id it was built with. A payload it cannot read is
// dropped without an event or an error, so one bad report does not end the download's progress.
TEST(LocalizationProgressRelay, EachReadablePayloadIsOneEvent) {
  struct Case {
    const char* what;
    std::string payload;
    // Compared as text, so the order of the keys is checked along with their values.
    std::optional<std::string> emitted;  // the payload as written, none when skipped
  };
  // The count 5 of 10 comes out as "bytesDownloaded":5 and "totalBytes":10. Only cached may be
  // absent, in which case it is false, but if present it must be a boolean. Both counts are
  // required as whole numbers that are not negative, and nothing may follow the JSON object.
  const Case cases[] = {
      {"all keys", R"({"bytes_downloaded":5,"total_bytes":10,"cached":false})",
       R"({"bytesDownloaded":5,"cached":false,"installPath":"D:\\PoE","operationId":"op-1","serverRegionId":3,"totalBytes":10})"},
      {"cached absent is false, other keys ignored", R"({"total_bytes":10,"bytes_downloaded":10,"speed":1.5})",
       R"({"bytesDownloaded":10,"cached":false,"installPath":"D:\\PoE","operationId":"op-1","serverRegionId":3,"totalBytes":10})"},
      {"served from the cache", R"({"bytes_downloaded":7,"total_bytes":7,"cached":true})",
       R"({"bytesDownloaded":7,"cached":true,"installPath":"D:\\PoE","operationId":"op-1","serverRegionId":3,"totalBytes":7})"},
      {"total missing", R"({"bytes_downloaded":5})", std::nullopt},
      {"negative count", R"({"bytes_downloaded":-5,"total_bytes":10})", std::nullopt},
      {"fractional count", R"({"bytes_downloaded":5.5,"total_bytes":10})", std::nullopt},
      {"cached not a boolean", R"({"bytes_downloaded":5,"total_bytes":10,"cached":"yes"})", std::nullopt},
      {"not JSON", "progress 5/10", std::nullopt},
      {"empty", "", std::nullopt},
      {"trailing garbage", R"({"bytes_downloaded":5,"total_bytes":10} x)", std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<Emitted> emitted;
    LocalizationDownloadProgressRelay relay("D:\\PoE", 3, "op-1", PoeGame::poe1,
                                            [&](std::string_view event, json::Value payload) {
                                              emitted.push_back({std::string(event), std::move(payload)});
                                            });
    relay(c.payload);
    if (!c.emitted) {
      EXPECT_TRUE(emitted.empty()) << c.what;
      // Ends the row here, since there is no event to compare.
      continue;
    }
    ASSERT_EQ(emitted.size(), 1u) << c.what;
    EXPECT_EQ(emitted[0].event, "poe://localization-download-progress") << c.what;
    EXPECT_EQ(json::to_json_text(emitted[0].payload).value(), *c.emitted) << c.what;
  }
}

TEST(LocalizationProgressRelay, SecondGameUsesItsOwnEventAndEmitFailuresAreDropped) {
  std::vector<std::string> events;
  LocalizationDownloadProgressRelay relay("/games/poe2", 0, "op", PoeGame::poe2,
                                          [&](std::string_view event, json::Value) { events.emplace_back(event); });
  // Called by its name here and through the call operator below. Both take the same written
  // payload.
  relay.relay_localization_download_progress(write_internal_download_progress(1, 2, false));
  EXPECT_EQ(events, std::vector<std::string>{"poe2://localization-download-progress"});

  LocalizationDownloadProgressRelay throwing_free("/games/poe2", 0, "op", PoeGame::poe2, nullptr);
  throwing_free(write_internal_download_progress(1, 2, false));  // no listener: nothing happens
}

// The transfer engine's progress reports, written as the download's own
// event payload, reach the page as progress events in order.
TEST(LocalizationProgressRelay, FedByTheTransferProgressReporter) {
  // Pairs of bytes done and total, in the order in which the page would receive them.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  LocalizationDownloadProgressRelay relay(
      "D:\\PoE", 7, "op-9", PoeGame::poe1, [&](std::string_view, json::Value payload) {
        auto& object = payload.as_object();
        seen.emplace_back(object.find("bytesDownloaded")->as_unsigned(),
                          object.find("totalBytes")->as_unsigned());
      });
  // Joins the two parts: the reporter decides when a report is due, and the lambda writes it in
  // the form the relay reads. The total of 100 is fixed here and arrives with the report.
  transfer::ProgressReporter reporter(100, [&](std::uint64_t done, std::uint64_t total) {
    relay(write_internal_download_progress(done, total, false));
  });
  // The first report goes through at once, which is why exactly one pair, 10 of 100, is expected
  // after both calls.
  reporter.report(10);
  reporter.report(20);  // within 100 ms of the first: not reported
  // Fatal, because the next line reads the first element.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (std::pair<std::uint64_t, std::uint64_t>{10, 100}));
}

// Through the shell's event hub, as the shell emits: every web view that
// listens to the game's progress event gets the delivery, nobody else.
TEST(LocalizationProgressRelay, ReachesEveryListeningView) {
  EventHub hub;
  hub.listen("main", "poe2://localization-download-progress", {}, 11);
  hub.listen("runtime-notice", "poe2://localization-download-progress", {}, 12);
  // The view "main" also listens to the first game's event. That listener must stay silent, so the
  // delivery count below is 2 and not 3.
  hub.listen("main", "poe://localization-download-progress", {}, 13);
  std::vector<EventDelivery> delivered;
  LocalizationDownloadProgressRelay relay("/games/poe2", 2, "op-7", PoeGame::poe2,
                                          [&](std::string_view event, json::Value payload) {
                                            // The hub returns the deliveries for the matching
                                            // listeners, and the test gathers them where the shell
                                            // would send them on.
                                            auto out = hub.deliveries(event, payload);
                                            delivered.insert(delivered.end(), out.begin(), out.end());
                                          });
  relay(write_internal_download_progress(3, 9, false));
  ASSERT_EQ(delivered.size(), 2u);
  // A set, so that the test does not depend on the order in which the hub serves the views.
  std::set<std::string> views;
  for (const auto& d : delivered) {
    views.insert(d.view_label);
    // The payload travels inside the script as JSON text, so the operation id and the byte count
    // are looked for there in their written form.
    EXPECT_NE(d.script.find("\"operationId\":\"op-7\""), std::string::npos) << d.script;
    EXPECT_NE(d.script.find("\"bytesDownloaded\":3"), std::string::npos) << d.script;
  }
  EXPECT_EQ(views, (std::set<std::string>{"main", "runtime-notice"}));
}

}  // namespace
}  // namespace ridod::shell
