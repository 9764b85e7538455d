// The second game's status and reset through the dispatcher on a Steam
// fixture client with a real ledger: the client fields, the preflight's
// refusals as a table (state flags, markers, Epic, the single archive, a
// vanished or changed manifest), the reset's events, and the memory
// figure with its boundary.
#include "commands/poe_language/poe2_home.hpp"
#include "commands/poe_localization/poe2_install.hpp"

namespace ridod::poe_language::test {
namespace {

// Puts a client into one state after another by rewriting its Steam manifest, planting marker
// files or removing its index, then asks for its status or a reset. The preflight is called both
// directly and through the reset command, which must give the same refusal. The memory test stands
// apart from the fixture: it feeds text and a fake figure straight to the functions. The helper
// here builds the manifest text those states are made from.
std::string manifest(std::string_view flags, std::string_view build = "123") {
  return "\"AppState\"\n{\n\t\"appid\"\t\t\"2694490\"\n\t\"buildid\"\t\t\"" + std::string(build) +
         "\"\n\t\"StateFlags\"\t\t\"" + std::string(flags) + "\"\n}\n";
}

class Poe2Commands : public Poe2Home {};

TEST_F(Poe2Commands, ASteamStatusCarriesTheClientFields) {
  auto status = call("poe2_get_localization_status", install_args(R"("serverRegionId":null)"));
  ASSERT_TRUE(status.ok) << status.text();
  EXPECT_EQ(json::to_text(*member(status.value, "region")), R"("steam")");
  EXPECT_EQ(json::to_text(*member(status.value, "clientBuild")), R"("123")");
  EXPECT_EQ(json::to_text(*member(status.value, "canRestore")), "false");
  EXPECT_EQ(json::to_text(*member(status.value, "estimatedPeakMemoryBytes")), "2362232013");
  // A null pointer from member means the key is absent, which differs from a key present with the
  // value null, as clientBuild is for an Epic client below.
  EXPECT_EQ(member(status.value, "partialPatchVersion"), nullptr);
  EXPECT_EQ(json::to_text(*member(status.value, "mechanism")), R"("bundles2")");

  // With a region and no stored package the simplified entry waits for it.
  auto with_region = call("poe2_get_localization_status", install_args(R"("serverRegionId":7)"));
  ASSERT_TRUE(with_region.ok) << with_region.text();
  EXPECT_EQ(json::to_text(*member(with_region.value, "cn")), R"({"available":false,"reason":"packageNotDownloaded"})");
}

// A Steam install without its index: the traditional entry has no
// compatible package, the simplified one names the missing index.
TEST_F(Poe2Commands, ASteamInstallWithoutItsIndexNamesItForTheSimplifiedEntryOnly) {
  // Only the index goes; the Steam manifest still lists the install, so the region stays steam
  // while both languages become unavailable for different reasons.
  stdfs::remove(client() / "Bundles2" / "_.index.bin");
  auto status = call("poe2_get_localization_status", install_args());
  ASSERT_TRUE(status.ok) << status.text();
  EXPECT_EQ(json::to_text(*member(status.value, "region")), R"("steam")");
  EXPECT_EQ(json::to_text(*member(status.value, "tw")), R"({"available":false,"reason":"missingCompatiblePackage"})");
  EXPECT_EQ(json::to_text(*member(status.value, "cn")), R"({"available":false,"reason":"missingIndex"})");
}

TEST_F(Poe2Commands, OtherClientsAnswerWithoutLedgerData) {
  testing::write_bytes(client() / ".egstore" / "x", "");
  auto epic = call("poe2_get_localization_status", install_args());
  ASSERT_TRUE(epic.ok) << epic.text();
  EXPECT_EQ(json::to_text(*member(epic.value, "region")), R"("epic")");
  // The Steam manifest written by SetUp is still there with build 123, but the .egstore folder
  // decides the region and no build is reported.
  EXPECT_TRUE(member(epic.value, "clientBuild")->is_null());
  EXPECT_EQ(member(epic.value, "estimatedPeakMemoryBytes"), nullptr);
  // The Epic folder has to go first, so that the second answer rests on Content.ggpk alone.
  stdfs::remove_all(client() / ".egstore");
  testing::write_bytes(client() / "Content.ggpk", "");
  auto official = call("poe2_get_localization_status", install_args());
  ASSERT_TRUE(official.ok) << official.text();
  EXPECT_EQ(json::to_text(*member(official.value, "region")), R"("official")");
  EXPECT_EQ(json::to_text(*member(official.value, "mechanism")), R"("ggpk")");
}

TEST_F(Poe2Commands, TheResetOfASteamInstallAnswersItsRestoreAndStatus) {
  const auto before = poe_localization::test::snapshot_tree(client());
  auto reset = call("poe2_reset_localization", install_args());
  ASSERT_TRUE(reset.ok) << reset.text();
  EXPECT_EQ(json::to_text(*member(reset.value, "needsRepair")), "0");
  EXPECT_EQ(json::to_text(*member(*member(reset.value, "status"), "region")), R"("steam")");
  // Nothing was installed, so the reset succeeds without changing a byte, and still reports both
  // of its phases below.
  EXPECT_EQ(poe_localization::test::snapshot_tree(client()), before);
  std::vector<std::string> phases;
  for (const auto& e : events()) {
    // Asserted rather than expected, so that the payload of some other event is never read for
    // members it may lack.
    ASSERT_EQ(e.name, "poe2://localization-progress");
    EXPECT_EQ(json::to_text(*member(e.payload, "operation")), R"("reset")");
    EXPECT_EQ(member(e.payload, "installPath")->as_string(), install());
    phases.push_back(member(e.payload, "phase")->as_string());
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"restoring", "complete"}));
}

