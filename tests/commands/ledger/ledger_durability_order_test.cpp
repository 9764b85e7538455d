// A durable save of the install ledger reaches the disk in the order that
// survives a power cut: the flushed temporary file is moved over the
// ledger and the ledger's folder is flushed after the move, as the file
// layer's recording seam sees it on real files.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "commands/ledger/ledger_store.hpp"
#include "platform/fs.hpp"
#include "support/durability_order.hpp"
#include "support/temp_dir.hpp"

namespace ridod::ledger {
namespace {

struct LedgerSave {
  const char* name;
  bool file_exists;  // a previous ledger to replace
};

void PrintTo(const LedgerSave& c, std::ostream* out) { *out << c.name; }

class LedgerDurabilityOrder : public ::testing::TestWithParam<LedgerSave> {};

TEST_P(LedgerDurabilityOrder, FlushesTheFileBeforeTheMoveAndTheFolderAfter) {
  testing::TempDir dir;
  const auto path = dir / "install_ledger.json";
  if (GetParam().file_exists) {
    ASSERT_TRUE(save_install_ledger(path, Ledger{}));
  }
  Ledger ledger;
  ledger.entries.push_back(make_entry("lostark", "/g", "/g/a.dat", "/g/a.dat.bak"));

  std::vector<platform::FsEvent> events;
  {
    platform::ScopedFsRecorder recorder;
    auto saved = save_install_ledger(path, ledger);
    ASSERT_TRUE(saved) << saved.error();
    events = recorder.events();
  }
  auto loaded = load_ledger_file(path);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->entries.size(), 1u);
  testing::expect_durable_order(events);
  bool moved_to_ledger = false;
  for (const auto& e : events) moved_to_ledger |= e.kind == platform::FsEventKind::rename && e.to == path;
  EXPECT_TRUE(moved_to_ledger) << testing::describe_fs_events(events);
}

INSTANTIATE_TEST_SUITE_P(Saves, LedgerDurabilityOrder,
                         ::testing::Values(LedgerSave{"first_save", false}, LedgerSave{"replacing_save", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ridod::ledger
