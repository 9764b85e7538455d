/*
 * Lays the files of a signed release out under fixed names in a folder, and builds a block list
 * state keyed to a test's own signing key.
 */
#include "support_blocks/block_fixture.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace ridod::testing {

namespace bm = block_manifest;

// Nothing is deleted: without library bytes, a library left in the folder by an earlier call stays
// there.
void write_release_files(const std::filesystem::path& folder, const ReleaseFiles& files) {
  write_bytes(folder / "page.zip", files.page_zip);
  write_bytes(folder / "page.zip.minisig", files.page_sig);
  write_bytes(folder / "game.json", files.game_json);
  write_bytes(folder / "game.json.minisig", files.game_sig);
  // A release with a mod library keeps it beside the other two.
  if (!files.library_json.empty()) {
    write_bytes(folder / "library.json", files.library_json);
    write_bytes(folder / "library.json.minisig", files.library_sig);
  }
}

std::shared_ptr<bm::BlockListState> make_state(const TestSigningKey& list_key, const std::filesystem::path& data_dir,
                                               bm::BlockListHooks hooks) {
  bm::BlockListStart start{std::string(bm::normal_app_identifier), list_key.public_key_base64(), data_dir,
                           std::string(test_download_host)};
  auto state = bm::make_block_list_state(start, std::move(hooks));
  // The expectation records a failure but does not stop the test, so a null state still reaches
  // the caller.
  EXPECT_NE(state, nullptr);
  return state;
}

}  // namespace ridod::testing