TEST_F(Poe2Commands, ThePreflightAdmitsOnlyAReadySteamInstall) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string text;  // empty: admitted
  };
  const auto marker = client() / ".ridod-poe2-l10n.lock";
  const auto inner_marker = client() / "Bundles2" / ".ridod-poe2-l10n.lock";
  // Each case clears what the one before it planted, so the order matters: the first marker case
  // also sets the flags back to 4, since the refusal of 5 would otherwise hide the marker's. As
  // sums, 6 is 4 + 2 and passes, 1026 is 1024 + 2 and lacks the 4, and 5 is 4 + 1 and is refused
  // although it has the 4.
  const std::vector<Case> cases = {
      {"flags 4", [this] { set_steam_manifest(manifest("4")); }, ""},
      {"flags 6", [this] { set_steam_manifest(manifest("6")); }, ""},
      {"flags 1026", [this] { set_steam_manifest(manifest("1026")); },
       "汉化操作进行中: 请先结束 Steam 更新或文件校验"},
      {"flags 5", [this] { set_steam_manifest(manifest("5")); }, "汉化操作进行中: 请先结束 Steam 更新或文件校验"},
      {"marker in the folder", [&] { set_steam_manifest(manifest("4")); testing::write_bytes(marker, ""); },
       "旧汉化需要先还原: steamVerifyRequired"},
      {"marker in Bundles2", [&] { stdfs::remove(marker); testing::write_bytes(inner_marker, ""); },
       "旧汉化需要先还原: steamVerifyRequired"},
      {"Epic", [&] { stdfs::remove(inner_marker); testing::write_bytes(client() / ".egstore" / "x", ""); },
       "官方客户端安装需要确认: epicReadOnly"},
      {"single archive, Steam listing it too",
       [&] { stdfs::remove_all(client() / ".egstore"); testing::write_bytes(client() / "Content.ggpk", ""); },
       "官方客户端安装需要确认: ggpkUnsupported"},
      {"no manifest", [&] { stdfs::remove(client() / "Content.ggpk"); set_steam_manifest(std::nullopt); },
       "官方客户端安装需要确认: unrecognizedClient"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto ready = check_poe2_install_ready(*services_, client());
    if (c.text.empty()) {
      ASSERT_TRUE(ready) << ready.error();
      // An admitted install hands back its build from the manifest, not just a yes.
      EXPECT_EQ(*ready, "123");
      auto reset = call("poe2_reset_localization", install_args());
      EXPECT_TRUE(reset.ok) << reset.text();
    } else {
      ASSERT_FALSE(ready);
      EXPECT_EQ(ready.error(), c.text);
      // The command must fail with the very text of the direct check, which shows that the reset
      // passes through the same preflight.
      auto reset = call("poe2_reset_localization", install_args());
      EXPECT_FALSE(reset.ok);
      EXPECT_EQ(reset.text(), c.text);
    }
  }
}

