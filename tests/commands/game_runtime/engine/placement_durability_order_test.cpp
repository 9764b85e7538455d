// A runtime placement reaches the disk in the order that survives a power
// cut: every move it makes (its journal's index, each durable save of the
// install ledger) moves a flushed file and is followed by a flush of the
// target's folder, and every placed file is flushed after the ledger save
// that records it, as the file layer's recording seam sees it on real
// files from a generated runtime package. And per file: wherever a power
// cut stops the placement (at each durable save it makes), every file it
// has changed in the game folder is already recorded by the ledger on
// disk, so the next start knows it and can take it back.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "commands/game_runtime/engine/placement.hpp"
#include "commands/ledger/file_checks.hpp"
#include "commands/ledger/ledger_records.hpp"
#include "commands/ledger/ledger_store.hpp"
#include "content_rules/address_rules.hpp"
#include "core/crypto/sha256.hpp"
#include "core/zip/writer.hpp"
#include "platform/fs.hpp"
#include "platform/system.hpp"
#include "support/child_process.hpp"
#include "support/durability_order.hpp"
#include "support/temp_dir.hpp"

namespace ridod::runtime_engine {
namespace {

namespace stdfs = std::filesystem;
using platform::FsEventKind;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

struct PlacedCase {
  const char* name;
  bool placed_before;  // a second placement over the first, with a changed file
};

void PrintTo(const PlacedCase& c, std::ostream* out) { *out << c.name; }

class PlacementDurabilityOrder : public ::testing::TestWithParam<PlacedCase> {
protected:
  void SetUp() override {
    profile_.id = "ue4ss-la";
    profile_.kind = "ue4ss";
    profile_.game = "lostark";
    profile_.version = "3.0.1";
    profile_.base = "Bin";
    const std::string gate = R"({"allow":["main"]})";
    profile_.gate = content_rules::RuntimeGate{
        "ue4ss/allowlist.json",
        "https://" + std::string(content_rules::download_host()) + "/runtimes/ue4ss-la/allowlist.json",
        crypto::sha256_hex(gate), gate.size(), "ue4ss-la@3.0.1", 1};
    write_bytes(package_.parent_path() / content_rules::gate_cache_file_name(*profile_.gate), gate);
    stdfs::create_directories(root_);
  }

  void set_runtime(const std::vector<std::pair<std::string, std::string>>& files) {
    profile_.files.clear();
    auto writer = zip::ZipWriter::in_memory();
    for (const auto& [path, content] : files) {
      profile_.files.push_back({path, crypto::sha256_hex(content), content.size()});
      zip::ZipEntryOptions options;
      options.unix_mode = 0100644;
      ASSERT_TRUE(writer.add(path, std::as_bytes(std::span(content.data(), content.size())), options));
    }
    ASSERT_TRUE(writer.finish());
    const auto& bytes = writer.bytes();
    const std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    write_bytes(package_, text);
    profile_.package = {"https://" + std::string(content_rules::download_host()) + "/runtimes/ue4ss-la/runtime.zip",
                        crypto::sha256_hex(text), text.size()};
  }

  // Every regular file below the game folder, by path, with its content.
  std::map<stdfs::path, std::string> game_files() const {
    std::map<stdfs::path, std::string> files;
    for (const auto& entry : stdfs::recursive_directory_iterator(root_)) {
      if (entry.is_regular_file()) files.emplace(entry.path(), read_bytes(entry.path()));
    }
    return files;
  }

  // The first placement, or the second over it with a changed file.
  void place_before_and_set_the_runtime_to_place() {
    if (GetParam().placed_before) {
      set_runtime({{"dwmapi.dll", "proxy dll"}, {"ue4ss/UE4SS.dll", "runtime dll"}});
      auto first = place();
      ASSERT_TRUE(first) << first.error().display();
    }
    set_runtime({{"dwmapi.dll", "proxy dll"}, {"ue4ss/UE4SS.dll", "runtime dll 2"}});
  }

  Result<RuntimeStatus, RuntimeStatus> place() {
    return place_game_runtime({root_, profile_, {}, package_, ledger_path_, "lostark", root_});
  }

