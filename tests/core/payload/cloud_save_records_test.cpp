// The cloud-save engine's record files: exact texts written, and readers
// that take back exactly those keys.
#include "core/payload/cloud_save_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ridod::payload {
namespace {

// Gives the queue cases one scope with its install set. The refusal texts further down carry
// `"install":null` instead, and their expected errors concern other keys, so null is accepted
// there.
Scope scope() {
  Scope s;
  s.account = 7;
  s.game = "gta6";
  s.install = "i1";
  return s;
}

TEST(PreparedReceipt, TextAndRoundTrip) {
  // The size is 2^64 - 1, the largest u64. A path through a double or a signed integer would
  // change its digits, so the exact text and the round trip both guard the full range.
  const PreparedReceipt receipt{"aa11", 18446744073709551615ULL, "bb22"};
  const auto text = write_prepared_receipt(receipt).value();
  EXPECT_EQ(text, R"({"tree_sha256":"aa11","size":18446744073709551615,"sha256":"bb22"})");
  EXPECT_EQ(read_prepared_receipt(text).value(), receipt);
  // The array form carries no names, so position alone decides: tree hash, size, file hash, in the
  // order the keys are written. Reordering the record's fields would change what such a text
  // means.
  EXPECT_EQ(read_prepared_receipt(R"(["aa11",3,"bb22"])").value(), (PreparedReceipt{"aa11", 3, "bb22"}));
}

TEST(PreparedReceipt, Refusals) {
  // Each text breaks one rule and the rest of it is valid, so the message points at that rule. The
  // size must be an unsigned integer as written: `-1` is out of range, and `1.0` is refused by its
  // type although its value is whole.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"tree_sha256":"a","size":1,"sha256":"b","extra":1})",
       "unknown field `extra`, expected one of `tree_sha256`, `size`, `sha256`"},
      {R"({"tree_sha256":"a","sha256":"b"})", "missing field `size`"},
      {R"({"tree_sha256":"a","size":-1,"sha256":"b"})", "invalid value: integer `-1`, expected u64"},
      {R"({"tree_sha256":"a","size":1.0,"sha256":"b"})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"tree_sha256":"a","size":1,"size":1,"sha256":"b"})", "duplicate field `size`"},
  };
  for (const auto& [text, error] : cases) {
    auto read = read_prepared_receipt(text);
    ASSERT_FALSE(read) << text;
    // Only the start of the message is compared, which leaves the reader free to add more after
    // it.
    EXPECT_TRUE(read.error().display().starts_with(error)) << read.error().display();
  }
}

TEST(QueuedEntries, ProfileLeftOutAndAccountNull) {
  // The three entries cover the optional parts. `bare` has no profile and no account, `full` has a
  // profile without login or generation, and `with_login` has everything set.
  Queued bare{std::nullopt, "store-1", std::nullopt, "snap", "dig", true, false, true};
  CloudOrigin origin{scope(), "sk", 12, std::nullopt, std::nullopt};
  Queued full{origin, "store-2", 99, "snap2", "dig2", false, true, false};
  CloudOrigin complete{scope(), "sk", 13, LaunchLogin{"host-a", 4}, "gen-9"};
  Queued with_login{complete, "store-3", 5, "s", "d", false, false, false};

  const auto text = write_pending_queue({bare, full, with_login}).value();
  // Two kinds of absence are written differently. An unset account stays as `"account_id":null`,
  // while an unset profile, launch login or account generation drops its key altogether. The
  // profile, when there is one, comes first in the entry.
  EXPECT_EQ(text,
            R"([{"store":"store-1","account_id":null,"snapshot_id":"snap","digest":"dig","normal":true,)"
            R"("unobserved":false,"prior_authorized":true},)"
            R"({"profile":{"scope":{"account":7,"game":"gta6","install":"i1"},"store_key":"sk","durable_revision":12},)"
            R"("store":"store-2","account_id":99,"snapshot_id":"snap2","digest":"dig2","normal":false,"unobserved":true,)"
            R"("prior_authorized":false},)"
            R"({"profile":{"scope":{"account":7,"game":"gta6","install":"i1"},"store_key":"sk","durable_revision":13,)"
            R"("launch_login":{"host_instance":"host-a","login_revision":4},"account_generation":"gen-9"},)"
            R"("store":"store-3","account_id":5,"snapshot_id":"s","digest":"d","normal":false,"unobserved":false,)"
            R"("prior_authorized":false}])");
  EXPECT_EQ(read_pending_queue(text).value(), (std::vector<Queued>{bare, full, with_login}));
  // An empty queue is still an array, and the next case starts from this same text.
  EXPECT_EQ(write_pending_queue({}).value(), "[]");
}

