/*
 * Checks three readings of the host system: whether its routing tables offer a way out, which
 * version its os-release files state, and how many processors a thread may use. The route and
 * os-release tables feed made-up text, or small files in a temporary folder, to the functions, so
 * their results do not depend on the machine. The last os-release check and the processor test
 * compare with the machine that runs them, so they hold no fixed numbers.
 */
#include "platform/os_facts.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/pinned_thread.hpp"
#include "support/temp_dir.hpp"

namespace ridod::platform {
namespace {

using ridod::testing::TempDir;
using ridod::testing::write_bytes;

constexpr std::string_view ipv4_header =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
constexpr std::string_view ipv6_zero = "00000000000000000000000000000000";

// Builds one line in the layout of /proc/net/ipv6_route. The source and next hop are zeros in each
// row, so the cases differ only in destination, prefix length, flags and interface.
std::string ipv6_row(std::string_view destination, std::string_view prefix, std::string_view flags,
                     std::string_view iface) {
  return std::string(destination) + " " + std::string(prefix) + " " + std::string(ipv6_zero) + " 00 " +
         std::string(ipv6_zero) + " 00000400 00000004 00000000 " + std::string(flags) + "     " +
         std::string(iface) + "\n";
}

TEST(NetworkState, DefaultRouteOnARealInterfaceMeansOnline) {
  struct Case {
    const char* what;
    std::string ipv4;
    std::string ipv6;
    NetworkState expected;
  };
  // The "up" and "not up" rows differ only in the flags: 0003 against 0002 for IPv4, so the lowest
  // bit decides. The local network row has that bit set but a destination and mask that are not
  // zero, so being up is not enough without a default route. Each row fills at most one of the two
  // tables, which shows that either one alone can give online.
  const Case cases[] = {
      {"nothing readable", "", "", NetworkState::offline},
      {"header only", std::string(ipv4_header), "", NetworkState::offline},
      {"ipv4 default route, up",
       std::string(ipv4_header) + "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", "",
       NetworkState::online},
      {"ipv4 default route, not up",
       std::string(ipv4_header) + "eth0\t00000000\t010200C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n", "",
       NetworkState::offline},
      {"ipv4 local network only",
       std::string(ipv4_header) + "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", "",
       NetworkState::offline},
      {"ipv4 default route on loopback",
       std::string(ipv4_header) + "lo\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n", "",
       NetworkState::offline},
      {"ipv4 damaged row", std::string(ipv4_header) + "eth0\t0000zz00\t0\t0003\t0\t0\t0\t00000000\n", "",
       NetworkState::offline},
      {"ipv6 default route, up", "", ipv6_row(ipv6_zero, "00", "00000003", "eth0"), NetworkState::online},
      {"ipv6 default route, not up", "", ipv6_row(ipv6_zero, "00", "00000000", "wlan0"), NetworkState::offline},
      {"ipv6 link-local only", "", ipv6_row("fe800000000000000000000000000000", "40", "00000001", "eth0"),
       NetworkState::offline},
      {"ipv6 loopback default", "", ipv6_row(ipv6_zero, "00", "00200001", "lo"), NetworkState::offline},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(network_state_from_routes(c.ipv4, c.ipv6), c.expected) << c.what;
  }
}

TEST(OsRelease, FieldsAndTheVersionOfTheFirstReadableFile) {
  // The first VERSION_ID line has blanks before the key, around the equals sign and after the
  // closing quote, and uses single quotes; it must still come out as plain 12.
  const auto fields = parse_os_release(
      "# comment=not a field\nNAME=\"Debian GNU/Linux\"\n  VERSION_ID = '12' \nPRETTY_NAME=Debian\nbroken line\n"
      "VERSION_ID=13\n");
  EXPECT_EQ(fields.at("NAME"), "Debian GNU/Linux");
  EXPECT_EQ(fields.at("VERSION_ID"), "12");  // the first of a repeated key
  EXPECT_EQ(fields.at("PRETTY_NAME"), "Debian");
  EXPECT_FALSE(fields.contains("# comment"));
  // NAME, VERSION_ID and PRETTY_NAME: the comment, the line without an equals sign and the
  // repeated key add no entry.
  EXPECT_EQ(fields.size(), 3u);

  TempDir dir;
  write_bytes(dir / "etc-os-release", "ID=debian\nVERSION_ID=\"12\"\n");
  write_bytes(dir / "lib-os-release", "ID=debian\nVERSION_ID=\"11\"\n");
  write_bytes(dir / "no-version", "ID=arch\n");
  write_bytes(dir / "empty-version", "VERSION_ID=\"\"\n");
  struct Case {
    std::vector<std::filesystem::path> candidates;
    std::optional<std::string> expected;
  };
  // A missing file passes the search on to the next candidate, while an empty version counts as no
  // version, not as an empty string.
  const Case cases[] = {
      {{dir / "etc-os-release", dir / "lib-os-release"}, "12"},
      {{dir / "missing", dir / "lib-os-release"}, "11"},
      // The first readable file is the system's, even without a version.
      {{dir / "no-version", dir / "lib-os-release"}, std::nullopt},
      {{dir / "empty-version"}, std::nullopt},
      {{dir / "missing"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_os_version(c.candidates), c.expected) << c.candidates.size();
  }
  // The real system may state no version at all, and the text then falls back to "unknown".
  const std::string text = os_version_text();
  EXPECT_EQ(text, read_os_version(default_os_release_paths()).value_or("unknown"));
}

// A thread pinned as `taskset -c` pins a program counts only the processors
// it was left; the test's own, unpinned thread counts all of its own.
TEST(UsableProcessors, AreThoseTheThreadMayRunOn) {
  const std::size_t own = ridod::testing::allowed_processors().size();
  ASSERT_GE(own, 1u);
  EXPECT_EQ(usable_processor_count(), own);
  // With a single processor, own is 1 and the row for 2 cannot be set up, so it is skipped instead
  // of failing.
  for (std::size_t pinned : {std::size_t{1}, std::size_t{2}, own}) {
    // The count is taken inside the callback because it depends on the thread that asks; taken
    // outside, it would give the test thread's own number.
    const auto counted = ridod::testing::run_on_processors(pinned, [] { return usable_processor_count(); });
    if (!counted) continue;  // this machine lets the test use fewer
    EXPECT_EQ(*counted, pinned) << "pinned to " << pinned;
  }
}

}  // namespace
}  // namespace ridod::platform
