// The eight voice pack commands' bodies called by their commands' names,
// on the runtime's io thread as the shell's dispatcher runs them: their
// arguments read by the shell's readers, and a pack downloaded from the
// stand-in, installed, reported and restored with the progress events
// they emit. (Their registration is the program's, tested in
// tests/program/localization.)
#include "commands/aion2_voice/voice_commands.hpp"

#include <gtest/gtest.h>

#include <future>
#include <map>

#include <asio/post.hpp>

#include "core/transfer/engine.hpp"
#include "platform/free_space.hpp"
#include "shell/core/dispatcher.hpp"
#include "support/maker_services/voice_pack.hpp"
#include "voice_fixture.hpp"

namespace ridod::aion2_voice::test {
namespace {

using namespace std::chrono_literals;

// The defaults, a refusal with a null value, are what `call` returns when no answer came in time.
struct Answer {
  bool ok = false;
  json::Value value;
};

class VoiceCommandsTest : public VoiceTree {
public:
  // `emit_`, `mutex_` and `emitted_` are declared after the runtime and so are destroyed before
  // it. Shutting it down here, while they still exist, keeps work on its threads from using them
  // too late.
  ~VoiceCommandsTest() override { runtime_.shutdown(); }

  // The body of the command `call` names, started on the runtime's io
  // thread as the dispatcher starts a task command.
  void answer(shell::CommandCall call) {
    using Body = void (*)(shell::CommandCall, async::Runtime&, const VoiceEventEmitter&);
    // All bodies share one signature, so a plain table of function pointers will do. A name
    // missing here fails the test and posts nothing.
    static const std::map<std::string, Body, std::less<>> bodies{
        {"aion2_voice_status", &answer_aion2_voice_status},
        {"aion2_voice_install", &answer_aion2_voice_install},
        {"aion2_voice_restore", &answer_aion2_voice_restore},
        {"aion2_voice_download", &answer_aion2_voice_download},
        {"aion2_voice_download_pause", &answer_aion2_voice_download_pause},
        {"aion2_voice_download_cancel", &answer_aion2_voice_download_cancel},
        {"aion2_voice_pending", &answer_aion2_voice_pending},
        {"aion2_voice_space", &answer_aion2_voice_space},
    };
    const auto body = bodies.find(call.name);
    if (body == bodies.end()) {
      ADD_FAILURE() << "no body for " << call.name;
      return;
    }
    // The call is moved in and out again, which is why the lambda is mutable. The runtime and the
    // emitter are passed by reference and must outlive the body.
    asio::post(runtime_.executor(), [this, run = body->second, call = std::move(call)]() mutable {
      run(std::move(call), runtime_, emit_);
    });
  }

  // Blocks the test's thread until the body answers, so it must not be called from the runtime's
  // own threads. `args` has to be valid JSON text.
  Answer call(std::string name, std::string_view args) {
    // Shared with the resolver, so an answer that comes after the wait was given up still finds a
    // live promise.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    shell::Resolver resolver([promise](bool ok, json::Value v) { promise->set_value(Answer{ok, std::move(v)}); });
    answer(shell::CommandCall{std::move(name), json::from_text<json::Value>(args).value(), {"main", "ridod://localhost"},
                              resolver});
    if (future.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return {};
    }
    return future.get();
  }
  // Gives the path as a JSON string with its quotes and escapes, ready to be joined into the
  // argument text without quotes around it.
  static std::string quoted(const stdfs::path& p) { return json::to_text(json::Value(p.string())); }