// Memory the work cannot get is told as insufficient memory, with the
// allocation error's own text, not as that text alone.
TEST_F(Poe2Commands, ARefusedAllocationIsInsufficientMemory) {
  // Has to come before the call, so that the allocation fails while the command is at work.
  refuse_allocation();
  auto prepared = call("poe2_prepare_language_patch", install_args(R"("serverRegionId":7,"language":"zh-CN")"));
  EXPECT_FALSE(prepared.ok);
  // The text of what() differs between standard libraries, so it is asked for here instead of
  // being written out.
  EXPECT_EQ(prepared.text(), std::string("可用内存不足: ") + std::bad_alloc().what());
}

TEST(Poe2Memory, AvailableMemoryAndItsBoundary) {
  // The figures are in kB and the results in bytes: 4000000 kB becomes 4096000000.
  const std::string meminfo =
      "MemTotal:       16000000 kB\nMemAvailable:    4000000 kB\nCommitLimit:     3000000 kB\n"
      "Committed_AS:    2500000 kB\n";
  EXPECT_EQ(available_memory_from(meminfo, 0), std::uint64_t{4000000} * 1024);
  // An unknown second argument counts like 0, so MemAvailable is used as it stands.
  EXPECT_EQ(available_memory_from(meminfo, std::nullopt), std::uint64_t{4000000} * 1024);
  // With 2, what is left to commit also counts: 3000000 - 2500000 = 500000 kB, which is less than
  // the 4000000 available and so is the answer.
  EXPECT_EQ(available_memory_from(meminfo, 2), std::uint64_t{500000} * 1024);
  // More is committed than the limit allows; 1 - 9 in unsigned arithmetic would wrap to a huge
  // figure, so the result must stop at 0.
  EXPECT_EQ(available_memory_from("MemAvailable: 10 kB\nCommitLimit: 1 kB\nCommitted_AS: 9 kB\n", 2), 0u);
  EXPECT_EQ(available_memory_from("MemTotal: 1 kB\n", 0), std::nullopt);
  // With 2 the commit lines are required; there is no falling back to MemAvailable when they are
  // missing.
  EXPECT_EQ(available_memory_from("MemAvailable: 10 kB\n", 2), std::nullopt);

  LanguageServices services;
  std::optional<std::uint64_t> figure;
  // Reads figure by reference at each call, so the steps below change the answer by assigning to
  // it; an empty figure stands for a failed reading.
  services.available_memory = [&]() -> Result<std::uint64_t, std::string> {
    if (!figure) return fail(std::string(memory_unreadable_detail));
    return *figure;
  };
  figure = poe_localization::poe2_estimated_peak_memory;
  // Exactly the estimate is enough; one byte less, next, is not.
  EXPECT_TRUE(check_poe2_memory(services));
  figure = poe_localization::poe2_estimated_peak_memory - 1;
  auto low = check_poe2_memory(services);
  ASSERT_FALSE(low);
  EXPECT_EQ(low.error(), "可用内存不足: PoE2 预计需要 2362232013 字节，可用 2362232012 字节");
  figure.reset();
  // A figure that cannot be read refuses the work instead of letting it through.
  auto unreadable = check_poe2_memory(services);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), "可用内存不足: 无法读取系统内存");
}

}  // namespace
}  // namespace ridod::poe_language::test
