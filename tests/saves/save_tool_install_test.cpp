// The save tool's provisioning against real folders, real archives (the
// stand-in's own, and variants written with the ZIP writer) and the local
// HTTPS server playing the maker's download service.
#include "saves/tool/save_tool_install.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <thread>

#include <asio/post.hpp>

#include "core/async/spawn.hpp"
#include "core/crypto/sha256.hpp"
#include "core/zip/writer.hpp"
#include "platform/system.hpp"
#include "support/child_process.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support_https/https_server.hpp"

namespace ridod::saves {
namespace {

using namespace std::chrono_literals;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;
namespace stdfs = std::filesystem;
using K = SaveToolErrorKind;

// Both contents are read while the program's globals are set up, before a test runs, so the
// helpers and expectations below compare against one copy held in memory. The two paths are macros
// that must be defined when this is compiled.
const std::string archive_bytes = read_bytes(RIDOD_SAVE_TOOL_STAND_IN_ARCHIVE);
const std::string exe_bytes = read_bytes(RIDOD_SAVE_TOOL_STAND_IN_EXE);

// Sizes and digests are worked out from the loaded bytes, so exchanging the archive or the
// executable needs no edited constants here. The values are given by position: archive size and
// digest first, then those of the executable, then the address.
SaveToolPins stand_in_pins(const std::string& url) {
  return SaveToolPins{archive_bytes.size(), crypto::sha256_hex(archive_bytes), exe_bytes.size(),
                      crypto::sha256_hex(exe_bytes), url};
}

// Builds an archive in memory with the entries in the order given. The one mode applies to each
// entry; the default describes a regular file, and a caller passes another to make the same name a
// link or a folder. A failed step is reported but does not stop the test that called.
std::string zip_of(const std::vector<std::pair<std::string, std::string>>& entries,
                   std::optional<std::uint32_t> mode = 0100755) {
  auto writer = zip::ZipWriter::in_memory();
  for (const auto& [name, bytes] : entries) {
    zip::ZipEntryOptions options;
    // Method 0 stores the bytes uncompressed.
    options.method = 0;
    options.unix_mode = mode;
    EXPECT_TRUE(writer.add(name, zip::as_bytes(bytes), options));
  }
  // The bytes are taken only after finishing, because a ZIP file ends with its central directory
  // and cannot be read without it.
  EXPECT_TRUE(writer.finish());
  const auto& bytes = writer.bytes();
  // The result is a copy, since the writer and its buffer end with this function.
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Each test gets its own folder, server and runtime. The order of the members matters: the network
// overrides are built from the server, so the server must be declared before them, and destruction
// runs the other way round.
class SaveToolInstallTest : public ::testing::Test {
protected:
  SaveToolInstallTest() : network_(server_.overrides()) {
    // The handler reads the served bytes at each request rather than at set-up, so a test can
    // exchange them at any point before it asks for the tool.
    server_.handle(std::string(save_tool_download_path), [this](const testing::ServedRequest& request) {
      return testing::ServedFile{served_, "\"t1\"", std::nullopt}.serve(request);
    });
  }

  // Without a resource archive the download is the only source for a first install. The address
  // carries the port of this test's own server, and the pins describe the genuine archive until a
  // test changes them.
  SaveToolPlace place(std::optional<stdfs::path> resource = std::nullopt) {
    SaveToolPlace p;
    p.pins = stand_in_pins("https://dl.example.test:" + std::to_string(server_.port()) +
                           std::string(save_tool_download_path));
    p.data_folder = home_.path() / "local";
    p.resource_archive = std::move(resource);
    // Milliseconds keep the tests with failing downloads short.
    p.retry_delays = {10ms, 10ms, 10ms};
    return p;
  }
  // Spells out the folder that the code under test derives from the data folder set in place(); a
  // new tool version or another layout has to be changed here too.
  stdfs::path tool_dir() const { return home_.path() / "local" / "save-tool" / "0.31.0"; }
  SaveToolResult<SaveToolHandle> ensure(SaveToolPlace p) { return ensure_save_tool_blocking(runtime_, std::move(p)); }
  std::size_t downloads() const { return server_.request_count(); }

  TempDir home_;
  testing::TestHttpsServer server_;
  http::ScopedNetworkOverrides network_;
  // Exchanging the pointer instead of editing the string leaves the bytes intact for a response
  // that still holds the earlier one.
  std::shared_ptr<const std::string> served_ = std::make_shared<const std::string>(archive_bytes);
  // Declared last and so destroyed first, while the server, the overrides and the folder still
  // exist.
  async::Runtime runtime_;
};

// Has a second, independent ZIP implementation read the archive, so a mistake shared by this
// project's own writer and reader would still show. The script checks the checksums, the single
// entry name and the storage method, then prints the content for comparison.
TEST(SaveToolStandIn, ArchiveReadsBackThroughPythonZipfile) {
  const std::string command = std::string("python3 -c \"import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
                                          "assert z.testzip() is None; i = z.infolist(); "
                                          "assert [e.filename for e in i] == ['ludusavi.exe']; "
                                          "assert i[0].compress_type == zipfile.ZIP_STORED; "
                                          "sys.stdout.write(z.read('ludusavi.exe').decode())\" ") +
                              RIDOD_SAVE_TOOL_STAND_IN_ARCHIVE;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buffer[4096];
  while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, got);
  // A failed assert makes Python exit with a status other than 0, which pclose returns. Closing
  // waits until the output has been read to its end, so the child is not cut off while writing.
  EXPECT_EQ(pclose(pipe), 0);
  EXPECT_EQ(out, exe_bytes);
}

TEST(SaveToolVerify, SizeAndDigestTable) {
  TempDir dir;
  const std::string good = "exactly these bytes";
  const std::string digest = crypto::sha256_hex(good);
  std::string flipped = good;
  // Changes one bit and keeps the length: the "c" at index 3 becomes "b". Only the digest can
  // refuse this row, whereas the longer, shorter and empty rows already differ in size.
  flipped[3] ^= 0x01;
  struct Row {
    std::string content;
    bool accepted;
  };
  const Row rows[] = {{good, true}, {good + "x", false}, {good.substr(1), false}, {flipped, false}, {"", false}};
  for (const auto& row : rows) {
    write_bytes(dir / "f", row.content);
    auto file = platform::File::open(dir / "f", {});
    ASSERT_TRUE(file);
    auto verified = verify_file_sha256_and_size(*file, good.size(), digest);
    EXPECT_EQ(static_cast<bool>(verified), row.accepted) << row.content;
    if (!verified) {
      EXPECT_EQ(verified.error().kind, K::integrity);
      continue;
    }
    // Positioned back at its start.
    std::string again(good.size(), '\0');
    // Reads through the handle that was just verified. Verification has to read the content to
    // hash it, so a full read succeeds here only if the position was put back.
    auto got = file->read_full(std::as_writable_bytes(std::span(again)));
    ASSERT_TRUE(got);
    EXPECT_EQ(again, good);
  }
}

TEST(SaveToolVerify, EveryFlippedBitOfTheExecutableIsRefused) {
  TempDir dir;
  const auto pins = stand_in_pins("https://dl.example.test/x");
  // A step of seven still touches every byte, as eight neighbouring bits hold at least one
  // multiple of seven, and it moves through all eight positions within a byte. Bits 0, 7, 14 and
  // 21 fall on byte 0 bit 0, byte 0 bit 7, byte 1 bit 6 and byte 2 bit 5.
  for (std::size_t bit = 0; bit < exe_bytes.size() * 8; bit += 7) {
    // Starts from the good bytes each time, so that exactly one bit differs.
    std::string bytes = exe_bytes;
    bytes[bit / 8] = static_cast<char>(bytes[bit / 8] ^ (1 << (bit % 8)));
    write_bytes(dir / "ludusavi.exe", bytes);
    auto opened = open_verified_save_tool_exe(dir.path(), pins);
    ASSERT_FALSE(opened) << bit;
    EXPECT_EQ(opened.error().kind, K::integrity);
  }
}

TEST_F(SaveToolInstallTest, DownloadsInstallsAndHandsTheProvedFileOpen) {
  auto handle = ensure(place());
  ASSERT_TRUE(handle) << handle.error().detail;
  EXPECT_EQ(handle->exe_path, tool_dir() / "ludusavi.exe");
  EXPECT_EQ(read_bytes(handle->exe_path), exe_bytes);
  EXPECT_EQ(read_bytes(tool_dir() / save_tool_archive_name), archive_bytes);  // the archive stays
  std::string head(exe_bytes.size(), '\0');
  // Reads from the open file instead of the path: callers rely on the handle holding the proved
  // bytes and standing at their start.
  ASSERT_TRUE(handle->exe_file.read_full(std::as_writable_bytes(std::span(head))));
  EXPECT_EQ(head, exe_bytes);
  EXPECT_EQ(downloads(), 1u);
}

TEST_F(SaveToolInstallTest, InstalledToolNeedsNoNetwork) {
  ASSERT_TRUE(ensure(place()));
  const std::size_t before = downloads();
  auto offline = place();
  // Nothing is expected to answer at this address, so a call that needed the network would fail
  // instead of quietly succeeding.
  offline.pins.download_url = "https://127.0.0.1:1/nowhere.zip";
  auto again = ensure(offline);
  ASSERT_TRUE(again) << again.error().detail;
  EXPECT_EQ(downloads(), before);
}

TEST_F(SaveToolInstallTest, ExecutableOneByteLongerIsReplacedFromTheResourceArchive) {
  write_bytes(home_ / "resources" / std::string(save_tool_archive_name), archive_bytes);
  // The file begins with all the right bytes, so a check that compared only the expected length
  // would accept it.
  write_bytes(tool_dir() / "ludusavi.exe", exe_bytes + "x");
  auto handle = ensure(place(home_ / "resources" / std::string(save_tool_archive_name)));
  ASSERT_TRUE(handle) << handle.error().detail;
  EXPECT_EQ(read_bytes(tool_dir() / "ludusavi.exe"), exe_bytes);
  EXPECT_EQ(downloads(), 0u);
}

// Resource archives that are not the pinned one lead to the download.
TEST_F(SaveToolInstallTest, UnusableResourceArchivesLeadToTheDownload) {
  struct Row {
    const char* what;
    std::string bytes;
  };
  const Row rows[] = {
      {"second entry", zip_of({{"ludusavi.exe", exe_bytes}, {"README.md", "readme"}})},
      {"link entry", zip_of({{"ludusavi.exe", exe_bytes}}, 0120777)},
      {"folder entry", zip_of({{"ludusavi.exe/", ""}}, 040755)},
      {"other name", zip_of({{"Ludusavi.exe", exe_bytes}})},
      {"not a zip", exe_bytes},
  };
  for (const auto& row : rows) {
    // A new folder for each row keeps files left by an earlier row from deciding this one.
    TempDir fresh;
    SaveToolPlace p = place(fresh / "resources" / std::string(save_tool_archive_name));
    p.data_folder = fresh / "local";
    // The pins name this resource archive, so only its contents decide.
    p.pins.archive_size = row.bytes.size();
    p.pins.archive_sha256 = crypto::sha256_hex(row.bytes);
    write_bytes(*p.resource_archive, row.bytes);
    // The download offers the same bytes, and they match the adjusted pins. It therefore passes
    // the digest check and is refused for its contents, which gives integrity; a download with the
    // wrong digest gives unavailable instead, as the corrupt download test shows.
    served_ = std::make_shared<const std::string>(row.bytes);
    // The server is shared by all rows and its count keeps growing, so each row measures its own
    // increase. One more request shows that the resource archive was given up and the download
    // tried once.
    const std::size_t before = downloads();
    auto handle = ensure(p);
    // The download is the same unusable archive: it fails its check.
    ASSERT_FALSE(handle) << row.what;
    EXPECT_EQ(handle.error().kind, K::integrity) << row.what;
    EXPECT_EQ(downloads(), before + 1) << row.what;
    EXPECT_FALSE(stdfs::exists(fresh / "local" / "save-tool" / "0.31.0" / "ludusavi.exe")) << row.what;
  }
}

TEST_F(SaveToolInstallTest, ResourceWithSecondEntryIsIgnoredAndTheDownloadUsed) {
  // Here the pins stay those of the genuine archive and the server offers that archive, so the
  // fallback succeeds where the rows above end in an error.
  const std::string two = zip_of({{"ludusavi.exe", exe_bytes}, {"README.md", "readme"}});
  write_bytes(home_ / "resources" / std::string(save_tool_archive_name), two);
  auto handle = ensure(place(home_ / "resources" / std::string(save_tool_archive_name)));
  ASSERT_TRUE(handle) << handle.error().detail;
  EXPECT_EQ(downloads(), 1u);
  EXPECT_EQ(read_bytes(tool_dir() / "ludusavi.exe"), exe_bytes);
}

TEST_F(SaveToolInstallTest, LinkOnTheInstallFolderChainIsIntegrityAndNothingIsWritten) {
  stdfs::create_directories(home_ / "elsewhere");
  // The link leads to a real, empty folder. Code that followed it would create its folders there,
  // which the emptiness check would reveal; the request count shows the refusal comes before any
  // download.
  stdfs::create_directory_symlink(home_ / "elsewhere", home_ / "local");
  auto handle = ensure(place());
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().kind, K::integrity);
  EXPECT_TRUE(stdfs::is_empty(home_ / "elsewhere"));
  EXPECT_EQ(downloads(), 0u);
}

// A link planted as the executable is never followed: neither run nor
// written through; the install refuses to move over it.
TEST_F(SaveToolInstallTest, LinkAsTheExecutableIsNeitherRunNorWrittenThrough) {
  // The link's target holds exactly the pinned bytes, so the refusal can only come from the link
  // itself and not from the content.
  write_bytes(home_ / "real.exe", exe_bytes);
  stdfs::create_directories(tool_dir());
  stdfs::create_symlink(home_ / "real.exe", tool_dir() / "ludusavi.exe");
  EXPECT_FALSE(open_verified_save_tool_exe(tool_dir(), place().pins));
  auto handle = ensure(place());
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().kind, K::io);
  EXPECT_TRUE(stdfs::is_symlink(tool_dir() / "ludusavi.exe"));
  EXPECT_EQ(read_bytes(home_ / "real.exe"), exe_bytes);
  // A refused move must also clear up after itself: no staging file may remain beside the link.
  for (const auto& entry : stdfs::directory_iterator(tool_dir()))
    EXPECT_NE(entry.path().extension(), ".stage") << entry.path();
}

