// The download commands against the stand-in for the maker's services: a
// download asks the catalogue, fetches the package with progress, stores
// it and the package then applies; a cancel in the middle of the transfer
// leaves nothing and reaches only its own game and operation; a second
// download is refused while one runs; failures keep nothing.
#include <cstring>

#include "commands/poe_language/language_home.hpp"
#include "commands/sessions/sessions.hpp"
#include "core/zip/writer.hpp"
#include "support/maker_services/maker_services.hpp"

namespace ridod::poe_language::test {
namespace {

using testing::maker::MakerServices;
using testing::maker::PackFault;

// Builds the archive in memory and hands it back as a string, the form that publish() and the
// digest helper take here. Members keep the order of the list. A failed add or finish marks the
// test as failed but does not stop it, because EXPECT is used in a function that returns a value.
std::string zip_text(const std::vector<std::pair<std::string, std::string>>& members) {
  auto writer = zip::ZipWriter::in_memory();
  for (const auto& [name, content] : members) {
    zip::ZipEntryOptions options;
    // Method 0 stores the member without compressing it. The package below is mostly one repeated
    // letter, so a compressing method would shrink three megabytes to a few thousand bytes and the
    // transfer would no longer come in several pieces.
    options.method = 0;
    EXPECT_TRUE(writer.add(name, std::as_bytes(std::span(content.data(), content.size())), options));
  }
  // The writer has to be finished before its bytes are taken, since a ZIP ends with the directory
  // by which readers find the members.
  EXPECT_TRUE(writer.finish({}));
  const auto& bytes = writer.bytes();
  // The string gets its full length first, so zero bytes inside the archive are kept and the copy
  // has room to land.
  std::string out(bytes.size(), '\0');
  std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

// Eight seconds is long beside the 20 ms polls and short beside the 30 s limits of the tests that
// use PackFault::slow. Changing it means looking at both: those tests send several commands while
// the transfer is still running and then wait for its end.
MakerServices::Options stand_in_options() {
  MakerServices::Options options;
  options.slow_delay = std::chrono::milliseconds(8000);
  return options;
}

class PackageDownload : public LanguageHome {
protected:
  // The cache folder set here is the one leftovers() searches. If the two paths drift apart, the
  // checks for leftover files pass without looking at anything.
  void configure(LanguageServices& services) override {
    services.sessions = sessions_;
    services.api_origin = "https://" + testing::maker::built_service_hosts().api;
    services.pack_cache_folder = home_ / "cache" / "packs";
  }
  // The base is set up first and the account is added afterwards. Without a session the download
  // command answers "登录状态不可用", as the signed-out row of FailuresKeepNothing shows, so every other
  // test here depends on this step.
  void SetUp() override {
    LanguageHome::SetUp();
    ASSERT_TRUE(sessions_->set_session(sessions::Session{1001, "local-services-account"},
                                       sessions::SessionStamp{"login-1", 1}));
  }

  // A first-game package of `version` whose words are large enough to
  // arrive in several pieces.
  std::string package(const std::string& version) const {
    // Three mebibytes of one letter plus two Chinese characters of three UTF-8 bytes each:
    // 3,145,728 + 6 = 3,145,734 bytes. The manifest states this byte count, not a count of
    // characters.
    const std::string words = std::string(3 << 20, 'w') + "简体";
    // Size and digest are computed from the words themselves, and the source index digest comes
    // from the fixture, so the package fits the test client. The version is spliced in as it
    // stands and must not need JSON escaping.
    const std::string manifest =
        R"({"schemaVersion":1,"game":"poe1","client":"bundles2","language":"zh-CN","packageVersion":")" + version +
        R"(","buildid":"1","sourceIndexSha256":")" + index_digest() +
        R"(","files":[{"path":"Data/Words.dat","size":)" + std::to_string(words.size()) + R"(,"sha256":")" +
        poe_localization::test::hex_sha256(std::string_view(words)) + R"("}]})";
    // The manifest names "Data/Words.dat", while the archive holds it as "payload/Data/Words.dat".
    // Both names have to change together.
    return zip_text({{"manifest.json", manifest}, {"payload/Data/Words.dat", words}});
  }

