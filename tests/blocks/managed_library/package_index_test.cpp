// The directory check of managed package archives over archives the test
// writes: what is indexed, each archive the check refuses, and the files a
// vantle runtime package installs.
#include "blocks/managed/library/package_index.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/crypto/sha256.hpp"
#include "core/zip/writer.hpp"
#include "support/temp_dir.hpp"

namespace ridod::managed {
namespace {

using Write = std::function<void(zip::ZipWriter&)>;

void put(zip::ZipWriter& writer, std::string_view name, zip::ZipEntryOptions options = {}) {
  const std::string bytes = "content";
  const auto* data = reinterpret_cast<const std::byte*>(bytes.data());
  ASSERT_TRUE(writer.add(name, std::span(data, bytes.size()), options)) << name;
}

std::filesystem::path write_archive(const std::filesystem::path& folder, const std::string& name, const Write& write) {
  const auto path = folder / (name + ".zip");
  auto writer = zip::ZipWriter::create_file(path);
  EXPECT_TRUE(writer);
  write(*writer);
  EXPECT_TRUE(writer->finish());
  return path;
}

TEST(PackageIndex, RegularFilesAreIndexedByTheirStoredNames) {
  ridod::testing::TempDir dir;
  const auto path = write_archive(dir.path(), "good", [](zip::ZipWriter& w) {
    ASSERT_TRUE(w.add_directory("Vantle/", {}));
    ASSERT_TRUE(w.add_directory("Vantle/bin/", {}));
    put(w, "Vantle/bin/vantle.exe");
    put(w, "Vantle/a.txt");
    put(w, "Vantle/A.TXT");  // letter case makes another name
    zip::ZipEntryOptions dos;
    dos.unix_mode = std::nullopt;
    put(w, "Vantle/dos.dat", dos);
  });
  auto index = open_package_index(path);
  ASSERT_TRUE(index) << describe(index.error());
  std::vector<std::string> names;
  for (const auto& [name, position] : index->files) {
    names.push_back(name);
    EXPECT_EQ(index->archive->entry(position).raw_name, name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Vantle/A.TXT", "Vantle/a.txt", "Vantle/bin/vantle.exe", "Vantle/dos.dat"}));
}

TEST(PackageIndex, EachUnsafeDirectoryIsRefused) {
  ridod::testing::TempDir dir;
  zip::ZipEntryOptions link;
  link.unix_mode = 0120777;
  zip::ZipEntryOptions device;
  device.unix_mode = 0020644;
  zip::ZipEntryOptions cp437;
  cp437.utf8 = zip::Utf8Flag::never;
  zip::ZipEntryOptions folder_mode;
  folder_mode.unix_mode = 040755;
  const std::vector<std::pair<const char*, Write>> cases = {
      {"a file with an entry below it", [](zip::ZipWriter& w) { put(w, "a"); put(w, "a/b"); }},
      {"a backslash and a slash spelling of one name", [](zip::ZipWriter& w) { put(w, "d\\x"); put(w, "d/x"); }},
      {"a non-ASCII name without the UTF-8 flag", [cp437](zip::ZipWriter& w) { put(w, "\xC3\xA9t\xC3\xA9.txt", cp437); }},
      {"a symbolic link", [link](zip::ZipWriter& w) { put(w, "Vantle/link", link); }},
      {"a device", [device](zip::ZipWriter& w) { put(w, "Vantle/dev", device); }},
      {"a climbing name", [](zip::ZipWriter& w) { put(w, "../evil.dll"); }},
      {"an absolute name", [](zip::ZipWriter& w) { put(w, "/etc/x"); }},
      {"a device name part", [](zip::ZipWriter& w) { put(w, "Vantle/CON.txt"); }},
      {"a file entry with a folder's mode", [folder_mode](zip::ZipWriter& w) { put(w, "Vantle/x", folder_mode); }},
  };
  for (const auto& [name, write] : cases) {
    SCOPED_TRACE(name);
    const auto path = write_archive(dir.path(), std::to_string(std::hash<std::string>{}(name)), write);
    auto index = open_package_index(path);
    ASSERT_FALSE(index);
    EXPECT_EQ(index.error().kind, ManagedInstallError::Kind::invalid_artifact);
  }
  // Not an archive at all.
  ridod::testing::write_bytes(dir.path() / "plain.zip", "not a zip");
  auto plain = open_package_index(dir.path() / "plain.zip");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().kind, ManagedInstallError::Kind::invalid_artifact);
}

TEST(PackageIndex, AVantlePackagePlansItsFilesBelowVantleWithoutItsHelperScripts) {
  ridod::testing::TempDir dir;
  struct Case {
    std::string name;
    Write write;
    std::vector<std::string> planned;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"a runtime with its scripts",
       [](zip::ZipWriter& w) {
         put(w, "Vantle/bin/vantle.exe");
         put(w, "Vantle/bin/vantle.dll");
         put(w, "Vantle/UPDATE-FROM-OLD-FOLDER.cmd");
         put(w, "Vantle/bin/update-from-old-folder.ps1");
         put(w, "Vantle/2b-Optional-Defender-Exclusion-RunAsAdmin.bat");
       },
       {"bin/vantle.dll", "bin/vantle.exe"}},
      {"no runtime executable", [](zip::ZipWriter& w) { put(w, "Vantle/bin/vantle.dll"); }, {}},
      {"a file outside Vantle",
       [](zip::ZipWriter& w) {
         put(w, "Vantle/bin/vantle.exe");
         put(w, "other/x.dll");
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = write_archive(dir.path(), std::to_string(&c - cases.data()), c.write);
    auto plan = plan_vantle_package(path);
    ASSERT_EQ(plan.has_value(), !c.planned.empty());
    if (!plan) {
      EXPECT_EQ(plan.error().kind, ManagedInstallError::Kind::invalid_artifact);
      continue;
    }
    std::vector<std::string> paths;
    for (const auto& file : *plan) {
      paths.push_back(file.managed_path);
      EXPECT_EQ(file.archive_member, "Vantle/" + file.managed_path);
      EXPECT_EQ(file.stamp.size, 7u);
    }
    EXPECT_EQ(paths, c.planned);
  }
}

// A package stands for an installed runtime only with the executable the
// install recorded, found under its exact name.
TEST(PackageIndex, APackageHoldsTheRecordedRuntimeOnlyWithThatExecutable) {
  ridod::testing::TempDir dir;
  const auto content = [](std::string_view text) {
    return [text](zip::ZipWriter& w, std::string_view name) {
      const auto* data = reinterpret_cast<const std::byte*>(text.data());
      ASSERT_TRUE(w.add(name, std::span(data, text.size()), {})) << name;
    };
  };
  const std::string recorded = crypto::sha256_hex(std::string_view("the build"));
  struct Case {
    std::string name;
    Write write;
    bool found;
  };
  const std::vector<Case> cases = {
      {"the recorded build", [&](zip::ZipWriter& w) { content("the build")(w, "Vantle/bin/vantle.exe"); }, true},
      {"another build", [&](zip::ZipWriter& w) { content("another build")(w, "Vantle/bin/vantle.exe"); }, false},
      {"the name in another case", [&](zip::ZipWriter& w) { content("the build")(w, "Vantle/bin/Vantle.exe"); }, false},
      {"no executable", [&](zip::ZipWriter& w) { content("the build")(w, "Vantle/bin/vantle.dll"); }, false},
      {"beside the top folder", [&](zip::ZipWriter& w) { content("the build")(w, "bin/vantle.exe"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = write_archive(dir.path(), "exe-" + std::to_string(&c - cases.data()), c.write);
    auto found = find_recorded_vantle_executable(path, recorded);
    ASSERT_EQ(found.has_value(), c.found);
    if (!found) {
      EXPECT_EQ(found.error().kind, ManagedInstallError::Kind::invalid_artifact);
      continue;
    }
    EXPECT_EQ(found->sha256, recorded);
    EXPECT_EQ(found->size, 9u);
  }
  // An empty executable stands for no build, even when it is what was asked.
  const auto empty = write_archive(dir.path(), "empty", [&](zip::ZipWriter& w) { content("")(w, "Vantle/bin/vantle.exe"); });
  EXPECT_FALSE(find_recorded_vantle_executable(empty, crypto::sha256_hex(std::string_view(""))));
}

}  // namespace
}  // namespace ridod::managed