TEST_F(SaveToolInstallTest, TwoCallersAtOnceDownloadOnce) {
  // Both tasks are started before either is joined, so they can overlap. The single request
  // counted at the end shows that one caller used what the other had fetched.
  auto first = async::spawn(runtime_, ensure_save_tool(runtime_, place()));
  auto second = async::spawn(runtime_, ensure_save_tool(runtime_, place()));
  auto a = std::move(first).join_blocking();
  auto b = std::move(second).join_blocking();
  // Two layers are checked: the outer result tells whether the task was joined, the inner one
  // whether the tool was provided.
  ASSERT_TRUE(a && *a);
  ASSERT_TRUE(b && *b);
  EXPECT_EQ(downloads(), 1u);
}

TEST_F(SaveToolInstallTest, StaleStagingFileDoesNotBlockTheNextExtraction) {
  write_bytes(tool_dir() / "0123456789abcdef0123456789abcdef.stage", "left by a crash");
  ASSERT_TRUE(ensure(place()));
  EXPECT_EQ(read_bytes(tool_dir() / "ludusavi.exe"), exe_bytes);
}

TEST_F(SaveToolInstallTest, CorruptDownloadIsIntegrityWithNoFurtherFallback) {
  std::string corrupt = archive_bytes;
  // Flips one bit in the middle and keeps the size, so the digest has to catch it.
  corrupt[corrupt.size() / 2] ^= 0x20;
  served_ = std::make_shared<const std::string>(corrupt);
  auto handle = ensure(place());
  ASSERT_FALSE(handle);
  // The downloader refuses a file of another digest: the download failed.
  EXPECT_EQ(handle.error().kind, K::unavailable);
  EXPECT_FALSE(stdfs::exists(tool_dir() / "ludusavi.exe"));
}

