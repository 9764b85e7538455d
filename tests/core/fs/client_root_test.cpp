// A client folder passes only as an existing directory, named by its
// canonical path; a file is refused with the fixed text, a missing path
// with the system's not-found error.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/fs/client_root.hpp"
#include "support/temp_dir.hpp"

namespace ridod::fs {
namespace {

namespace stdfs = std::filesystem;

TEST(ClientRoot, OnlyAnExistingDirectoryPasses) {
  ridod::testing::TempDir dir;
  const auto root = dir.path() / "game";
  stdfs::create_directories(root / "bin");
  std::ofstream(root / "client.exe") << "x";
  stdfs::create_directory_symlink(root, dir.path() / "link");
  const auto canonical = stdfs::canonical(root);
  struct Case {
    const char* name;
    stdfs::path path;
    bool passes;
    IoErrorKind kind;
    const char* message;  // null: the system's own wording
  };
  const Case cases[] = {
      {"the folder", root, true, IoErrorKind::other, nullptr},
      {"through a link", dir.path() / "link", true, IoErrorKind::other, nullptr},
      {"with a dot segment", root / "bin" / "..", true, IoErrorKind::other, nullptr},
      {"a file", root / "client.exe", false, IoErrorKind::not_a_directory, "client root is not a directory"},
      {"missing", root / "missing", false, IoErrorKind::not_found, nullptr},
  };
  for (const auto& c : cases) {
    const auto checked = check_client_root(c.path);
    ASSERT_EQ(checked.has_value(), c.passes) << c.name;
    if (c.passes) {
      EXPECT_EQ(*checked, canonical) << c.name;
      continue;
    }
    EXPECT_EQ(checked.error().kind(), c.kind) << c.name;
    if (c.message) {
      EXPECT_EQ(checked.error().message(), c.message) << c.name;
    } else {
      EXPECT_TRUE(checked.error().os_code().has_value()) << c.name;
    }
  }
}

}  // namespace
}  // namespace ridod::fs
