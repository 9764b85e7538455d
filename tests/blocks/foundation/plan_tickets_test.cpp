// Registered plan operations: who may take an approval, and until when.
#include <gtest/gtest.h>

#include "blocks/foundation/plan_tickets.hpp"
#include "blocks/foundation/task_support.hpp"
#include "platform/system.hpp"

namespace ridod::blocks {
namespace {

using test::Page;

// Tests the life of a plan ticket: a caller from a reading group issues it, and a caller from the
// matching writing group takes it from the table by plan id and fingerprint. Each test gets its
// own table, page and manual clock, so a ticket ages just when the test moves the clock. Refusals
// come in two sorts: not_permitted for a wrong group, and unavailable for a mismatch, a used or
// late ticket, or a revoked permit.
struct TicketFixture : ::testing::Test {
  platform::ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1700000000))};
  platform::ScopedClock use{clock};
  RegisteredOperations table;
  Page page;
  UtcInstant deadline() const {
    // The cast fixes the unit at nanoseconds, because the tick of system_clock differs between
    // platforms. The clock is read at each call, so a deadline taken before set_wall stays where
    // it was.
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.wall_now()) + plan_ticket_lifetime;
  }
};

// The order matters: three refused takes come first, and the later success shows that none of them
// used the ticket up.
TEST_F(TicketFixture, OnlyTheWriterWithTheSameBindingTakesItOnce) {
  auto ticket = issue_expiring_ticket(table, page.caller(PermissionGroup::managed_read), deadline(), "fp");
  ASSERT_TRUE(ticket);
  EXPECT_EQ(ticket->plan_id.size(), 32u);
  EXPECT_EQ(ticket->plan_id.find_first_not_of("0123456789abcdef"), std::string::npos);

  auto reader = take_registered_operation(table, page.caller(PermissionGroup::managed_read), ticket->plan_id, "fp");
  ASSERT_FALSE(reader);
  EXPECT_EQ(reader.error(), TaskError::not_permitted);
  auto wrong_fp = take_registered_operation(table, page.caller(PermissionGroup::managed), ticket->plan_id, "other");
  ASSERT_FALSE(wrong_fp);
  EXPECT_EQ(wrong_fp.error(), TaskError::unavailable);
  // Group, plan id and fingerprint are all right here; the caller differs just in the 2 it is
  // built with, and that is enough to be refused.
  auto reloaded = take_registered_operation(table, page.caller(PermissionGroup::managed, test::scope_of("gta6"), 2),
                                            ticket->plan_id, "fp");
  ASSERT_FALSE(reloaded);
  EXPECT_EQ(reloaded.error(), TaskError::unavailable);
  // Peeking must leave the ticket in place, or the take that follows would fail.
  auto peeked = peek_registered_operation(table, page.caller(PermissionGroup::managed), ticket->plan_id, "fp");
  ASSERT_TRUE(peeked);
  EXPECT_EQ(peeked->expires_at, ticket->expires_at);

  auto taken = take_registered_operation(table, page.caller(PermissionGroup::managed), ticket->plan_id, "fp");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->writer, PermissionGroup::managed);
  EXPECT_EQ(taken->fingerprint, "fp");
  auto again = take_registered_operation(table, page.caller(PermissionGroup::managed), ticket->plan_id, "fp");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), TaskError::unavailable);
}

TEST_F(TicketFixture, ExpiredApprovalsAreRefused) {
  auto ticket = issue_expiring_ticket(table, page.caller(PermissionGroup::config_read), deadline(), "fp");
  ASSERT_TRUE(ticket);
  // The wall clock goes from 1700000000 to 1700000301, while the ticket keeps the deadline worked
  // out before the move.
  clock.set_wall(clock.wall_now() + std::chrono::seconds(301));
  auto late = take_registered_operation(table, page.caller(PermissionGroup::config), ticket->plan_id, "fp");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), TaskError::unavailable);
  // A deadline equal to the present moment already counts as past, so no ticket is issued.
  auto past = issue_expiring_ticket(table, page.caller(PermissionGroup::config_read),
                                    std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.wall_now()), "fp");
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error(), TaskError::unavailable);
}

TEST_F(TicketFixture, OtherGroupsAndEmptyReleasesCannotUseTickets) {
  auto save = issue_expiring_ticket(table, page.caller(PermissionGroup::save_read), deadline(), "fp");
  ASSERT_FALSE(save);
  EXPECT_EQ(save.error(), TaskError::not_permitted);
  auto no_release_reader = page.caller(PermissionGroup::managed_read);
  no_release_reader.binding.release_id.clear();
  auto ticket = issue_expiring_ticket(table, no_release_reader, deadline(), "fp");
  ASSERT_TRUE(ticket);
  // Both bindings have an empty release id and so agree with each other; the take is still
  // refused, which shows that two empty ids do not count as a match.
  auto writer = page.caller(PermissionGroup::managed);
  writer.binding.release_id.clear();
  auto taken = take_registered_operation(table, writer, ticket->plan_id, "fp");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), TaskError::unavailable);
  // Revoking comes last because callers built from this page are refused afterwards, which would
  // hide the reasons tested above.
  page.permit->revoke_permit();
  auto revoked = issue_expiring_ticket(table, page.caller(PermissionGroup::managed_read), deadline(), "fp");
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error(), TaskError::unavailable);
}

}  // namespace
}  // namespace ridod::blocks