TEST(QueuedEntries, OneEntryPerKindAndTakenOffBySnapshotAndKind) {
  // Entries differ only in snapshot id and the `normal` flag, so a comparison of whole queues
  // shows exactly which ones survived and where they stand.
  const auto entry = [](std::string id, bool normal) {
    return Queued{std::nullopt, "store", 1, std::move(id), "d", normal, false, false};
  };
  std::vector<Queued> queue = read_pending_queue("[]").value();
  EXPECT_TRUE(queue.empty());
  queue_upload_entry(queue, entry("n1", true));
  queue_upload_entry(queue, entry("c1", false));
  // `n2` has the same kind as `n1`, so it replaces it, but it goes to the end instead of taking
  // the old slot: n1, c1 becomes c1, n2. The entry of the other kind is untouched.
  queue_upload_entry(queue, entry("n2", true));
  EXPECT_EQ(queue, (std::vector<Queued>{entry("c1", false), entry("n2", true)}));
  const auto text = write_pending_queue(queue).value();
  EXPECT_EQ(read_pending_queue(text).value(), queue);
  // Another kind under the same id stays; the matching one goes.
  take_off_queued_entry(queue, "n2", false);
  // Both the id and the kind must match. `c1` has the kind asked for and `n2` the id, but neither
  // has both, so two entries remain.
  EXPECT_EQ(queue.size(), 2u);
  take_off_queued_entry(queue, "n2", true);
  EXPECT_EQ(queue, (std::vector<Queued>{entry("c1", false)}));
}

TEST(QueuedEntries, ReadersRefuseKeysTheyDoNotWrite) {
  // Holds the seven keys an entry needs, without braces, so a case can put one faulty key before
  // or after them and be refused for that key alone.
  const std::string tail = R"("store":"s","account_id":null,"snapshot_id":"x","digest":"d","normal":true,"unobserved":false,"prior_authorized":false)";
  // The strictness reaches into nested records: the profile and its launch login refuse stray keys
  // just as the entry does. A profile may be left out, but one given as null is refused, which
  // matches the writer, since it leaves the key out.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[{" + tail + R"(,"note":1}])", "unknown field `note`"},
      {R"([{"store":"s","account_id":1,"snapshot_id":"x","normal":true,"unobserved":false,"prior_authorized":false}])",
       "missing field `digest`"},
      {R"([{"store":"s","account_id":1,"snapshot_id":"x","digest":"d","normal":true,"unobserved":false}])",
       "missing field `prior_authorized`"},
      {"[{" + tail + R"(,"normal":true}])", "duplicate field `normal`"},
      {R"([{"profile":null,)" + tail + "}]", "invalid type: null"},
      {R"([{"profile":{"scope":{"account":7,"game":"g","install":null},"store_key":"k","durable_revision":1,"extra":0},)" +
           tail + "}]",
       "unknown field `extra`"},
      {R"([{"profile":{"scope":{"account":7,"game":"g","install":null},"store_key":"k"},)" + tail + "}]",
       "missing field `durable_revision`"},
      {R"([{"profile":{"scope":{"account":7,"game":"g","install":null},"store_key":"k","durable_revision":1,)"
       R"("launch_login":{"host_instance":"h","login_revision":1,"x":1}},)" +
           tail + "}]",
       "unknown field `x`"},
  };
  for (const auto& [text, error] : cases) {
    auto read = read_pending_queue(text);
    // The assertion ends the case on an accepted text, so `error()` below is read on a refusal
    // only.
    ASSERT_FALSE(read) << text;
    EXPECT_TRUE(read.error().display().starts_with(error)) << read.error().display();
  }
}

// The control plane's envelope: `data` read by the answer's own reader,
// other keys skipped, `data` once and required; an array of exactly one
// record is the same answer.
TEST(DataEnvelope, DownloadPlanAnswers) {
  // `data` stands between two keys the reader must step over, one of them holding a nested array,
  // so skipping has to consume a whole value and then go on.
  auto plan = read_download_plan_envelope(
      R"({"meta":{"x":[1,2]},"data":{"downloadId":"d1","sizeBytes":5,"url":"https://h/o","headers":{"A":"b"},"backupId":"b","sha256":"s"},"trace":null})");
  ASSERT_TRUE(plan) << plan.error().display();
  EXPECT_EQ(plan->download_id, "d1");
  EXPECT_EQ(plan->size_bytes, 5u);
  EXPECT_EQ(plan->headers, (std::map<std::string, std::string>{{"A", "b"}}));
  // The id alone is enough for a plan; an absent `url` reads as none. The last refused text below
  // is the reverse, a record with a size and no id.
  auto bare = read_download_plan_envelope(R"([{"downloadId":"d2"}])");
  ASSERT_TRUE(bare) << bare.error().display();
  EXPECT_EQ(bare->download_id, "d2");
  EXPECT_FALSE(bare->url);
  const char* refused[] = {
      R"({"other":1})",                                          // no data
      R"({"data":{"downloadId":"a"},"data":{"downloadId":"b"}})",  // data twice
      R"([])",                                                   // empty array
      R"([{"downloadId":"a"},{"downloadId":"b"}])",              // two records
      R"("data")",                                               // another type
      R"({"data":{"sizeBytes":1}})",                             // the record refuses
  };
  for (const char* text : refused) EXPECT_FALSE(read_download_plan_envelope(text)) << text;
  // This is the first refused text again, now for its message. The words are looked for anywhere
  // in it, not at its start as in the cases above.
  auto missing = read_download_plan_envelope(R"({"other":1})");
  EXPECT_NE(missing.error().display().find("missing field `data`"), std::string::npos) << missing.error().display();
}

}  // namespace
}  // namespace ridod::payload
