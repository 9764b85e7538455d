// The diagnostics package, read back with the ZIP reader.
#include <gtest/gtest.h>

#include "core/diagnostics/diagnostics_package.hpp"
#include "core/json/json.hpp"
#include "core/zip/reader.hpp"

namespace ridod::diagnostics {
namespace {

// The two vectors run in parallel: index i in both is the archive's entry i, so the order of
// entries can be checked too.
struct ReadBack {
  std::vector<std::string> names;
  std::vector<std::string> contents;
};

// Unpacks the archive into memory and checks on the way that each entry is deflated. If the
// archive does not open, the failure is recorded and empty vectors are returned, so a caller that
// indexes contents should first assert on names.
ReadBack read_back(const std::vector<std::byte>& zip) {
  ReadBack out;
  auto archive = zip::ZipArchive::open_bytes(zip);
  EXPECT_TRUE(archive);
  if (!archive) return out;
  for (std::size_t i = 0; i < archive->entries().size(); ++i) {
    const auto& entry = archive->entries()[i];
    EXPECT_EQ(entry.method, static_cast<std::uint16_t>(zip::Method::deflate));
    out.names.push_back(entry.name);
    auto bytes = archive->read_entry(i);
    EXPECT_TRUE(bytes);
    out.contents.emplace_back(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  }
  return out;
}

// Makes an entry of repeated fill characters with a description derived from its size, so
// entry("a", 10) is described as "about 10".
PackageEntry entry(std::string name, std::size_t size, char fill = 'x') {
  return PackageEntry{std::move(name), "about " + std::to_string(size), std::string(size, fill)};
}

TEST(DiagnosticsPackage, RefusedNamesAreLeftOutAndNamed) {
  std::vector<PackageEntry> entries;
  // One good name, then an absolute path, an empty part, a trailing slash, a dot part, a parent
  // part, a drive prefix, a backslash and an empty name.
  for (const char* name : {"logs/a.txt", "/a", "a//b", "a/", "./a", "a/../b", "C:a", "a\\b", ""}) {
    entries.push_back(entry(name, 3));
  }
  PackageManifest manifest;
  manifest.missing.push_back("caller:item");
  auto package = write_diagnostics_package_zip(std::move(entries), manifest, 1 << 20);
  ASSERT_TRUE(package);
  // The caller's own item stays first and refused names follow in input order. The empty name
  // still leaves a trace, as a bare "packageLimit:".
  const std::vector<std::string> missing = {"caller:item",         "packageLimit:/a",     "packageLimit:a//b",
                                            "packageLimit:a/",     "packageLimit:./a",    "packageLimit:a/../b",
                                            "packageLimit:C:a",    "packageLimit:a\\b",   "packageLimit:"};
  EXPECT_EQ(package->manifest.missing, missing);
  auto back = read_back(package->zip);
  ASSERT_EQ(back.names, (std::vector<std::string>{"manifest.json", "logs/a.txt"}));
  EXPECT_EQ(back.contents[1], "xxx");
  // The manifest inside the archive must be the rendering of the one returned, so the two cannot
  // disagree about what was left out.
  EXPECT_EQ(back.contents[0], render_package_manifest(package->manifest));
  auto manifest_value = json::from_text<json::Value>(back.contents[0]);
  ASSERT_TRUE(manifest_value);
  // The first 17 characters are the opening brace line and the whole schema line, both newlines
  // included.
  EXPECT_EQ(back.contents[0].substr(0, 17), "{\n  \"schema\": 1,\n");
  EXPECT_NE(back.contents[0].back(), '\n');
}

TEST(DiagnosticsPackage, EntriesOverTheCapAreSkippedButLaterSmallOnesKept) {
  // a and b make 21,000,000 bytes and b is skipped; a and c make 19,000,000 and both stay. All
  // three together are 25,000,000, below the 40,000,000 passed in, so that limit is not what
  // removes b.
  std::vector<PackageEntry> entries = {entry("a", 15000000, 'a'), entry("b", 6000000, 'b'), entry("c", 4000000, 'c')};
  PackageManifest manifest;
  auto package = write_diagnostics_package_zip(std::move(entries), manifest, 40000000);
  ASSERT_TRUE(package);
  EXPECT_EQ(package->manifest.missing, std::vector<std::string>{"packageLimit:b"});
  EXPECT_EQ(read_back(package->zip).names, (std::vector<std::string>{"manifest.json", "a", "c"}));
}

TEST(DiagnosticsPackage, OverTheLimitDropsFromTheEnd) {
  // Random-looking content so that deflate cannot shrink it much.
  std::string noise;
  // The fixed seed gives the same bytes on each run. Unsigned arithmetic wraps by definition, and
  // the shift takes the top byte of each step.
  std::uint32_t x = 12345;
  for (int i = 0; i < 4000; ++i) {
    x = x * 1103515245u + 12345u;
    noise.push_back(static_cast<char>(x >> 24));
  }
  std::vector<PackageEntry> entries = {PackageEntry{"logs/a.log", "脱敏的本机日志", "short log"},
                                       PackageEntry{"summary.json", "游戏诊断摘要", noise}};
  PackageManifest probe;
  auto full = write_diagnostics_package_zip(entries, probe, 1 << 20);
  ASSERT_TRUE(full);
  PackageManifest manifest;
  // The first call measures the full archive, and one byte less is then enough to force a drop.
  // The last entry goes, although it is the larger one, and the log stays.
  auto package = write_diagnostics_package_zip(entries, manifest, full->zip.size() - 1);
  ASSERT_TRUE(package);
  EXPECT_EQ(package->manifest.missing, std::vector<std::string>{"packageLimit:summary.json"});
  ASSERT_EQ(package->manifest.files.size(), 1u);
  EXPECT_EQ(package->manifest.files[0].name, "logs/a.log");
  auto back = read_back(package->zip);
  EXPECT_EQ(back.names, (std::vector<std::string>{"manifest.json", "logs/a.log"}));
  EXPECT_NE(back.contents[0].find("脱敏的本机日志"), std::string::npos);
}

TEST(DiagnosticsPackage, EmptyListAndTooSmallLimit) {
  PackageManifest manifest;
  auto empty = write_diagnostics_package_zip({}, manifest, 1 << 20);
  ASSERT_TRUE(empty);
  auto back = read_back(empty->zip);
  ASSERT_EQ(back.names, std::vector<std::string>{"manifest.json"});
  EXPECT_NE(back.contents[0].find("\"files\": []"), std::string::npos);

  PackageManifest small;
  // Twenty bytes cannot hold even an archive with just the manifest, so dropping "a" does not help
  // and the call fails.
  auto refused = write_diagnostics_package_zip({entry("a", 10)}, small, 20);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "诊断清单超过包上限");
  // The caller's manifest is updated even on failure, so the dropped entry is still recorded
  // there.
  EXPECT_EQ(small.missing, std::vector<std::string>{"packageLimit:a"});
}

TEST(DiagnosticsPackage, DuplicateNamesFailWithTheWritersText) {
  // The second case has a single entry, but its name collides with the manifest the package adds
  // itself.
  for (auto names : {std::vector<std::string>{"a", "a"}, std::vector<std::string>{"manifest.json"}}) {
    std::vector<PackageEntry> entries;
    for (auto& n : names) entries.push_back(entry(n, 1));
    PackageManifest manifest;
    auto package = write_diagnostics_package_zip(std::move(entries), manifest, 1 << 20);
    ASSERT_FALSE(package);
    EXPECT_FALSE(package.error().empty());
  }
}

TEST(DiagnosticsPackage, ToolStatesAreWrittenAsSupplied) {
  PackageManifest manifest;
  // The state passes through to the manifest: the enumerator spawn_failed is written as
  // "spawnFailed", and the file name is kept although the package has no entry called x.log.
  manifest.tools.push_back(ToolState{"t1", ToolCheckOutcome::spawn_failed, {"x.log"}});
  auto package = write_diagnostics_package_zip({}, manifest, 1 << 20);
  ASSERT_TRUE(package);
  auto back = read_back(package->zip);
  EXPECT_NE(back.contents[0].find("\"status\": \"spawnFailed\""), std::string::npos);
  EXPECT_NE(back.contents[0].find("\"x.log\""), std::string::npos);
}

}  // namespace
}  // namespace ridod::diagnostics
