// The forms of the account link's commands and of its view event, as the
// front end's tests fake them: written here by the link's own writers
// into tests/wire (see support/wire/recorded_forms.hpp).
//
// Every link command answers the view as it was when the command was
// queued, and the worker pushes each later view as the event, both through
// `link_view_value`; a command is refused with `link_error_value`. The
// views are those the page tells apart: each binding state, each poll
// result, and the failures it shows (a credential refusal with the session
// revision it was made under, a rate limit with its retry time).
#include <gtest/gtest.h>

#include "commands/account_link/link_records.hpp"
#include "support/wire/recorded_forms.hpp"

namespace ridod::account_link {
namespace {

using testing::wire::RecordedForms;

struct NamedView {
  const char* name;
  View view;
};

std::vector<NamedView> link_views() {
  View bound{7, LinkBindingState::bound, "Exile", {"account:profile"}, "2026-05-01T08:30:00Z",
             "2026-08-01T08:30:00Z", std::nullopt, std::nullopt, LinkPollStatus::done, std::nullopt};
  View pending = bound;
  pending.state = LinkBindingState::pending;
  pending.authorization = std::nullopt;
  View reauth = bound;
  reauth.state = LinkBindingState::reauth_required;
  reauth.last_error = Code::reauth_required;
  reauth.authorization = std::nullopt;
  View authorizing{7, LinkBindingState::none, std::nullopt, {}, std::nullopt, std::nullopt, std::nullopt,
                   std::nullopt, LinkPollStatus::pending, std::nullopt};
  View denied = authorizing;
  denied.authorization = LinkPollStatus::denied;
  View expired = authorizing;
  expired.authorization = LinkPollStatus::expired;
  View failed = authorizing;
  failed.authorization = LinkPollStatus::failed;
  View credential = bound;
  credential.last_error = Code::credential_invalid;
  credential.authorization = std::nullopt;
  credential.auth_revision = 3;
  View limited = authorizing;
  limited.authorization = std::nullopt;
  limited.last_error = Code::rate_limited;
  limited.retry_at = "2026-05-01T08:31:30Z";
  // Signed in, nothing linked and no authorization asked for.
  View unlinked = authorizing;
  unlinked.authorization = std::nullopt;
  View unavailable = bound;
  unavailable.authorization = std::nullopt;
  unavailable.last_error = Code::upstream_unavailable;
  return {
      {"bound", bound},
      {"pending", pending},
      {"reauthRequired", reauth},
      {"none", View{}},
      {"signedInUnlinked", unlinked},
      {"authorizing", authorizing},
      {"denied", denied},
      {"expired", expired},
      {"failed", failed},
      {"credentialInvalid", credential},
      {"rateLimited", limited},
      {"upstreamUnavailable", unavailable},
  };
}

// A command only queues, so it refuses only with errors of its own making,
// which carry no HTTP status and no retry delay: the maker's refusals (a
// rate limit with its delay among them) reach the page in the view, as
// `lastError` and `retryAt`.
RecordedForms& add_refusals(RecordedForms& record, bool signed_in_only) {
  record.error("disabled", link_error_value(link_error(Code::disabled)))
      .error("storage", link_error_value(link_error(Code::storage)));
  if (signed_in_only) record.error("signedOut", link_error_value(link_error(Code::signed_out)));
  return record;
}

TEST(LinkWireForms, EveryCommandAnswersTheViewOrRefusesWithItsError) {
  const struct {
    const char* command;
    bool signed_in_only;
  } commands[] = {
      {"account_link_poe_connect", true}, {"account_link_poe_reconnect", true}, {"account_link_poe_retry", true},
      {"account_link_poe_unlink", true},  {"account_link_poe_cancel", false},
  };
  for (const auto& c : commands) {
    SCOPED_TRACE(c.command);
    auto record = RecordedForms::command(c.command);
    for (const auto& [name, view] : link_views()) record.answer(name, link_view_value(view));
    EXPECT_TRUE(add_refusals(record, c.signed_in_only).matches_checked_in());
  }
  // The status is read from the handle: only a missing one refuses.
  auto status = RecordedForms::command("account_link_poe_status");
  for (const auto& [name, view] : link_views()) status.answer(name, link_view_value(view));
  EXPECT_TRUE(status.error("storage", link_error_value(link_error(Code::storage))).matches_checked_in());
}

TEST(LinkWireForms, TheEventCarriesTheView) {
  auto record = RecordedForms::event("account-link://poe-state");
  for (const auto& [name, view] : link_views()) record.payload(name, link_view_value(view));
  EXPECT_TRUE(record.matches_checked_in());
}

}  // namespace
}  // namespace ridod::account_link