TEST_F(SaveToolInstallTest, NoDataFolderIsUnavailable) {
  auto p = place();
  p.data_folder.reset();
  auto handle = ensure(p);
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().kind, K::unavailable);
}

// No server at all: the address is a closed port on the loopback.
TEST(SaveToolOffline, WithoutToolFailsUnavailableAndTheStartUpTaskLogs) {
  auto& log = testing::fresh_log();
  TempDir home;
  async::Runtime runtime;
  SaveToolPlace p;
  p.pins = stand_in_pins("https://127.0.0.1:1/ludusavi-v0.31.0-win64.zip");
  p.data_folder = home / "local";
  p.retry_delays = {10ms, 10ms, 10ms};
  auto handle = ensure_save_tool_blocking(runtime, p);
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().kind, K::unavailable);
  EXPECT_EQ(log.tail().find(save_tool_not_ready_line), std::string::npos);  // only the start-up task logs

  // One valid binding is enough to make the tool wanted. Without it the start-up call would return
  // false and start no task.
  write_bytes(home / "local" / "managed-slot-bindings" / "0123456789ab.json", R"("adjacent")");
  // True only says that a task was started. Its failure arrives later and shows up in the log
  // alone, hence the polling below.
  ASSERT_TRUE(maybe_prepare_save_tool_at_start(runtime, p, {}));
  // The loop stops as soon as the line appears; the deadline only limits how long a failing test
  // takes. The search is repeated afterwards to tell a found line from a timeout.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (log.tail().find(save_tool_not_ready_line) == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_NE(log.tail().find(save_tool_not_ready_line), std::string::npos);
}