  testing::maker::MakerServices services_;
  http::ScopedNetworkOverrides network_{services_.overrides()};
  // Reports 2^40 bytes (1 TiB) free, so the result does not depend on the disk the tests run on.
  platform::ScopedFreeSpace space_{std::uint64_t{1} << 40};
  async::Runtime runtime_{async::Runtime::Options{2, 2}};
  std::mutex mutex_;
  std::vector<std::pair<std::string, json::Value>> emitted_;
  // Called from the runtime's threads, hence the lock; the name is copied because a view need not
  // outlive the call.
  VoiceEventEmitter emit_ = [this](std::string_view event, json::Value v) {
    std::lock_guard lock(mutex_);
    emitted_.emplace_back(std::string(event), std::move(v));
  };
};

TEST_F(VoiceCommandsTest, DownloadInstallStatusAndRestoreThroughTheDispatcher) {
  // Taken before anything is installed, to be compared after the restore.
  const auto before = snapshot();
  // A real pack on the stand-in.
  auto files = payload(5);
  // The manifest has to agree with what follows it in the archive: its count and byte total are
  // taken from the same five files.
  std::vector<PackEntry> entries{{"pack/manifest.json", manifest_text({}, files.size(), sum_of(files))}};
  entries.insert(entries.end(), files.begin(), files.end());
  testing::maker::VoicePackStandIn pack(services_, "2.1", zip_of(entries));

  // Without its address the request is refused while the arguments are read, and the message names
  // the missing field.
  const auto missing = call("aion2_voice_download", R"({"version":"2.1"})");
  EXPECT_FALSE(missing.ok);
  EXPECT_TRUE(missing.value.is_string() && missing.value.as_string().find("url") != std::string::npos)
      << json::to_text(missing.value);

  auto pending = call("aion2_voice_pending", "{}");
  ASSERT_TRUE(pending.ok) << json::to_text(pending.value);
  EXPECT_TRUE(pending.value.is_null());

  // Size and digest come from the archive being served, so the checks on the download have to
  // pass.
  const auto downloaded =
      call("aion2_voice_download", R"({"version":"2.1","url":")" + pack.url() + R"(","size":)" +
                                       std::to_string(pack.content().size()) + R"(,"sha256":")" + pack.sha256() + R"("})");
  ASSERT_TRUE(downloaded.ok) << json::to_text(downloaded.value);
  const std::string zip = downloaded.value.as_string();
  // The name in the cache is made from the version: "2.1" gives aion2-voice-2.1.zip.
  EXPECT_EQ(stdfs::path(zip), cache() / "aion2-voice-2.1.zip");

  const auto space = call("aion2_voice_space", R"({"installPath":)" + quoted(root_) +
                                                   R"(,"downloadRemaining":0,"payloadBytes":10,"pakBytes":20})");
  ASSERT_TRUE(space.ok) << json::to_text(space.value);
  // The expected figure is the 10 payload bytes and 20 pak bytes on top of 67108864 (64 MiB):
  // 67108894. A missing field is compared as null and fails the check without a null pointer being
  // read.
  EXPECT_EQ(json::to_text(space.value.as_object().find("needGame") ? *space.value.as_object().find("needGame") : json::Value()),
            "67108894");
  EXPECT_EQ(*space.value.as_object().find("ok"), json::Value(true));

  // The page hands on the catalogue's base pak as it stands.
  const auto digest = voice_file_sha256_hex(pak());
  ASSERT_TRUE(digest);
  const auto installed = call("aion2_voice_install", R"({"installPath":)" + quoted(root_) + R"(,"zipPath":)" +
                                                         quoted(zip) + R"(,"version":"2.1","expectPak":{"locale":"en-US","chunk":"502010","size":4096,"sha256":")" +
                                                         *digest + R"("}})");
  ASSERT_TRUE(installed.ok) << json::to_text(installed.value);
  EXPECT_EQ(installed.value, json::Value(true));

  const auto status = call("aion2_voice_status", R"({"installPath":)" + quoted(root_) + "}");
  ASSERT_TRUE(status.ok) << json::to_text(status.value);
  // Compared as text, so the keys must come in sorted order without spaces. The bytes and the
  // count of 5 are those of the payload, without the manifest.
  EXPECT_EQ(json::to_text(status.value), R"({"drift":false,"foreign":null,"installed":{"bytes":)" +
                                             std::to_string(sum_of(files)) +
                                             R"(,"files":5,"version":"2.1"},"pakOriginal":{"size":4096}})");

  const auto restored = call("aion2_voice_restore", R"({"installPath":)" + quoted(root_) + "}");
  ASSERT_TRUE(restored.ok) << json::to_text(restored.value);
  // The 5 removed are the payload files the install had added; nothing was kept, stale or in need
  // of repair.
  EXPECT_EQ(json::to_text(restored.value),
            R"({"kept":0,"needsRepair":0,"needsRepairFiles":[],"removed":5,"restored":4,"stale":0})");
  // The counts above are the command's own report; this checks the tree itself.
  EXPECT_EQ(snapshot(), before);

  std::lock_guard lock(mutex_);
  std::vector<std::string> stages;
  for (const auto& [event, value] : emitted_) {
    EXPECT_EQ(event, "aion2voice://progress");
    const auto& stage = value.as_object().find("stage")->as_string();
    // Progress may be reported any number of times within a stage, so neighbours that are equal
    // are joined: downloading, downloading, verifying becomes downloading, verifying. A stage that
    // came back later would be listed again and fail the comparison.
    if (stages.empty() || stages.back() != stage) stages.push_back(stage);
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"downloading", "verifying", "installing", "complete"}));
}

