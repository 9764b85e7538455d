/*
 * Lets a test give files to another user and then run code as that user, which takes root. The
 * files are handed over first; run_as then runs the body in a forked child and learns the outcome
 * from its exit code, so nothing the body changes in memory reaches the test.
 */
#include "support/another_user.hpp"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ridod::testing {

bool can_act_as_other_users() { return ::geteuid() == 0; }

void hand_to(const std::filesystem::path& path, std::uint32_t uid, std::optional<unsigned> mode) {
  // lchown changes a link itself and not its target. The owner is set before the mode because a
  // change of owner can clear the set-id bits.
  ASSERT_EQ(::lchown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(uid)), 0)
      << path << ": " << std::strerror(errno);
  if (!mode) return;
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
  // chmod follows links and would change the target's mode.
  if (S_ISLNK(st.st_mode)) return;
  ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(*mode)), 0) << path << ": " << std::strerror(errno);
}

void hand_tree_to(const std::filesystem::path& path, std::uint32_t uid, std::optional<unsigned> folder_mode) {
  const bool folder = std::filesystem::is_directory(std::filesystem::symlink_status(path));
  hand_to(path, uid, folder ? folder_mode : std::nullopt);
  if (!folder) return;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    // is_directory follows links, so a link to a folder has to be excluded separately.
    const bool below_folder = it->is_directory(ec) && !it->is_symlink(ec);
    hand_to(it->path(), uid, below_folder ? folder_mode : std::nullopt);
  }
  ASSERT_FALSE(ec) << path << ": " << ec.message();
}

void run_as(std::uint32_t uid, const std::function<void()>& body) {
  // Text still in the buffers would be copied by the fork and printed twice.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0) << std::strerror(errno);
  if (child == 0) {
    const gid_t group = static_cast<gid_t>(uid);
    // The groups go first, since setuid gives up the right to change them. Exit code 90 tells this
    // failure from one in the body.
    if (::setgroups(1, &group) != 0 || ::setgid(group) != 0 || ::setuid(static_cast<uid_t>(uid)) != 0) ::_exit(90);
    int code = 0;
    try {
      body();
      code = ::testing::Test::HasFailure() ? 1 : 0;
    } catch (...) {
      code = 2;
    }
    // _exit does not flush the streams, so the text of failed checks would be lost.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the body as user " << uid << " ended by a signal";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the body as user " << uid
                                    << (WEXITSTATUS(status) == 90 ? " could not become that user" : " failed (above)");
}

}  // namespace ridod::testing