// A Quit while the download waits for its next try (the first was refused
// at once; the schedule's waits are 2 s, 5 s and 10 s): the runtime's
// shut-down ends the wait of the pool's thread that runs the fetch, so the
// pool's join comes back at once and the fetch answers unavailable.
TEST(SaveToolShutdown, AShutDownEndsAFetchThatWaitsForItsRetry) {
  TempDir home;
  auto runtime = std::make_shared<async::Runtime>();
  // The retry delays are deliberately left at their defaults, because the test needs a wait long
  // enough to be interrupted.
  SaveToolPlace p;
  p.pins = stand_in_pins("https://127.0.0.1:1/ludusavi-v0.31.0-win64.zip");
  p.data_folder = home / "local";
  // Both are held by the threads below, which a shut-down that still waits
  // for the fetch leaves running past the test.
  auto fetched = std::make_shared<std::promise<SaveToolResult<SaveToolHandle>>>();
  auto answer = fetched->get_future();
  asio::post(runtime->blocking_executor(),
             [runtime, p, fetched] { fetched->set_value(ensure_save_tool_blocking(*runtime, p)); });
  // Half a second leaves time for the refused first try and ends well inside the 2 s wait, so the
  // fetch should now be waiting.
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(answer.wait_for(0s), std::future_status::timeout) << "the fetch ended before its retry";

  auto ended = std::make_shared<std::promise<void>>();
  auto shut_down = ended->get_future();
  const auto asked = std::chrono::steady_clock::now();
  // The shut-down runs on a thread of its own so that the test can give up after 5 s instead of
  // hanging with it.
  std::thread([runtime, ended] {
    runtime->shutdown();
    ended->set_value();
  }).detach();
  ASSERT_EQ(shut_down.wait_for(5s), std::future_status::ready) << "the shut-down still waits for the fetch";
  // About 1.5 s of the first wait remain when the shut-down is asked for, so a limit of 1 s fails
  // a shut-down that merely sits the wait out.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  // Polls without waiting: the pool's join has returned, so the fetch that ran on it must already
  // have answered.
  ASSERT_EQ(answer.wait_for(0s), std::future_status::ready);
  const auto result = answer.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, K::unavailable);
}

