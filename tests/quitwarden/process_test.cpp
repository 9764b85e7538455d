#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/fault_injection.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "qw_support.hpp"
#include "support/temp_dir.hpp"

namespace ridod::platform {
namespace {

using namespace std::chrono_literals;
using ridod::testing::Child;
using ridod::testing::TempDir;


class ProcessFacility : public ::testing::Test {
protected:
  TempDir temp;
  std::filesystem::path program = ridod::testing::copy_program(QW_FAKE_TARGET_2930, temp.path(), "app");
};

TEST_F(ProcessFacility, DescribesAStartedProcess) {
  Child child(program, {"--lifetime-ms", "5000"});

  const auto pids = list_process_ids();
  ASSERT_TRUE(pids);
  EXPECT_NE(std::find(pids->begin(), pids->end(), static_cast<std::uint32_t>(child.pid())), pids->end());
  EXPECT_NE(std::find(pids->begin(), pids->end(), current_process_id()), pids->end());

  const auto image = process_image_path(child.pid());
  ASSERT_TRUE(image);
  EXPECT_EQ(*image, std::filesystem::canonical(program));
  EXPECT_EQ(process_user_id(child.pid()).value_or(~0U), current_user_id());

  // The child started after this process, in the same boot.
  const auto started = process_start(child.pid());
  const auto own = process_start(current_process_id());
  ASSERT_TRUE(started);
  ASSERT_TRUE(own);
  EXPECT_EQ(started->boot_id, own->boot_id);
  EXPECT_GE(started->start_ticks, own->start_ticks);
  const auto created = process_creation_identity(child.pid());
  ASSERT_TRUE(created);
  EXPECT_EQ(*created, creation_identity(*started));
  // The same process always reads the same creation identity.
  EXPECT_EQ(process_creation_identity(child.pid()).value_or(0), *created);
}

TEST_F(ProcessFacility, ImageOfARemovedExecutableIsTheFileItWasStartedFrom) {
  Child child(program, {"--lifetime-ms", "5000"});
  const auto expected = std::filesystem::canonical(program);
  std::filesystem::remove(program);
  EXPECT_EQ(process_image_path(child.pid()).value_or(""), expected);
}

TEST_F(ProcessFacility, HandleWaitsAndEnds) {
  Child child(program, {"--lifetime-ms", "5000"});
  auto handle = ProcessHandle::open(child.pid());
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->pid(), static_cast<std::uint32_t>(child.pid()));
  EXPECT_EQ(handle->wait_for_exit(0ms).value_or(true), false);
  EXPECT_EQ(handle->wait_for_exit(30ms).value_or(true), false);
  EXPECT_TRUE(handle->may_terminate());
  ASSERT_TRUE(handle->terminate());
  EXPECT_EQ(handle->wait_for_exit(2000ms).value_or(false), true);
  const auto status = child.wait(2000ms);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
}

TEST_F(ProcessFacility, EndedProcessesCannotBeInspected) {
  Child child(program, {"--lifetime-ms", "1"});
  auto handle = ProcessHandle::open(child.pid());
  ASSERT_TRUE(handle);
  // Ended but not yet reaped: the handle says so and the image is gone.
  EXPECT_EQ(handle->wait_for_exit(3000ms).value_or(false), true);
  EXPECT_FALSE(process_image_path(child.pid()));
  ASSERT_TRUE(child.wait(2000ms));
  // Reaped: nothing is left to open.
  EXPECT_FALSE(ProcessHandle::open(child.pid()));
}

TEST(ProcessList, UnreadableListFails) {
  ScopedFaults faults;
  arm_fault(FsOp::list_dir, "/proc", 5);
  const auto pids = list_process_ids();
  ASSERT_FALSE(pids);
  EXPECT_EQ(pids.error().os_code(), 5);
}

TEST(PeerCredentials, NameTheProcessAtTheOtherEnd) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  const auto peer = socket_peer_credentials(fds[0]);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->pid, current_process_id());
  EXPECT_EQ(peer->uid, current_user_id());
  EXPECT_TRUE(peer_is_same_user(*peer));
  EXPECT_FALSE(peer_is_same_user({peer->pid, peer->uid + 1, peer->gid}));
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_FALSE(socket_peer_credentials(fds[0]));
}

}  // namespace
}  // namespace ridod::platform