  // Sends a command and returns at once, so that a test can act while the command runs; call() by
  // contrast hands back the finished answer. The callback shares ownership of the promise, because
  // it may run after this function has returned. A second answer to the same call would throw,
  // since a promise takes one value.
  std::future<Answer> start(std::string name, json::Value payload) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    shell::Resolver resolver([promise](bool ok, json::Value v) { promise->set_value(Answer{ok, std::move(v)}); });
    answer(shell::CommandCall{std::move(name), std::move(payload), shell::CallerInfo{"main", "ridod://localhost"},
                              resolver});
    return future;
  }

  // Keeps the progress events of downloads and leaves out those of other operations. The events
  // are moved out of the list, which works only as long as events() hands out a list of its own:
  // the waiting loops below call this again and again and expect to see earlier events each time.
  std::vector<Event> download_events() {
    std::vector<Event> out;
    for (auto& e : events()) {
      if (e.name == "poe://localization-download-progress") out.push_back(std::move(e));
    }
    return out;
  }

  // Files of the packages folder and of the pack cache that a job leaves
  // behind when it ends without a package.
  std::vector<std::string> leftovers() const {
    // Bare file names are collected so that a failed comparison prints what stayed behind. A
    // finished "<digest>.zip" and "region-5.json" match none of the patterns, so the success test
    // can use the same check, and the failure tests have to look for the pointer separately.
    std::vector<std::string> out;
    for (const auto& folder : {packages(), home_ / "cache" / "packs"}) {
      // directory_iterator throws on a folder that does not exist, and a job refused early may
      // never have created either one.
      if (!stdfs::exists(folder)) continue;
      for (const auto& e : stdfs::directory_iterator(folder)) {
        const auto name = e.path().filename().string();
        if (name.starts_with("download-") || name.starts_with("metadata-") || name.ends_with(".part")) {
          out.push_back(name);
        }
      }
    }
    return out;
  }

  std::shared_ptr<sessions::Sessions> sessions_ = std::make_shared<sessions::Sessions>();
  MakerServices maker_{stand_in_options()};
  http::ScopedNetworkOverrides overrides_{maker_.overrides()};
};

TEST_F(PackageDownload, ADownloadFillsThePackageFolderAndThePackageApplies) {
  const auto bytes = package("1.2.0");
  maker_.language_packs().publish("poe1", 5, "1.2.0", bytes);
  // The download answers with a status of its own, so the new package shows up as available
  // without a second question.
  auto status = call("poe_download_language_package",
                     install_args(R"("serverRegionId":5,"operationId":"op-1")"));
  ASSERT_TRUE(status.ok) << status.text();
  EXPECT_EQ(json::to_text(*status.value.as_object().find("cn")), R"({"available":true,"reason":null})");
  // The stored archive is named after the SHA-256 of the whole archive, not of the words inside
  // it.
  const auto digest = poe_localization::test::hex_sha256(std::string_view(bytes));
  EXPECT_TRUE(stdfs::exists(packages() / (digest + ".zip")));
  EXPECT_TRUE(stdfs::exists(packages() / "region-5.json"));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});

  const auto progress = download_events();
  // This has to be an ASSERT, because back() is called on the list further down and is undefined
  // on an empty vector.
  ASSERT_FALSE(progress.empty());
  for (const auto& e : progress) {
    EXPECT_EQ(e.payload.as_object().find("installPath")->as_string(), install());
    EXPECT_EQ(e.payload.as_object().find("operationId")->as_string(), "op-1");
    // Comparing JSON text also checks the type: a region sent as a string would read "5" with its
    // quotes and fail.
    EXPECT_EQ(json::to_text(*e.payload.as_object().find("serverRegionId")), "5");
  }
  // The last event must report the full length of the archive, so progress may not stop short of
  // the end.
  EXPECT_EQ(json::to_text(*progress.back().payload.as_object().find("bytesDownloaded")),
            std::to_string(bytes.size()));

  // The first game asks three questions and never for regions.
  for (const auto& target : maker_.language_packs().catalogue_requests()) {
    EXPECT_EQ(target.find("servers/regions"), std::string::npos) << target;
  }
  auto plan = call("poe_prepare_language_patch", install_args(R"("language":"zh-CN","serverRegionId":5)"));
  ASSERT_TRUE(plan.ok) << plan.text();
  // The plan id from the prepare step is handed on to the apply step. as_string() gives it without
  // quotes, which is why the payload puts them back around it.
  auto applied = call("poe_apply_language_patch",
                      install_args(R"("planId":")" + plan.value.as_object().find("planId")->as_string() + "\""));
  ASSERT_TRUE(applied.ok) << applied.text();
}

