// The account link's records byte for byte: what the page, the tools and
// the stored files see, and which texts the readers refuse.
#include <gtest/gtest.h>

#include "commands/account_link/link_records.hpp"

namespace ridod::account_link {
namespace {

TEST(LinkRecords, TheEmptyViewAndAStorageErrorAreWrittenWithEveryKey) {
  EXPECT_EQ(write_account_link_view(View{}),
            R"({"accountId":null,"state":"none","accountName":null,"scope":[],"boundAt":null,)"
            R"("refreshExpiresAt":null,"retryAt":null,"lastError":null,"authorization":null,"authRevision":null})");
  EXPECT_EQ(write_link_error(link_error(Code::storage)), R"({"code":"STORAGE","httpStatus":null,"retrySeconds":null})");
  EXPECT_EQ(write_link_error(LinkError{Code::rate_limited, 429, 30}),
            R"({"code":"RATE_LIMITED","httpStatus":429,"retrySeconds":30})");
}

TEST(LinkRecords, AFullViewKeepsItsKeyOrderAndNames) {
  View view{7, LinkBindingState::reauth_required, "Exile", {"b", "a"}, "2026-01-01T00:00:00Z",
            "2026-02-01T00:00:00Z", "2026-01-01T00:01:00Z", Code::upstream_rate_limited, LinkPollStatus::expired, 3};
  EXPECT_EQ(write_account_link_view(view),
            R"({"accountId":7,"state":"reauthRequired","accountName":"Exile","scope":["b","a"],)"
            R"("boundAt":"2026-01-01T00:00:00Z","refreshExpiresAt":"2026-02-01T00:00:00Z",)"
            R"("retryAt":"2026-01-01T00:01:00Z","lastError":"UPSTREAM_RATE_LIMITED","authorization":"expired",)"
            R"("authRevision":3})");
}

TEST(LinkRecords, CodesHaveWireAndLogNames) {
  const struct {
    Code code;
    std::string_view wire;
    std::string_view log;
  } cases[] = {
      {Code::disabled, "DISABLED", "Disabled"},
      {Code::upstream_rate_limited, "UPSTREAM_RATE_LIMITED", "UpstreamRateLimited"},
      {Code::invalid_authorize_url, "INVALID_AUTHORIZE_URL", "InvalidAuthorizeUrl"},
      {Code::credential_store, "CREDENTIAL_STORE", "CredentialStore"},
      {Code::busy, "BUSY", "Busy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code_wire_name(c.code), c.wire);
    EXPECT_EQ(format_link_code(c.code), c.log);
    EXPECT_EQ(match_link_error_code_name(c.wire), c.code);
  }
  EXPECT_FALSE(match_link_error_code_name("RateLimited"));
  EXPECT_FALSE(match_link_error_code_name("rate_limited"));
  EXPECT_FALSE(match_link_error_code_name(" RATE_LIMITED"));
  EXPECT_EQ(read_link_error_code(*json::from_text<json::Value>(R"({"NOT_BOUND":null})")), Code::not_bound);
  EXPECT_FALSE(read_link_error_code(json::Value(std::uint64_t{3})));
}

TEST(LinkRecords, TheBlobIsWrittenWithItsEightKeysAndRefusesAnyOther) {
  const Blob blob{1, 4, "tok\"en", "2026-01-01T00:00:00Z", {"profile"}, "Exile", "client", "contact@example.test"};
  const auto text = write_link_blob(blob);
  EXPECT_EQ(text, R"({"ver":1,"gen":4,"accessToken":"tok\"en","expiresAt":"2026-01-01T00:00:00Z",)"
                  R"("scope":["profile"],"accountName":"Exile","clientId":"client","contact":"contact@example.test"})");
  EXPECT_EQ(*read_link_record<Blob>(text), blob);
  auto extra = text;
  extra.insert(extra.size() - 1, R"(,"tool":"x")");
  EXPECT_FALSE(read_link_record<Blob>(extra));
}

TEST(LinkRecords, TheLinkRecordWritesTwelveKeysAndReadsKnownAsASet) {
  Metadata record;
  record.gen = 5;
  record.owner = 9;
  record.known = {"b-tool", "a-tool"};
  record.retry = LinkRetryCause::rate_limit;
  record.failure_source = LinkFailureSource::refresh;
  record.view.account_id = 9;
  const auto text = write_link_record(record);
  EXPECT_EQ(text, R"({"gen":5,"owner":9,"installId":null,"renewAt":null,"view":{"accountId":9,"state":"none",)"
                  R"("accountName":null,"scope":[],"boundAt":null,"refreshExpiresAt":null,"retryAt":null,)"
                  R"("lastError":null,"authorization":null,"authRevision":null},"known":["a-tool","b-tool"],)"
                  R"("dirty":false,"invalidating":false,"retry":"rateLimit","retryRefresh":false,)"
                  R"("failureSource":"refresh","rejectedGen":null})");
  EXPECT_EQ(*read_link_record<Metadata>(text), record);
  // Duplicates collapse; the flags with a default may be missing.
  auto read = read_link_record<Metadata>(
      R"({"gen":1,"view":{"state":"bound","scope":[],"future":{"x":[1]}},"known":["a","a"],"dirty":true})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->known.size(), 1u);
  EXPECT_FALSE(read->invalidating);
  EXPECT_EQ(read->view.state, LinkBindingState::bound);
}

TEST(LinkRecords, StoredRecordsRefuseWhatTheyDoNotKnow) {
  const std::string_view refused[] = {
      R"({"gen":1,"view":{"state":"none","scope":[]},"known":[],"dirty":false,"extra":1})",
      R"({"gen":1,"view":{"state":"None","scope":[]},"known":[],"dirty":false})",
      R"({"gen":1,"view":{"state":"none","scope":[]},"known":[],"dirty":null})",
      R"({"gen":1,"view":{"state":"none","scope":[]},"known":[],"dirty":false,"invalidating":null})",
      R"({"gen":-1,"view":{"state":"none","scope":[]},"known":[],"dirty":false})",
      R"({"gen":1,"gen":2,"view":{"state":"none","scope":[]},"known":[],"dirty":false})",
      R"({"gen":1,"view":{"state":"none","scope":[]},"known":[],"dirty":false,"failureSource":"Binding"})",
      R"({"gen":1,"view":{"state":"none","scope":[]},"known":[],"dirty":false} x)",
  };
  for (auto text : refused) EXPECT_FALSE(read_link_record<Metadata>(text)) << text;
  EXPECT_FALSE(read_link_record<Generation>(R"({"ver":256,"gen":1})"));
  EXPECT_FALSE(read_link_record<Publisher>(R"({"ver":1,"gen":1,"owner":1,"x":0})"));
}

TEST(LinkRecords, AToolStatusFileLeavesAbsentValuesOut) {
  LinkStatusView status;
  status.gen = 3;
  status.state = LinkBindingState::pending;
  EXPECT_EQ(write_link_record(status), R"({"ver":1,"gen":3,"state":"pending"})");
  status.account_name = "Exile";
  status.scope = std::vector<std::string>{"profile"};
  status.expires_at = "2026-01-01T00:00:00Z";
  status.retry_at = "2026-01-01T00:00:30Z";
  EXPECT_EQ(write_link_record(status),
            R"({"ver":1,"gen":3,"state":"pending","accountName":"Exile","scope":["profile"],)"
            R"("expiresAt":"2026-01-01T00:00:00Z","retryAt":"2026-01-01T00:00:30Z"})");
  EXPECT_EQ(write_link_record(LinkOwnerStamp{1, 3, "42"}), R"({"ver":1,"gen":3,"sub":"42"})");
  EXPECT_EQ(write_link_record(Publisher{1, 3, 42}), R"({"ver":1,"gen":3,"owner":42})");
  EXPECT_EQ(write_link_record(Generation{1, 3}), R"({"ver":1,"gen":3})");
}

TEST(LinkRecords, RejectionReportsAreReadStrictly) {
  const struct {
    std::string_view text;
    bool readable;
  } cases[] = {
      {R"({"ver":1,"gen":2,"status":401,"at":"2026-01-01T00:00:00Z"})", true},
      {R"([1,2,401,"2026-01-01T00:00:00Z"])", true},
      {R"( {"ver":1,"gen":2,"status":401,"at":"x"} )", true},
      {R"({"ver":256,"gen":2,"status":401,"at":"x"})", false},
      {R"({"ver":1,"gen":2,"status":65536,"at":"x"})", false},
      {R"({"ver":1,"gen":-1,"status":401,"at":"x"})", false},
      {R"({"ver":1,"gen":1.5,"status":401,"at":"x"})", false},
      {R"({"ver":1,"gen":2,"status":401,"at":"x","tool":"t"})", false},
      {R"({"ver":1,"gen":2,"status":401})", false},
      {R"({"ver":1,"gen":2,"status":401,"at":"x"}x)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(static_cast<bool>(read_link_record<Rejected>(c.text)), c.readable) << c.text;
}

TEST(LinkRecords, RepliesSkipUnknownMembersAndRefuseBadForms) {
  const std::string token =
      R"({"accessToken":"a","tokenType":"bearer","expiresAt":"2026-01-01T00:00:00Z","renewAt":"2026-01-01T00:00:00Z",)"
      R"("scope":[],"account":{"name":"n"},"refreshExpiresAt":"2026-01-01T00:00:00Z","client":{"clientId":"c","contact":"m"}})";
  EXPECT_TRUE(json::from_text<Poll>(R"({"status":"done","token":)" + token + R"(,"more":{"a":[1,{}]}})"));
  EXPECT_FALSE(json::from_text<Poll>(R"({"status":"Done"})"));
  EXPECT_FALSE(json::from_text<Poll>(R"({"status":"waiting"})"));
  EXPECT_FALSE(json::from_text<Poll>(R"({"status":"pending","status":"done"})"));
  auto no_token = json::from_text<Poll>(R"({"status":"pending","token":null})");
  ASSERT_TRUE(no_token);
  EXPECT_FALSE(no_token->token);
  EXPECT_FALSE(json::from_text<Reply>(R"({"token":null})"));
  EXPECT_FALSE(json::from_text<Token>(R"({"accessToken":"a","tokenType":"bearer","expiresAt":"x","renewAt":"x",)"
                                      R"("scope":"s","account":{"name":"n"},"refreshExpiresAt":"x","client":{"clientId":"c","contact":"m"}})"));
  for (auto delay : {"1500.0", "\"1500\"", "-1"}) {
    EXPECT_FALSE(json::from_text<Grant>(std::string(R"({"requestId":"r","authorizeUrl":"u","expiresAt":"x","pollAfterMs":)") +
                                        delay + "}"))
        << delay;
  }
  auto binding = json::from_text<Binding>(R"({"bound":false})");
  ASSERT_TRUE(binding);
  EXPECT_TRUE(binding->scope.empty());
  EXPECT_FALSE(binding->account);
  EXPECT_FALSE(json::from_text<Binding>(R"({"bound":false,"scope":null})"));
  EXPECT_TRUE(json::from_text<Binding>("{\"bound\":false} \n\t"));
}

TEST(LinkRecords, ZeroOffsetTimesOnly) {
  EXPECT_TRUE(is_zero_offset_rfc3339("2026-01-01T00:00:00Z"));
  EXPECT_TRUE(is_zero_offset_rfc3339("2026-01-01T00:00:00+00:00"));
  EXPECT_FALSE(is_zero_offset_rfc3339("2026-01-01T08:00:00+08:00"));
  EXPECT_FALSE(is_zero_offset_rfc3339("yesterday"));
  EXPECT_EQ(format_utc_seconds(30), "1970-01-01T00:00:30Z");
}

}  // namespace
}  // namespace ridod::account_link
