// A task store whose journal path holds a FIFO: the load is refused at
// once, and the FIFO is neither read nor set aside as a damaged journal.
#include <gtest/gtest.h>

#include "blocks/foundation/task_kinds.hpp"
#include "platform/fs.hpp"
#include "support/planted_fifo.hpp"
#include "support/temp_dir.hpp"

namespace ridod::blocks {
namespace {

TEST(TaskStoreJournal, FifoAtTheJournalPathIsRefusedWithoutBlocking) {
  testing::TempDir dir;
  testing::PlantedFifo fifo(dir / "download-tasks.json");
  const auto loaded =
      fifo.call_before_deadline("task store load", [&] { return DownloadStore::load(dir.path(), TaskKind::download); });
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), TaskError::failed);
  const auto status = platform::metadata_no_follow(fifo.path());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->type, platform::FileType::other);
}

}  // namespace
}  // namespace ridod::blocks