// The pack the stand-in program publishes is one the install accepts: its
// signed manifest's address, size and digest fetch it, and its base pak is
// the stock pak the pack was made for.
TEST_F(VoiceCommandsTest, TheStandInsOwnPackDownloadsFromItsManifestAndInstalls) {
  const auto& sample = testing::maker::sample_voice_pack();
  // The sample pack was made for this pak and not for the fixture's own. It is written before the
  // snapshot, so the restore is measured against it.
  write_bytes(pak(), sample.stock_pak);
  const auto before = snapshot();
  const auto manifest = json::from_text<json::Value>(services_.voice_manifest_text());
  ASSERT_TRUE(manifest);
  const json::Value& offer = manifest->as_object().find("packs")->as_array().at(0);
  const json::Value& download = *offer.as_object().find("download");
  // Address, size and digest are copied as JSON text, which keeps their types and quotes; the
  // version is taken as a bare string and so gets its quotes here.
  const std::string request = R"({"version":")" + offer.as_object().find("version")->as_string() + R"(","url":)" +
                              json::to_text(*download.as_object().find("url")) + R"(,"size":)" +
                              json::to_text(*download.as_object().find("size")) + R"(,"sha256":)" +
                              json::to_text(*download.as_object().find("sha256")) + "}";

  // An expired address is told apart, and nothing of the pack stays.
  ASSERT_TRUE(services_.set_fault(testing::maker::Endpoint::voice_pack, testing::maker::Fault::expired));
  const auto expired = call("aion2_voice_download", request);
  EXPECT_FALSE(expired.ok);
  EXPECT_EQ(expired.value, json::Value(transfer::text_address_expired));
  // A damaged body fails its digest and is not kept as the pack.
  ASSERT_TRUE(services_.set_fault(testing::maker::Endpoint::voice_pack, testing::maker::Fault::corrupt));
  const auto damaged = call("aion2_voice_download", request);
  EXPECT_FALSE(damaged.ok) << json::to_text(damaged.value);
  // Looks for the final name, the one a finished download would have, so that a later install
  // cannot pick up the damaged archive.
  EXPECT_FALSE(stdfs::exists(cache() / ("aion2-voice-" + sample.version + ".zip")));

  // The same request is sent a third time, so the two failures before must not stand in the way of
  // a good download.
  services_.clear_faults();
  const auto downloaded = call("aion2_voice_download", request);
  ASSERT_TRUE(downloaded.ok) << json::to_text(downloaded.value);
  EXPECT_EQ(read_bytes(downloaded.value.as_string()), sample.archive);
  // The manifest's `basePak` is passed on unchanged as `expectPak`, as the page does it.
  const auto installed = call("aion2_voice_install", R"({"installPath":)" + quoted(root_) + R"(,"zipPath":)" +
                                                         json::to_text(downloaded.value) + R"(,"version":")" +
                                                         sample.version + R"(","expectPak":)" +
                                                         json::to_text(*offer.as_object().find("basePak")) + "}");
  ASSERT_TRUE(installed.ok) << json::to_text(installed.value);
  // An install does two things: it replaces the pak with the stub and puts the payload beside it
  // as loose files, both checked byte for byte.
  EXPECT_EQ(read_bytes(root_ / sample.pak_relative), sample.stub);
  for (const auto& [name, bytes] : sample.payload) EXPECT_EQ(read_bytes(root_ / sample.loose_relative / name), bytes);
  const auto restored = call("aion2_voice_restore", R"({"installPath":)" + quoted(root_) + "}");
  ASSERT_TRUE(restored.ok) << json::to_text(restored.value);
  EXPECT_EQ(snapshot(), before);
}

TEST_F(VoiceCommandsTest, PauseAndCancelWithNothingRunningAnswerNull) {
  // A partial file as an interrupted download leaves it, with no transfer running in this process.
  write_bytes(cache() / "aion2-voice-1.0.zip.part", "partial");
  const auto paused = call("aion2_voice_download_pause", "{}");
  ASSERT_TRUE(paused.ok);
  EXPECT_TRUE(paused.value.is_null());
  // Pause leaves the partial file in place, so a later download can still find it.
  EXPECT_TRUE(stdfs::exists(cache() / "aion2-voice-1.0.zip.part"));
  const auto cancelled = call("aion2_voice_download_cancel", "{}");
  ASSERT_TRUE(cancelled.ok);
  EXPECT_TRUE(cancelled.value.is_null());
  // Cancel removes the partial file even though there was no running transfer to stop.
  EXPECT_FALSE(stdfs::exists(cache() / "aion2-voice-1.0.zip.part"));
  // An install takes its archive from the cache folder alone; a path elsewhere is refused with a
  // fixed text, even if a file exists there.
  const auto refused = call("aion2_voice_install", R"({"installPath":)" + quoted(root_) +
                                                       R"(,"zipPath":"/etc/passwd","version":"1"})");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, json::Value(std::string(not_in_cache_text)));
}

}  // namespace
}  // namespace ridod::aion2_voice::test