TEST_F(PackageDownload, ACancelInTheMiddleOfTheTransferLeavesNothing) {
  maker_.language_packs().publish("poe1", 5, "1.2.0", package("1.2.0"));
  maker_.language_packs().set_package_fault(PackFault::slow);
  // start() is needed here, since call() would hold the test until the transfer was over and leave
  // nothing to cancel.
  auto download = start("poe_download_language_package", install_args(R"("serverRegionId":5,"operationId":"op-2")"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The first progress event is the sign that bytes are flowing. The loop also ends at the
  // deadline, so the check after it tells a transfer that began from a wait that ran out.
  while (download_events().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(download_events().empty()) << "the transfer never began";

  // While it runs: the same install is busy; cancels of another operation
  // or of the other game do not reach it.
  auto second = call("poe_download_language_package", install_args(R"("serverRegionId":5,"operationId":"op-3")"));
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.text(), "汉化操作进行中: installation");
  auto other_operation = call("poe_cancel_language_download", install_args(R"("operationId":"op-9")"));
  ASSERT_TRUE(other_operation.ok) << other_operation.text();
  // A cancel that finds nothing to stop is a successful command that answers false, not an error.
  EXPECT_EQ(json::to_text(other_operation.value), "false");
  // The operation id is the right one this time and only the game differs, so the false answer
  // shows that the id alone does not select a download.
  auto other_game = call("poe2_cancel_language_download", install_args(R"("operationId":"op-2")"));
  ASSERT_TRUE(other_game.ok) << other_game.text();
  EXPECT_EQ(json::to_text(other_game.value), "false");

  auto cancel = call("poe_cancel_language_download", install_args(R"("operationId":"op-2")"));
  ASSERT_TRUE(cancel.ok) << cancel.text();
  EXPECT_EQ(json::to_text(cancel.value), "true");
  // Waiting with a limit comes before get(), which would otherwise block the test run forever if
  // the cancel never reached the transfer.
  ASSERT_EQ(download.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto answer = download.get();
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.text(), "poe_cn_download_cancelled");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_FALSE(stdfs::exists(packages() / "region-5.json"));

  // Nothing runs any more: a cancel finds nothing.
  auto late = call("poe_cancel_language_download", install_args(R"("operationId":"op-2")"));
  ASSERT_TRUE(late.ok);
  EXPECT_EQ(json::to_text(late.value), "false");
}

TEST_F(PackageDownload, SigningOutDuringTheTransferKeepsNothing) {
  maker_.language_packs().publish("poe1", 5, "1.2.0", package("1.2.0"));
  maker_.language_packs().set_package_fault(PackFault::slow);
  auto download = start("poe_download_language_package", install_args(R"("serverRegionId":5,"operationId":"op-4")"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (download_events().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(download_events().empty()) << "the transfer never began";
  // The session is taken away while the download that began under it is still running. The answer
  // must then speak of the login and not of a cancel, although the transfer stops early in both
  // tests.
  ASSERT_TRUE(sessions_->set_session(std::nullopt, sessions::SessionStamp{}));
  ASSERT_EQ(download.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto answer = download.get();
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.text(), "登录状态不可用");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_FALSE(stdfs::exists(packages() / "region-5.json"));
}

TEST_F(PackageDownload, FailuresKeepNothing) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string payload;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"region 3", [] {}, R"("serverRegionId":3,"operationId":"a")", "新版简中包未到: invalid server region"},
      {"bad operation id", [] {}, R"("serverRegionId":5,"operationId":"a.b")", "invalid localization operationId"},
      {"nothing published", [] {}, R"("serverRegionId":2,"operationId":"a")", "新版简中包未到: no backend CN package"},
      {"catalogue down", [this] { maker_.language_packs().set_catalogue_status(503); },
       R"("serverRegionId":5,"operationId":"a")", "下载失败，HTTP状态码: 503 Service Unavailable"},
      {"redirect not followed", [this] { maker_.language_packs().set_catalogue_status(302); },
       R"("serverRegionId":5,"operationId":"a")", "下载失败，HTTP状态码: 302 Found"},
      {"package gone",
       [this] {
         // With the 302 still in force the request would end at the catalogue and never get as far
         // as the package.
         maker_.language_packs().set_catalogue_status(std::nullopt);
         maker_.language_packs().publish("poe1", 5, "1.2.0", package("1.2.0"));
         maker_.language_packs().set_package_fault(PackFault::missing);
       },
       R"("serverRegionId":5,"operationId":"a")", "下载失败，HTTP状态码: 404 Not Found"},
      {"package unavailable", [this] { maker_.language_packs().set_package_fault(PackFault::unavailable); },
       R"("serverRegionId":5,"operationId":"a")", "下载失败，HTTP状态码: 503 Service Unavailable"},
      {"package address loops", [this] { maker_.language_packs().set_package_fault(PackFault::moved); },
       R"("serverRegionId":5,"operationId":"a")", "下载请求失败: too many redirects"},
      {"catalogue moved", [this] { maker_.language_packs().set_package_fault(PackFault::catalogue_moved); },
       R"("serverRegionId":5,"operationId":"a")", "下载失败，HTTP状态码: 302 Found"},
      {"answer past its limit", [this] { maker_.language_packs().set_package_fault(PackFault::oversized); },
       R"("serverRegionId":5,"operationId":"a")", "下载数据失败: package metadata exceeds limit"},
      {"signed out",
       [this] {
         // Fault and status are both cleared, so the lost session is the one reason left for a
         // refusal. This row stays last because the rows above it need the account.
         maker_.language_packs().set_package_fault(PackFault::none);
         maker_.language_packs().set_catalogue_status(std::nullopt);
         ASSERT_TRUE(sessions_->set_session(std::nullopt, sessions::SessionStamp{}));
       },
       R"("serverRegionId":5,"operationId":"a")", "登录状态不可用"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto answer = call("poe_download_language_package", install_args(c.payload));
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text(), c.text);
    // Checked after each row, so a file left behind is reported under the row that left it.
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
  // A body cut in its middle: the transfer's own words follow the category.
  ASSERT_TRUE(sessions_->set_session(sessions::Session{1001, "local-services-account"}, sessions::SessionStamp{"cut", 1}));
  // The table ended signed out, so the session just above had to be set again; the package
  // published during the table is still there to be cut.
  maker_.language_packs().set_package_fault(PackFault::cut);
  auto cut = call("poe_download_language_package", install_args(R"("serverRegionId":5,"operationId":"a")"));
  EXPECT_FALSE(cut.ok);
  EXPECT_TRUE(cut.text().starts_with("下载数据失败: ")) << cut.text();
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  // The packages folder is shared by the whole test, so this also covers the table: none of its
  // rows may have written the pointer.
  EXPECT_FALSE(stdfs::exists(packages() / "region-5.json"));
  // The region is null here and the answer must name that field, although the install path is no
  // real client either.
  auto missing = call("poe_download_language_package", args(R"({"installPath":"/x","serverRegionId":null,"operationId":"a"})"));
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.text().find("`serverRegionId`"), std::string::npos);
}

TEST_F(PackageDownload, TheSecondGameAsksForASteamRegionFirst) {
  set_steam_manifest("\"AppState\"\n{\n\t\"appid\"\t\t\"2694490\"\n\t\"buildid\"\t\t\"123\"\n"
                     "\t\"StateFlags\"\t\t\"4\"\n}\n");
  auto zero = call("poe2_download_language_package", install_args(R"("serverRegionId":0,"operationId":"a")"));
  EXPECT_FALSE(zero.ok);
  EXPECT_EQ(zero.text(), "新版简中包未到: invalid Steam server region");
  // Region 0 is refused from the payload alone, before anything is asked over the network.
  EXPECT_TRUE(maker_.language_packs().catalogue_requests().empty());
  // Region 8's code is another platform, whatever its key says.
  auto other = call("poe2_download_language_package", install_args(R"("serverRegionId":8,"operationId":"a")"));
  EXPECT_FALSE(other.ok);
  EXPECT_EQ(other.text(), "新版简中包未到: PoE2 requires a Steam region");
  // Comparing the whole list shows two things: the regions were asked for exactly once, counting
  // the earlier refused call, and no question about a package followed.
  EXPECT_EQ(maker_.language_packs().catalogue_requests(), std::vector<std::string>{"/games/poe2/servers/regions"});
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(PackageDownload, TheSecondGamesPackageIsDownloadedStoredAndApplied) {
  // The client made by the fixture is replaced by one that holds the tables this package patches.
  // The digests and the snapshot below are taken after the new client is written.
  stdfs::remove_all(client());
  const std::string game_words = "words of the game";
  const auto table = poe_localization::test::standard_languages_bytes();
  fixture::FixtureBundle base{"Data/Base",
                              {{"Data/Balance/Languages.dat", std::string(table.begin(), table.end())},
                               {"Data/Balance/Words.datc64", game_words}},
                              4096};
  fixture::write_client(client(), fixture::ClientDescription{{base}, fixture::ChunkForm::stored, 4096, 4096});
  set_steam_manifest("\"AppState\"\n{\n\t\"appid\"\t\t\"2694490\"\n\t\"buildid\"\t\t\"123\"\n"
                     "\t\"StateFlags\"\t\t\"4\"\n}\n");
  // The cast comes before the shift because 8 << 30 does not fit a 32-bit int; the result is
  // 8,589,934,592.
  set_memory(std::uint64_t{8} << 30);
  const auto before = poe_localization::test::snapshot_tree(client());
  // Six characters of three bytes and 1,048,576 spaces make 1,048,594 bytes.
  const std::string words = "简体中文的词" + std::string(1 << 20, ' ');
  using poe_localization::test::hex_sha256;
  // Each entry carries two digests: `sha256` for the new words and `sourceSha256` for the words in
  // the client that they replace. The build value "123" repeats the buildid of the Steam manifest
  // above. The path is in lower case while the client's is not, and the apply still has to find
  // the file.
  const std::string manifest =
      R"({"schemaVersion":3,"game":"poe2","client":"bundles2","language":"zh-CN","packageVersion":"0.5.5",)"
      R"("clientBuild":{"kind":"steamBuildId","value":"123"},"sourceIndexSha256":")" + index_digest() +
      R"(","schemaRevision":"r1","glossaryVersion":"g1","recipeId":"poe2-0.5.5-zh-cn-slot-v1","sourcesSha256":")" +
      std::string(64, 'b') + R"(","files":[{"path":"data/balance/words.datc64","size":)" +
      std::to_string(words.size()) + R"(,"sha256":")" + hex_sha256(std::string_view(words)) +
      R"(","op":"replace","sourceSha256":")" + hex_sha256(std::string_view(game_words)) + R"("}]})";
  maker_.language_packs().publish("poe2", 7, "0.5.5",
                                  zip_text({{"manifest.json", manifest}, {"payload/data/balance/words.datc64", words}}));

  auto downloaded = call("poe2_download_language_package", install_args(R"("serverRegionId":7,"operationId":"p2")"));
  ASSERT_TRUE(downloaded.ok) << downloaded.text();
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  // The second game keeps its own folder and one pointer called "steam.json", where the first game
  // has a pointer for each region.
  EXPECT_TRUE(stdfs::exists(packages("poe2-localization") / "steam.json"));
  auto plan = call("poe2_prepare_language_patch", install_args(R"("serverRegionId":7)"));
  ASSERT_TRUE(plan.ok) << plan.text();
  // json::to_text() returns the plan id with its quotes, so none are written around it here,
  // unlike in the first game's test.
  auto applied = call("poe2_apply_language_patch",
                      install_args(R"("planId":)" + json::to_text(*member(plan.value, "planId")) +
                                   R"(,"confirmIrreversible":true)"));
  ASSERT_TRUE(applied.ok) << applied.text();
  // Without this check the comparison after the reset would also pass if the apply had changed
  // nothing.
  EXPECT_NE(poe_localization::test::snapshot_tree(client()), before);
  auto reset = call("poe2_reset_localization", install_args(""));
  ASSERT_TRUE(reset.ok) << reset.text();
  EXPECT_EQ(poe_localization::test::snapshot_tree(client()), before);
}

}  // namespace
}  // namespace ridod::poe_language::test