TEST(SaveToolWanted, BindingsAndInstallationRecordsTable) {
  struct Row {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
    bool record_accepted;
    bool wanted;
  };
  // A binding counts when its stem is twelve hex digits, its extension is .json and its content
  // can be read; it needs no accepted record, as its row sets that to false. An installation
  // record counts only if the caller's check accepts it, which the last two rows show with
  // identical files.
  const Row rows[] = {
      {"nothing", {}, true, false},
      {"binding", {{"managed-slot-bindings/0123456789ab.json", R"("adjacent")"}}, false, true},
      {"binding, short stem", {{"managed-slot-bindings/0123456789a.json", R"("adjacent")"}}, false, false},
      {"binding, not hex", {{"managed-slot-bindings/0123456789ag.json", R"("adjacent")"}}, false, false},
      {"binding, other extension", {{"managed-slot-bindings/0123456789ab.txt", R"("adjacent")"}}, false, false},
      {"binding, unreadable", {{"managed-slot-bindings/0123456789ab.json", "{"}}, false, false},
      {"installation record", {{"local-saves/pbz/installations/a.json", "{}"}}, true, true},
      {"installation record refused", {{"local-saves/pbz/installations/a.json", "{}"}}, false, false},
  };
  for (const auto& row : rows) {
    TempDir data;
    for (const auto& [path, bytes] : row.files) write_bytes(data / path, bytes);
    const bool accepted = row.record_accepted;
    EXPECT_EQ(is_save_tool_wanted(data.path(), [accepted](const stdfs::path&) { return accepted; }), row.wanted)
        << row.what;
  }
}

