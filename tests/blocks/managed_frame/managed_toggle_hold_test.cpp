// The settle of a plug-in left under both names, met by a toggle that is
// itself between the fallback's link and its unlink: the toggle holds the
// file under both names for a moment on a drive without no-replace
// renames, and a list read then must not take either name away from it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gta6_fixture.hpp"
#include "blocks/managed/frame/managed_service.hpp"
#include "blocks/managed/frame/vantle_mods.hpp"
#include "core/json/json.hpp"
#include "platform/fault_injection.hpp"
#include "platform/no_replace_move.hpp"
#include "support/held_step.hpp"

namespace ridod::managed {
namespace {

using frame_testing::ToggleFixture;
using ridod::testing::read_bytes;

nlink_t links_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_nlink : 0;
}

// Held between its link and its unlink, each way, the toggle has the file
// under both names and its row already in the store. Meanwhile the page's
// list read of the installation is refused as busy, and the settle of
// doubled names that a read runs (as the read of another installation
// that shares a plug-in folder would, with the toggle's own row) leaves
// both names as they are; the toggle then ends with exactly its new name:
// one name, one link, the bytes unchanged, the row in the state it asked
// for.
TEST(ManagedToggleHeld, ASettleWhileAToggleIsBetweenItsLinkAndUnlinkLeavesBothNamesToTheToggle) {
  const struct {
    const char* intent;
    const char* from;
    const char* to;
    const char* state;
    const char* bytes;
  } cases[] = {
      {"disable", "a.asi", "a.asi.disabled", "disabled", "plug-in a"},
      {"enable", "Effects.ASI.DISABLED", "Effects.ASI", "enabled", "effects"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    ToggleFixture f;
    const platform::ScopedVolumeWithoutNoReplace no_flag(f.vantle);
    if (platform::volume_lacks_hard_links(f.vantle / "mods" / c.to)) GTEST_SKIP() << "the drive makes no hard links";
    const auto list = f.list();
    const auto* row = ToggleFixture::item(list, c.from);
    ASSERT_NE(row, nullptr);
    auto previewed = f.preview(c.intent, row->find("id")->as_string(), list.as_object().find("revision")->as_string());
    ASSERT_TRUE(previewed) << json::to_text(previewed.error());
    const std::string id = row->find("id")->as_string();
    const auto direction = std::string_view(c.intent) == "disable" ? ToggleDirection::disable : ToggleDirection::enable;
    Result<json::Value, json::Value> applied = fail(json::Value("not run"));
    bool busy_while_held = false;
    bool both_while_held = false;
    nlink_t links_while_held = 0;
    const bool reached = ridod::testing::run_held_at(
        platform::crash_no_replace_after_link, f.home.path() / "toggle.hold",
        [&] { applied = f.apply(*previewed, std::string("held-") + c.intent); },
        [&] {
          const auto read = dispatch_managed_block_call(
              *f.service, f.page.admit(),
              managed_request("managed.mods", frame_testing::install_args(frame_testing::gta6_install)));
          busy_while_held = !read && frame_testing::error_code(read.error()) == "busy";
          VantleModContext context;
          context.install_id = std::string(frame_testing::gta6_install);
          context.game_root = f.root;
          context.vantle_root = f.vantle;
          context.running_programs = [] { return std::optional(std::vector<std::filesystem::path>{}); };
          settle_doubled_plugins(context, {VantleToggleRecord{id, direction}});
          both_while_held = std::filesystem::exists(f.vantle / "mods" / c.from) &&
                            std::filesystem::exists(f.vantle / "mods" / c.to);
          links_while_held = links_of(f.vantle / "mods" / c.to);
        });
    ASSERT_TRUE(reached) << "the toggle never came between its link and unlink";
    EXPECT_TRUE(busy_while_held) << "the page's read ran beside the toggle";
    EXPECT_TRUE(both_while_held) << "the settle took a name from a toggle in progress";
    EXPECT_EQ(links_while_held, 2u);
    ASSERT_TRUE(applied) << json::to_text(applied.error());
    EXPECT_FALSE(std::filesystem::exists(f.vantle / "mods" / c.from));
    EXPECT_EQ(read_bytes(f.vantle / "mods" / c.to), c.bytes);
    EXPECT_EQ(links_of(f.vantle / "mods" / c.to), 1u);
    const auto after = f.list();
    const auto* moved = ToggleFixture::item(after, c.to);
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(moved->find("state")->as_string(), c.state);
    EXPECT_EQ(ToggleFixture::item(after, c.from), nullptr);
  }
}

}  // namespace
}  // namespace ridod::managed