  TempDir home_;
  stdfs::path root_ = home_ / "Games" / "Lost Ark";
  stdfs::path package_ = home_ / "cache" / "runtimes" / "ue4ss-la" / "runtime.zip";
  stdfs::path ledger_path_ = home_ / "roaming" / "install_ledger.json";
  content_rules::RuntimeProfile profile_;
};

TEST_P(PlacementDurabilityOrder, FlushesEveryFileBeforeItsMoveAndTheFolderAfter) {
  ASSERT_NO_FATAL_FAILURE(place_before_and_set_the_runtime_to_place());

  std::vector<platform::FsEvent> events;
  {
    platform::ScopedFsRecorder recorder;
    auto placed = place();
    ASSERT_TRUE(placed) << placed.error().display();
    ASSERT_EQ(placed->state, RuntimeState::placed);
    events = recorder.events();
  }
  const auto placed_file = root_ / "Bin" / "ue4ss" / "UE4SS.dll";
  EXPECT_EQ(read_bytes(placed_file), "runtime dll 2");
  testing::expect_durable_order(events);

  // The ledger that records the placed file was moved into place, flushed
  // and all, before the file itself was written and flushed.
  std::optional<std::size_t> ledger_moved;
  std::optional<std::size_t> file_flushed;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& e = events[i];
    if (e.kind == FsEventKind::rename && e.to == ledger_path_ && !file_flushed) ledger_moved = i;
    if (e.kind == FsEventKind::flush_file && e.path == placed_file && !file_flushed) file_flushed = i;
  }
  ASSERT_TRUE(file_flushed) << testing::describe_fs_events(events);
  ASSERT_TRUE(ledger_moved) << testing::describe_fs_events(events);
  EXPECT_LT(*ledger_moved, *file_flushed) << testing::describe_fs_events(events);
}

// The ledger save that records a file comes before that file's write, for
// each file: the placement is cut at each durable save in turn (the
// ledger's, the journal's), and every file the cut left in the game folder
// that differs from before has its entry in the ledger on disk.
TEST_P(PlacementDurabilityOrder, EachChangedFileIsInTheLedgerOnDiskWhereverThePlacementIsCut) {
  ASSERT_NO_FATAL_FAILURE(place_before_and_set_the_runtime_to_place());
  auto before = game_files();
  bool finished = false;
  for (int hit = 1; hit <= 40 && !finished; ++hit) {
    const auto child = testing::run_in_child([&] { return place() ? 0 : 1; },
                                             {{"RIDOD_CRASH_AT", "durable-write.after-temp-synced"},
                                              {"RIDOD_CRASH_AT_HIT", std::to_string(hit)}});
    ASSERT_TRUE(child.exited) << "cut at save " << hit;
    finished = child.code != platform::crash_exit_code;
    if (finished) {
      ASSERT_EQ(child.code, 0) << "cut at save " << hit;
    }
    ASSERT_TRUE(hit > 1 || !finished) << "the placement made no durable save";

    const auto on_disk = ledger::load_ledger_file(ledger_path_);
    for (const auto& [path, content] : game_files()) {
      const auto was = before.find(path);
      if (was != before.end() && was->second == content) continue;
      const auto text = ledger::path_text(path);
      const bool recorded =
          on_disk && std::any_of(on_disk->entries.begin(), on_disk->entries.end(),
                                 [&](const ledger::Entry& e) { return e.path == text; });
      EXPECT_TRUE(recorded) << "cut at save " << hit << ": " << path.string()
                            << " holds what the placement wrote, and the ledger on disk does not record it";
    }
    // The next cut starts from the same folder and ledger.
    if (!finished) {
      stdfs::remove_all(root_);
      stdfs::remove_all(ledger_path_.parent_path());
      stdfs::create_directories(root_);
      ASSERT_NO_FATAL_FAILURE(place_before_and_set_the_runtime_to_place());
      before = game_files();
    }
  }
  EXPECT_TRUE(finished) << "the placement never got past its cuts";
}

INSTANTIATE_TEST_SUITE_P(Placements, PlacementDurabilityOrder,
                         ::testing::Values(PlacedCase{"fresh_folder", false}, PlacedCase{"placed_again", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ridod::runtime_engine
