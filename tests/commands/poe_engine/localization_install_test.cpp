// `poe_execute_localization` through its body, called as the dispatcher calls it:
// the package served over HTTPS, our engine built beside the program, a
// fixture client and the real install ledger in a temporary home.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>
#include <optional>

#include "commands/ledger/file_checks.hpp"
#include "commands/ledger/ledger_store.hpp"
#include "commands/ledger/restore.hpp"
#include "commands/poe_engine/engine_commands.hpp"
#include "games/poe_tollmere/tollmere_engine.hpp"
#include "core/async/runtime.hpp"
#include "core/http/network_settings.hpp"
#include "core/json/writer.hpp"
#include "core/zip/writer.hpp"
#include "games/poe_bundle/bundle_index.hpp"
#include "shell/core/dispatcher.hpp"
#include "platform/system.hpp"
#include "support/child_process.hpp"
#include "support/poe_client_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support_https/https_server.hpp"

namespace ridod::poe_engine::install_test {
namespace {

namespace stdfs = std::filesystem;
namespace fixture = ridod::testing::poe;
using ridod::testing::ScopedEnv;
using ridod::testing::TempDir;

// These tests run the whole install: a package is zipped in memory, served by a local HTTPS
// server, fetched by the command body and patched into a fixture client by the engine. The
// PackageInstall fixture points the data and config folders into a temporary home, so the ledger
// and the private files can be inspected there. Results are read back through the bundle index,
// and the ledger must then restore the original index byte for byte. The crash test repeats this
// in forked children, for which the fixture's own threads must be ended first.
std::string file_text(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string zip_of(const std::vector<std::pair<std::string, std::string>>& files) {
  auto writer = zip::ZipWriter::in_memory();
  for (const auto& [name, content] : files) EXPECT_TRUE(writer.add(name, zip::as_bytes(content), {}));
  EXPECT_TRUE(writer.finish());
  // Read after finish(), which completes the archive. The reference points into the writer, so the
  // bytes are copied out before it goes.
  const auto& bytes = writer.bytes();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Reads a file as the index resolves it, so a patch counts only once the index leads to the new
// content. Each failing step returns its own short text, which then shows up in the failed
// comparison.
std::string virtual_file(const stdfs::path& install, std::string_view path) {
  auto root = poe_bundle::ClientRoot::open(install, poe_bundle::poe1_read_limits);
  if (!root) return "no client";
  auto index = poe_bundle::load_bundle_index(*root);
  if (!index) return "no index";
  auto file = poe_bundle::read_virtual_file(*index, path);
  // Two separate misses: the read failed, or it succeeded and the index has no such path.
  if (!file || !*file) return "no file";
  return std::string((*file)->begin(), (*file)->end());
}

TEST(EngineFolderListing, RegularFilesDirectlyInsideWithoutBackupsOrTemporaries) {
  TempDir home;
  const stdfs::path folder = home / "LibGGPK3";
  // Only the last extension counts, in any case: "b.BAK" and "d.Tmp" are left out, while
  // "e.bak.bin" and "_.index.bin.original" stay.
  for (const char* name : {"0.bundle.bin", "_.index.bin.original", "a.bak", "b.BAK", "c.tmp", "d.Tmp", "e.bak.bin"}) {
    ridod::testing::write_bytes(folder / name, "x");
  }
  ridod::testing::write_bytes(folder / "sub" / "1.bundle.bin", "x");
  // The link points to a regular file and still must not be listed.
  stdfs::create_symlink(folder / "0.bundle.bin", folder / "link.bin");
  // Comparing whole vectors also fixes the order of the result.
  EXPECT_EQ(list_engine_folder(folder), (std::vector<stdfs::path>{folder / "0.bundle.bin", folder / "_.index.bin.original",
                                                                  folder / "e.bak.bin"}));
  // A folder that is not there gives an empty list, not an error.
  EXPECT_EQ(list_engine_folder(home / "missing"), std::vector<stdfs::path>{});
}

class PackageInstall : public ::testing::Test {
protected:
  PackageInstall() {
    write_fresh_client();
  }

  void write_fresh_client() {
    // Clears whatever an earlier install left in the client. The ledger lies outside this folder
    // and is not touched.
    stdfs::remove_all(install_);
    fixture::ClientDescription description;
    // Two files in one bundle: Other.dat is the one packages replace, Kept.dat shows that its
    // neighbour survives.
    description.bundles.push_back({"Data/Base", {{"Data/Other.dat", "the game's own text"}, {"Data/Kept.dat", "kept"}}});
    fixture::write_client(install_, description);
  }

  EngineServices services() {
    EngineServices services;
    services.engine_root = [this]() -> Result<stdfs::path, std::string> { return home_ / "engine-root"; };
    services.resources = []() -> Result<stdfs::path, std::string> {
      // Drops the file name and the folder around it: an engine at out/poe/engine gives out.
      return stdfs::path(RIDOD_TOLLMERE_ENGINE).parent_path().parent_path();
    };
    services.check_game_not_running = [this](const stdfs::path&) -> Result<void, std::string> {
      // The command may ask from a runtime thread while the test's own thread sets the flag, so
      // both sides take the lock.
      std::lock_guard lock(mutex_);
      if (game_running_) return fail(std::string("游戏正在运行，请先关闭游戏再安装或还原汉化"));
      return ok;
    };
    services.emit = [this](std::string_view event, json::Value payload) {
      // Events can arrive from the runtime's threads; stages() takes the same lock to read them.
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::string(event), std::move(payload));
    };
    services.pack_cache_folder = home_ / "packs";
    return services;
  }

  std::pair<bool, json::Value> call(std::string name, json::Object payload) {
    return call_on(*runtime_, services(), std::move(name), std::move(payload));
  }
  // The package install's body, the only command of these tests.
  static std::pair<bool, json::Value> call_on(async::Runtime& runtime, EngineServices services, std::string name,
                                              json::Object payload) {
    std::promise<std::pair<bool, json::Value>> promise;
    auto answered = promise.get_future();
    shell::CommandCall call;
    call.name = std::move(name);
    call.payload = json::Value(std::move(payload));
    call.resolver = shell::Resolver([&](bool ok, json::Value v) { promise.set_value({ok, std::move(v)}); });
    // The body below is called directly, whatever the name says, so a wrong name would otherwise
    // pass unnoticed.
    EXPECT_EQ(call.name, "poe_execute_localization");
    answer_poe_execute_localization(std::move(call), runtime,
                                    std::make_shared<const EngineServices>(std::move(services)));
    // The body answers through the resolver, possibly after it has returned, so the test waits
    // with a limit instead of hanging.
    if (answered.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return {false, json::Value()};
    }
    return answered.get();
  }

  std::string serve(const std::string& path, std::string content) { return serve_on(*server_, path, std::move(content)); }
  static std::string serve_on(testing::TestHttpsServer& server, const std::string& path, std::string content) {
    // The handler outlives this call, so it shares ownership of the content instead of referring
    // to the argument.
    auto shared = std::make_shared<const std::string>(std::move(content));
    server.handle(path, [shared](const testing::ServedRequest& r) {
      testing::Reply reply{200, {}, r.method == "HEAD" ? std::string() : *shared};
      // A HEAD reply has no body but must announce the full size. The server's own length is
      // switched off and the real one added by hand: for a 500-byte package the header says 500,
      // not 0.
      if (r.method == "HEAD") {
        reply.content_length = false;
        reply.headers.emplace_back("Content-Length", std::to_string(shared->size()));
      }
      return reply;
    });
    return "https://dl.example.test" + path;
  }

  // The "poe://progress" stages this program sent (the download's own
  // "downloading" stages are left out), with the completion's message.
  std::vector<std::string> stages() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [name, payload] : events_) {
      EXPECT_EQ(name, "poe://progress");
      const auto* stage = payload.as_object().find("stage");
      if (stage == nullptr || stage->as_string() == "downloading") continue;
      std::string text = stage->as_string();
      if (text == "complete") text += " " + payload.as_object().find("message")->as_string();
      // Merges neighbouring repeats only: installing, installing, complete becomes two entries,
      // but a stage that returns after another one is listed again.
      if (out.empty() || out.back() != text) out.push_back(text);
    }
    return out;
  }

