// The plug-in toggle on the drives a Steam library lies on where the game
// folder is a Windows drive shared with Linux: one without no-replace
// renames (NTFS through ntfs-3g) and one without hard links either (exFAT
// through exfat-fuse), each through the file layer's seams here and on the
// real drives in the roads of tests/platform; and the toggle's next read
// after a cut between the fallback's two steps.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "gta6_fixture.hpp"
#include "blocks/managed/frame/managed_service.hpp"
#include "blocks/managed/frame/vantle_mods.hpp"
#include "core/json/json.hpp"
#include "platform/fault_injection.hpp"
#include "platform/no_replace_move.hpp"
#include "platform/system.hpp"
#include "support/child_process.hpp"

namespace ridod::managed {
namespace {

using ridod::testing::read_bytes;
using ridod::testing::write_bytes;
using frame_testing::ToggleFixture;

std::string field(const json::Object* row, const char* name) {
  if (row == nullptr) return "(no row)";
  const auto* value = row->find(name);
  return value != nullptr && value->is_string() ? value->as_string() : std::string("(none)");
}

bool toggleable(const json::Object* row) {
  const auto* value = row != nullptr ? row->find("toggleable") : nullptr;
  return value != nullptr && value->is_bool() && value->as_bool();
}

// Previews and confirms one toggle of the row for `file` in the page's list.
Result<json::Value, json::Value> toggle(ToggleFixture& f, std::string_view intent, std::string_view file) {
  const auto list = f.list();
  const auto* row = ToggleFixture::item(list, file);
  if (row == nullptr) return fail(json::Value("no row for the file"));
  auto previewed = f.preview(intent, row->find("id")->as_string(), list.as_object().find("revision")->as_string());
  if (!previewed) return previewed;
  // One request id per confirmation, a cut child's included.
  static int requests = 0;
  return f.apply(*previewed, "request-" + std::to_string(::getpid()) + "-" + std::to_string(++requests));
}

::testing::AssertionResult toggled(ToggleFixture& f, std::string_view intent, std::string_view file) {
  const auto answer = toggle(f, intent, file);
  if (answer) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "refused: " << json::to_text(answer.error());
}

TEST(ManagedToggle, APlugInSwitchesBothWaysOnADriveWithoutNoReplaceRenamesOrHardLinks) {
  ToggleFixture f;
  const platform::ScopedVolumeWithoutNoReplace no_flag(f.vantle);
  const platform::ScopedVolumeWithoutHardLinks no_links(f.vantle);
  ASSERT_TRUE(toggled(f, "disable", "a.asi"));
  EXPECT_FALSE(std::filesystem::exists(f.vantle / "mods" / "a.asi"));
  EXPECT_EQ(read_bytes(f.vantle / "mods" / "a.asi.disabled"), "plug-in a");
  const auto disabled = f.list();
  EXPECT_EQ(field(ToggleFixture::item(disabled, "a.asi.disabled"), "state"), "disabled");
  ASSERT_TRUE(toggled(f, "enable", "a.asi.disabled"));
  EXPECT_EQ(read_bytes(f.vantle / "mods" / "a.asi"), "plug-in a");
  EXPECT_FALSE(std::filesystem::exists(f.vantle / "mods" / "a.asi.disabled"));
  // The case beside it: a name in the way is still refused and moves
  // nothing.
  write_bytes(f.vantle / "mods" / "Effects.ASI", "the player's own effects");
  const auto refused = toggle(f, "enable", "Effects.ASI.DISABLED");
  EXPECT_FALSE(refused);
  EXPECT_EQ(read_bytes(f.vantle / "mods" / "Effects.ASI"), "the player's own effects");
  EXPECT_EQ(read_bytes(f.vantle / "mods" / "Effects.ASI.DISABLED"), "effects");
}

struct Identity {
  ino_t inode = 0;
  nlink_t links = 0;
};
std::optional<Identity> identity_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return Identity{st.st_ino, st.st_nlink};
}

TEST(ManagedToggle, APlugInACutLeftUnderBothNamesIsSettledToTheNameItsToggleWantedOnTheNextRead) {
  const struct {
    const char* intent;
    const char* from;
    const char* wanted;
    const char* state;
    const char* back;
    const char* back_name;
    const char* bytes;
  } cases[] = {
      {"disable", "a.asi", "a.asi.disabled", "disabled", "enable", "a.asi", "plug-in a"},
      {"enable", "Effects.ASI.DISABLED", "Effects.ASI", "enabled", "disable", "Effects.ASI.disabled", "effects"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    ToggleFixture f;
    const platform::ScopedVolumeWithoutNoReplace no_flag(f.vantle);
    if (platform::volume_lacks_hard_links(f.vantle / c.wanted)) GTEST_SKIP() << "the drive makes no hard links";
    // The child plans and confirms with its own service and is cut between
    // the fallback's link and its unlink.
    f.service.reset();
    const auto exit = ridod::testing::run_in_child(
        [&] {
          f.service = f.open();
          return toggle(f, c.intent, c.from) ? 0 : 3;
        },
        {{"RIDOD_CRASH_AT", std::string(platform::crash_no_replace_after_link)}});
    ASSERT_TRUE(exit.exited);
    ASSERT_EQ(exit.code, platform::crash_exit_code);
    const auto from = identity_of(f.vantle / "mods" / c.from);
    const auto wanted = identity_of(f.vantle / "mods" / c.wanted);
    ASSERT_TRUE(from && wanted) << "the cut left the file under both names";
    EXPECT_EQ(from->inode, wanted->inode);

    // The next start settles the row; the next read settles the names.
    f.service = f.open();
    ASSERT_TRUE(f.service);
    (void)drive_managed_tasks(*f.service);
    const auto list = f.list();
    EXPECT_FALSE(std::filesystem::exists(f.vantle / "mods" / c.from));
    EXPECT_EQ(read_bytes(f.vantle / "mods" / c.wanted), c.bytes);
    EXPECT_EQ(identity_of(f.vantle / "mods" / c.wanted)->links, 1u);
    const auto* row = ToggleFixture::item(list, c.wanted);
    EXPECT_EQ(field(row, "state"), c.state);
    EXPECT_TRUE(toggleable(row));
    EXPECT_EQ(ToggleFixture::item(list, c.from), nullptr);
    // It switches again.
    ASSERT_TRUE(toggled(f, c.back, c.wanted));
    EXPECT_EQ(read_bytes(f.vantle / "mods" / c.back_name), c.bytes);
    EXPECT_FALSE(std::filesystem::exists(f.vantle / "mods" / c.wanted));
  }
}

TEST(ManagedToggle, APairNoToggleLeftIsLeftAsItIs) {
  ToggleFixture f;
  // A finished toggle gives the installation a record.
  ASSERT_TRUE(toggled(f, "disable", "a.asi"));
  // The player's own two files under the two names, and one file the
  // player linked under both.
  write_bytes(f.vantle / "mods" / "c.asi", "c on");
  write_bytes(f.vantle / "mods" / "c.asi.disabled", "c off");
  write_bytes(f.vantle / "mods" / "d.asi", "d");
  std::filesystem::create_hard_link(f.vantle / "mods" / "d.asi", f.vantle / "mods" / "d.asi.disabled");
  const auto list = f.list();
  EXPECT_EQ(read_bytes(f.vantle / "mods" / "c.asi"), "c on");
  EXPECT_EQ(read_bytes(f.vantle / "mods" / "c.asi.disabled"), "c off");
  EXPECT_EQ(identity_of(f.vantle / "mods" / "d.asi")->links, 2u);
  EXPECT_EQ(identity_of(f.vantle / "mods" / "d.asi.disabled")->links, 2u);
  EXPECT_EQ(field(ToggleFixture::item(list, "d.asi"), "state"), "unknown");
  EXPECT_EQ(field(ToggleFixture::item(list, "c.asi"), "state"), "enabled");
}

TEST(VantleDoubledName, TheLatestToggleOfEitherNameDecidesWhichStays) {
  using Settle = DoubledNameSettlement;
  const std::string on = "id of x.asi";
  const std::string off = "id of x.asi.disabled";
  const auto disable = ToggleDirection::disable;
  const auto enable = ToggleDirection::enable;
  const struct {
    const char* what;
    std::vector<VantleToggleRecord> records;
    Settle settled;
  } cases[] = {
      {"no record", {}, Settle::leave},
      {"a disable of the enabled name", {{on, disable}}, Settle::keep_disabled_name},
      {"an enable of the disabled name", {{off, enable}}, Settle::keep_enabled_name},
      {"the later of two", {{on, disable}, {off, enable}}, Settle::keep_enabled_name},
      {"the later of two, the other way", {{off, enable}, {on, disable}}, Settle::keep_disabled_name},
      {"another file's records", {{"id of y.asi", disable}, {"id of z.asi.disabled", enable}}, Settle::leave},
      {"a later record of another file", {{off, enable}, {"id of y.asi", disable}}, Settle::keep_enabled_name},
      // No toggle renames from a name in the state it asks for.
      {"an enable of the enabled name", {{on, enable}}, Settle::leave},
      {"a disable of the disabled name", {{off, disable}}, Settle::leave},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(choose_doubled_name_settlement(on, off, c.records), c.settled);
  }
}

}  // namespace
}  // namespace ridod::managed