TEST(SaveToolWanted, NoStartUpTaskWithoutBindingsOrRecords) {
  TempDir data;
  async::Runtime runtime;
  SaveToolPlace p;
  p.data_folder = data.path();
  // The check would accept any record, but there is none to show it, so no task starts and no
  // folder is made.
  EXPECT_FALSE(maybe_prepare_save_tool_at_start(runtime, p, [](const stdfs::path&) { return true; }));
  EXPECT_FALSE(stdfs::exists(data / "save-tool"));
}

// A child killed at each step of an extraction: the next call finds a
// proved tool, old or new, never a torn one.
TEST(SaveToolCrash, ExtractionKilledAtEachPointLeavesAProvedToolNext) {
  for (const auto point : {crash_save_tool_after_stage_synced, crash_save_tool_after_replace}) {
    TempDir home;
    const stdfs::path resource = home / "resources" / std::string(save_tool_archive_name);
    write_bytes(resource, archive_bytes);
    const stdfs::path folder = home / "local" / "save-tool" / "0.31.0";
    // A damaged tool is already in place, so the call has to extract and reaches the crash points.
    // It also gives the later check an old content to recognise.
    write_bytes(folder / "ludusavi.exe", "old and damaged");
    SaveToolPlace p;
    // With no server to ask, the resource archive is the only source that can repair the tool.
    p.pins = stand_in_pins("https://127.0.0.1:1/x.zip");
    p.data_folder = home / "local";
    p.resource_archive = resource;
    const auto child = testing::run_in_child(
        [&] {
          async::Runtime runtime;
          return ensure_save_tool_blocking(runtime, p) ? 0 : 1;
        },
        {{"RIDOD_CRASH_AT", std::string(point)}});
    // The special exit code proves that the child died at the requested point; finishing normally
    // would give 0 or 1.
    EXPECT_TRUE(child.exited && child.code == platform::crash_exit_code) << point;
    const std::string after = read_bytes(folder / "ludusavi.exe");
    // Either whole content is allowed, since the kill may fall before or after the replacement. A
    // mixture or a shortened file would mean the executable was written in place.
    EXPECT_TRUE(after == "old and damaged" || after == exe_bytes) << point;
    async::Runtime runtime;
    auto handle = ensure_save_tool_blocking(runtime, p);
    ASSERT_TRUE(handle) << point << ": " << handle.error().detail;
    EXPECT_EQ(read_bytes(folder / "ludusavi.exe"), exe_bytes);
  }
}

}  // namespace
}  // namespace ridod::saves