  json::Object request(const std::string& address) const {
    return json::Object{{"installPath", install_.string()}, {"downloadUrl", address}};
  }

  std::vector<std::string> private_files() const {
    std::vector<std::string> names;
    // With an error code, a folder that does not exist yields no entries instead of throwing, so
    // "never created" and "left empty" both count as nothing left.
    std::error_code ec;
    for (const auto& entry : stdfs::directory_iterator(home_ / "local" / "com.ridod.tidewell" / "tmp", ec)) {
      names.push_back(entry.path().filename().string());
    }
    // The engine's working copies live here, so a copy that outlasts its run is reported too.
    for (const auto& entry : stdfs::directory_iterator(home_ / "engine-root", ec)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  stdfs::path ledger_path() const { return home_ / "roaming" / "com.ridod.tidewell" / "install_ledger.json"; }

  // First, because the paths and environment values below are built from it.
  TempDir home_;
  stdfs::path install_ = home_ / "Path of Exile";
  stdfs::path index_ = install_ / "Bundles2" / "_.index.bin";
  // The environment is set before the server and the runtime below start their threads, because
  // members are initialised in this order.
  ScopedEnv data_{"XDG_DATA_HOME", (home_ / "local").c_str()};
  ScopedEnv config_{"XDG_CONFIG_HOME", (home_ / "roaming").c_str()};
  // A forked child keeps only the thread that forked it: a lock another
  // thread held at that instant stays held in the child for good (the
  // server's accept loop wakes every 20 ms and allocates). Tests that fork
  // end these threads first (`end_fixture_threads`).
  std::optional<testing::TestHttpsServer> server_{std::in_place};
  // Built from the running server, so it can only follow it. The package address uses a made-up
  // host that these overrides lead to the local server.
  std::optional<http::ScopedNetworkOverrides> overrides_{std::in_place, server_->overrides()};
  std::optional<async::Runtime> runtime_{std::in_place, async::Runtime::Options{2, 4}};

  // Leaves the process with its one main thread; the fixture's `call`
  // must not be used afterwards.
  void end_fixture_threads() {
    // The reverse of construction: first the runtime whose work may still use the network, then
    // the overrides, then the server they point to.
    runtime_.reset();
    overrides_.reset();
    server_.reset();
  }

  // Runs an install on a server and a runtime of the caller's
  // own, ended before it returns.
  std::pair<bool, json::Value> install_on_own_threads(const std::string& package) {
    // Local objects end in reverse order, runtime first and server last, so no thread of theirs is
    // left when this returns.
    testing::TestHttpsServer server;
    const std::string address = serve_on(server, "/poe/patch.zip", package);
    http::ScopedNetworkOverrides overrides{server.overrides()};
    async::Runtime runtime{async::Runtime::Options{2, 4}};
    return call_on(runtime, services(), "poe_execute_localization", request(address));
  }
  // Guards the flag and the event list below, which the services share with the test.
  std::mutex mutex_;
  bool game_running_ = false;
  std::vector<std::pair<std::string, json::Value>> events_;
};

TEST_F(PackageInstall, PatchesTheClientAndTheLedgerGivesItsOwnFilesBack) {
  // Kept in memory as the byte-for-byte reference for the restore at the end.
  const std::string original_index = file_text(index_);
  // One name exists in the client and one does not. The unknown one is skipped, so the completion
  // message below counts 1 file, not 2.
  const std::string address = serve("/poe/patch.zip", zip_of({{"Data/Other.dat", "汉化文本"}, {"Data/Absent.dat", "x"}}));

  auto answer = call("poe_execute_localization", request(address));
  ASSERT_TRUE(answer.first) << json::to_text(answer.second);
  EXPECT_EQ(answer.second, json::Value(true));
  EXPECT_EQ(virtual_file(install_, "Data/Other.dat"), "汉化文本");
  EXPECT_EQ(virtual_file(install_, "Data/Kept.dat"), "kept");
  EXPECT_EQ(stages(), (std::vector<std::string>{"preparing", "installing", "complete 汉化安装完成，替换了 1 个文件"}));
  // Neither the downloaded package nor the engine's working copy may remain.
  EXPECT_TRUE(private_files().empty());

  // The ledger knows the index and every file the engine created.
  auto canonical = stdfs::canonical(install_);
  // The ledger is asked with the canonical form of the install path, both for the client and for
  // its index.
  auto restored = ledger::restore_originals_from_ledger(ledger_path(), "poe1", ledger::path_text(canonical),
                                                        canonical / "Bundles2" / "_.index.bin");
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(file_text(index_), original_index);
  EXPECT_EQ(virtual_file(install_, "Data/Other.dat"), "the game's own text");
  std::vector<std::string> left;
  std::error_code ec;
  for (const auto& entry : stdfs::directory_iterator(install_ / "Bundles2" / "LibGGPK3", ec)) {
    // Backups may stay, but each bundle the engine added has to be gone after the restore.
    if (!entry.path().filename().string().ends_with(".bak")) left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{});
}

TEST_F(PackageInstall, RefusalsComeBeforeAnyDownloadOrChange) {
  const std::string original_index = file_text(index_);
  const std::string address = serve("/poe/patch.zip", zip_of({{"Data/Other.dat", "汉化文本"}}));
  {
    std::lock_guard lock(mutex_);
    game_running_ = true;
  }
  EXPECT_EQ(call("poe_execute_localization", request(address)),
            std::make_pair(false, json::Value("游戏正在运行，请先关闭游戏再安装或还原汉化")));
  {
    std::lock_guard lock(mutex_);
    game_running_ = false;
  }
  EXPECT_EQ(call("poe_execute_localization", request("http://dl.example.test/poe/patch.zip")),
            std::make_pair(false, json::Value("下载地址无效")));
  // The package was ready to be served, so a count of zero proves that both refusals came before
  // any download.
  EXPECT_EQ(server_->request_count(), 0u);
  const auto no_address = call("poe_execute_localization", json::Object{{"installPath", install_.string()}});
  EXPECT_FALSE(no_address.first);
  // Only the name of the missing field is checked, not the whole wording.
  EXPECT_NE(json::to_text(no_address.second).find("downloadUrl"), std::string::npos);
  // A package naming no file of the client: the engine's text, the index
  // as it was, and nothing left in the private folders.
  const std::string unrelated = serve("/poe/unrelated.zip", zip_of({{"Data/Absent.dat", "x"}}));
  // Unlike the refusals above, this package is downloaded and reaches the engine, which replaces
  // nothing; a count of 0 becomes this text.
  EXPECT_EQ(call("poe_execute_localization", request(unrelated)),
            std::make_pair(false, json::Value("补丁包中没有匹配的文件")));
  // The comparison is by bytes, so even a rewrite with the same meaning would fail here.
  EXPECT_EQ(file_text(index_), original_index);
  EXPECT_TRUE(private_files().empty());
}

TEST_F(PackageInstall, ASingleArchiveClientIsNotPatchedAndItsLedgerIsLeftAlone) {
  // Without the index the target becomes Content.ggpk, which the patch function refuses.
  stdfs::remove_all(install_ / "Bundles2");
  ridod::testing::write_bytes(install_ / "Content.ggpk", "an archive");
  const std::string address = serve("/poe/patch.zip", zip_of({{"Data/Other.dat", "汉化文本"}}));
  // For a patch, -2 has no text of its own and falls into the general one with the number; apply
  // and restore give the same code a text about the format.
  EXPECT_EQ(call("poe_execute_localization", request(address)),
            std::make_pair(false, json::Value("补丁失败，错误码: -2")));
  EXPECT_EQ(file_text(install_ / "Content.ggpk"), "an archive");
  // The ledger must not merely lack an entry, its file must not exist at all.
  EXPECT_FALSE(stdfs::exists(ledger_path()));
}

TEST_F(PackageInstall, KilledAtEachPointOfTheInstallStepTheLedgerGivesTheClientsOwnFilesBack) {
  const std::string package = zip_of({{"Data/Other.dat", "汉化文本"}});
  // Has to come before the first fork. From here on only install_on_own_threads may run the
  // command.
  end_fixture_threads();
  // The points come from the constants of the install step and of the engine, so the list follows
  // their values.
  const std::vector<std::string> points{std::string(install_crash_points::recorded),
                                        std::string(tollmere::crash_points::original_kept),
                                        std::string(tollmere::crash_points::bundle_written),
                                        std::string(tollmere::crash_points::index_written),
                                        std::string(install_crash_points::engine_returned),
                                        std::string(install_crash_points::saved)};
  for (const auto& point : points) {
    write_fresh_client();
    // The ledger lies outside the client folder, so rebuilding the client alone would leave the
    // previous round's records in place.
    stdfs::remove(ledger_path());
    const std::string original_index = file_text(index_);
    // The child runs the command on a runtime and a server of its own,
    // forked from a parent left with its one thread.
    auto exit = testing::run_in_child([&] { return install_on_own_threads(package).first ? 0 : 1; },
                                      {{"RIDOD_CRASH_AT", point}});
    // The child must end by exiting; death by a signal would be a different failure from the
    // planned stop.
    ASSERT_TRUE(exit.exited) << point;
    // The child itself returns 0 or 1, so this code shows that the named point was really reached
    // and the install did not just run to its end.
    ASSERT_EQ(exit.code, platform::crash_exit_code) << point;

    // The index is the old one or the new one, never a part of either.
    const std::string after = virtual_file(install_, "Data/Other.dat");
    // Both texts are accepted because some points lie before the index is replaced and others
    // after it. A broken index would give "no index" or "no file" here and fail.
    EXPECT_TRUE(after == "the game's own text" || after == "汉化文本") << point << ": " << after;
    EXPECT_EQ(virtual_file(install_, "Data/Kept.dat"), "kept") << point;

    // The ledger road brings the game's own index back.
    auto canonical = stdfs::canonical(install_);
    // Must succeed in either case, whether the index read above was still the old one or already
    // the new one.
    auto restored = ledger::restore_originals_from_ledger(ledger_path(), "poe1", ledger::path_text(canonical),
                                                          canonical / "Bundles2" / "_.index.bin");
    ASSERT_TRUE(restored) << point << ": " << restored.error();
    // The bytes decide: an index that merely reads correctly would not be the game's own file.
    EXPECT_EQ(file_text(index_), original_index) << point;
    EXPECT_EQ(virtual_file(install_, "Data/Other.dat"), "the game's own text") << point;
  }
  // Whatever was killed, a later install goes through.
  write_fresh_client();
  // Runs in the parent itself, which is fine now because no fork follows. The ledger of the last
  // round is not removed this time, so the install also has to accept an existing one.
  auto answer = install_on_own_threads(package);
  ASSERT_TRUE(answer.first) << json::to_text(answer.second);
  EXPECT_EQ(virtual_file(install_, "Data/Other.dat"), "汉化文本");
}

}  // namespace
}  // namespace ridod::poe_engine::install_test
