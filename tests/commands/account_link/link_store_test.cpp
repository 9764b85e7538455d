// The link state store on real folders and real keyring items: loading,
// publishing a generation to the tools, withdrawal, retirement, tool
// rejections, the size cap of an item, and the files' durability.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "commands/account_link/link_store.hpp"
#include "link_test_support.hpp"
#include "platform/sync_count.hpp"
#include "support/log_capture.hpp"
#include "support/own_process_case.hpp"

namespace ridod::account_link {
namespace {

using test::read_item_with_secret_tool;
using test::sample_token;
using testing::read_bytes;
using testing::write_bytes;

// Passed for both tool sets of a sync when neither tool is meant to leave.
const ToolIds both{"tool-a", "tool-b"};

// Both tool folders exist before each test, because the store makes no folder for a tool that has
// none: it would write no status file there.
class LinkStoreTest : public ::testing::Test, protected test::StoreFixture {
protected:
  void SetUp() override {
    std::filesystem::create_directories(tool("tool-a"));
    std::filesystem::create_directories(tool("tool-b"));
  }
  // Reads the record from disk again rather than trusting a copy in the test. On failure it marks
  // the test failed and returns an empty record, so the caller's checks still run. The tests call
  // it with no lock held, whereas they call load_poe_account_link_state with link_store_lock()
  // taken.
  Metadata load() {
    auto record = load_link_state_locked(*store);
    EXPECT_TRUE(record) << (record ? "" : code_wire_name(record.error().code));
    return record ? *record : Metadata{};
  }
  // Every successful call raises the generation by one, so the first token of a test is generation
  // 1. Owner 42 is the account id that later shows up in the publisher and owner files.
  void store_token(const Token& token = sample_token(), std::uint64_t owner = 42) {
    auto stored = store_link_token(*store, owner, token, both);
    ASSERT_TRUE(stored) << code_wire_name(stored.error().code);
  }
};

TEST_F(LinkStoreTest, NoFolderMeansTheEmptyRecord) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::secret_service_session);
  const auto record = load();
  EXPECT_EQ(record.gen, 0u);
  EXPECT_EQ(record.view, View{});
  EXPECT_FALSE(record.dirty);
}

// The generation is kept in two files. When the generation file is ahead, as 7 against 5 here, the
// higher number wins, so a number already given out is not used twice, and the dirty mark records
// that the two disagree.
TEST_F(LinkStoreTest, AGenerationFileAheadMakesTheRecordDirty) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::secret_service_session);
  write_bytes(link("poe-generation.json"), R"({"ver":1,"gen":7})");
  write_bytes(link("poe.json"), R"({"gen":5,"view":{"state":"none","scope":[]},"known":[],"dirty":false})");
  const auto record = load();
  EXPECT_EQ(record.gen, 7u);
  EXPECT_TRUE(record.dirty);
}

TEST_F(LinkStoreTest, BrokenFilesFailTheLoadWithStorage) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::secret_service_session);
  // One case each for an unknown version, an empty file, an unknown key and a tool id of the wrong
  // form. None of them may be read as the empty record, which is kept for files that do not exist.
  const struct {
    std::string_view name;
    std::string_view bytes;
  } cases[] = {
      {"poe-generation.json", R"({"ver":2,"gen":7})"},
      {"poe-generation.json", ""},
      {"poe.json", R"({"gen":5,"view":{"state":"none","scope":[]},"known":[],"dirty":false,"x":1})"},
      {"poe.json", R"({"gen":5,"view":{"state":"none","scope":[]},"known":["Bad_Id"],"dirty":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    // Removes what the case before left, so that only this case's file can make the load fail.
    std::filesystem::remove_all(store->local / "account-link");
    write_bytes(link(c.name), c.bytes);
    auto record = load_link_state_locked(*store);
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error(), link_error(Code::storage));
  }
}

// The reserved id names the program's own keyring item, so a tool called that would share its
// target name. It is refused on both ways in, from the stored list and from a direct call, and
// logged apart from ids that merely have a bad form.
TEST_F(LinkStoreTest, TheReservedIdIsRefusedAndLogged) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::secret_service_session);
  auto& log = testing::fresh_log();
  write_bytes(link("poe.json"), R"({"gen":5,"view":{"state":"none","scope":[]},"known":["_lanternhall"],"dirty":false})");
  EXPECT_EQ(load_link_state_locked(*store).error(), link_error(Code::storage));
  EXPECT_NE(log.tail().find("[account-link] result=reservedToolId"), std::string::npos);
  // Starts the log afresh, so the line looked for next cannot be the one the load wrote.
  testing::fresh_log();
  EXPECT_EQ(credential_target_name(std::string_view("_lanternhall")).error(), link_error(Code::invalid_tool));
  EXPECT_NE(log.tail().find("[account-link] result=reservedToolId"), std::string::npos);
  testing::fresh_log();
  for (std::string_view bad : {"", "Tool", "a_b", "-a", "a-", "a--b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}) {
    EXPECT_EQ(credential_target_name(bad).error(), link_error(Code::invalid_tool)) << bad;
  }
  EXPECT_EQ(log.tail().find("reservedToolId"), std::string::npos);
  // Forty characters is the longest id accepted; the run of a's in the list above is longer. The
  // temporary string lives until the end of the full expression, so the view into it stays valid
  // during the call.
  EXPECT_EQ(*credential_target_name(std::string_view(std::string(40, 'a'))), "RIDOD/" + std::string(40, 'a') + "/poe");
  // No tool id at all selects the program's own item. This is the only way to reach that name,
  // since passing the id as text is refused.
  EXPECT_EQ(*credential_target_name(std::nullopt), "RIDOD/_lanternhall/poe");
}

TEST_F(LinkStoreTest, ANewTokenIsPublishedToEveryEligibleTool) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::secret_service_session);
  auto& log = testing::fresh_log();
  store_token();
  const auto record = load();
  EXPECT_EQ(record.gen, 1u);
  EXPECT_FALSE(record.dirty);
  EXPECT_EQ(record.view.state, LinkBindingState::bound);
  EXPECT_EQ(record.view.account_id, 42u);
  EXPECT_EQ(record.known, (std::set<std::string>{"tool-a", "tool-b"}));
  // The program's own item and both tools' items must hold the same bytes, so one expected string
  // serves all three, and key order is part of the check.
  const std::string blob =
      R"({"ver":1,"gen":1,"accessToken":"access-1","expiresAt":"2099-01-01T00:00:00Z","scope":["profile"],)"
      R"("accountName":"Exile","clientId":"tool-client","contact":"dev@example.test"})";
  for (std::string_view account : {"RIDOD/_lanternhall/poe", "RIDOD/tool-a/poe", "RIDOD/tool-b/poe"}) {
    EXPECT_EQ(read_item_with_secret_tool(account), blob) << account;
  }
  EXPECT_EQ(read_bytes(link("poe-generation.json")), R"({"ver":1,"gen":1})");
  EXPECT_EQ(read_bytes(link("poe-publisher.json")), R"({"ver":1,"gen":1,"owner":42})");
  // The tool's owner file writes the account id as the string "42" under sub, while the publisher
  // file above keeps it as the number 42.
  EXPECT_EQ(read_bytes(tool("tool-a") / "poe-link-owner.json"), R"({"ver":1,"gen":1,"sub":"42"})");
  EXPECT_EQ(read_bytes(tool("tool-b") / "poe-link.json"),
            R"({"ver":1,"gen":1,"state":"bound","accountName":"Exile","scope":["profile"],)"
            R"("expiresAt":"2099-01-01T00:00:00Z"})");
  // Fields without a value are written as null rather than left out, unlike the tools' status
  // files, which leave them out.
  EXPECT_EQ(read_bytes(link("poe.json")),
            R"({"gen":1,"owner":42,"installId":null,"renewAt":"2098-01-01T00:00:00Z","view":{"accountId":42,)"
            R"("state":"bound","accountName":"Exile","scope":["profile"],"boundAt":null,)"
            R"("refreshExpiresAt":"2099-06-01T00:00:00Z","retryAt":null,"lastError":null,"authorization":null,)"
            R"("authRevision":null},"known":["tool-a","tool-b"],"dirty":false,"invalidating":false,"retry":null,)"
            R"("retryRefresh":false,"failureSource":null,"rejectedGen":null})");
  EXPECT_NE(log.tail().find("[account-link] tool=tool-a gen=1 result=ownerWritten"), std::string::npos);
  // The access token itself must never reach the log, though the tool and the generation do.
  EXPECT_EQ(log.tail().find("access-1"), std::string::npos);
  // Folders only the user reaches, files only the user reads.
  struct stat st {};
  ASSERT_EQ(::stat(tool("tool-a").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions. SetUp made this folder with the
  // default mode, so 0700 shows that the store narrowed it while publishing.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((tool("tool-a") / "poe-link.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(link("poe.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second generation replaces the first everywhere.
  store_token(sample_token("access-2"));
  EXPECT_EQ(load().gen, 2u);
  EXPECT_NE(read_item_with_secret_tool("RIDOD/tool-a/poe").value_or(std::string()).find(R"("gen":2,"accessToken":"access-2")"),
            std::string::npos);
  EXPECT_EQ(read_bytes(tool("tool-a") / "poe-link-owner.json"), R"({"ver":1,"gen":2,"sub":"42"})");
}

TEST_F(LinkStoreTest, AnItemHoldsAtMost2560Bytes) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::secret_service_session);
  // Measures the blob as it would be written for generation 1. The number's digits count towards
  // the size, so the result holds for any generation of one digit, which covers both stores in
  // this test.
  const auto blob_size = [](const Token& token) { return write_link_blob(Blob{1, 1, token.access_token, token.expires_at, token.scope, token.account.name, token.client.client_id, token.client.contact}).size(); };
  Token token = sample_token("a");
  // The token in use is one byte long, so the new length is the free space plus that byte. If the
  // blob measured 200 bytes, the token would get 2560 - 200 + 1 = 2361 bytes, and 199 + 2361 =
  // 2560.
  token.access_token = std::string(2560 - blob_size(token) + 1, 'a');
  ASSERT_EQ(blob_size(token), 2560u);
  store_token(token);
  EXPECT_EQ(read_item_with_secret_tool("RIDOD/_lanternhall/poe").value_or(std::string()).size(), 2560u);
  auto& log = testing::fresh_log();
  token.access_token += "a";
  auto refused = store_link_token(*store, 42, token, both);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), link_error(Code::blob_too_large));
  // The refused token must not use up a generation: the record still says 1, so the tools' files
  // and items stay in step with it.
  EXPECT_EQ(load().gen, 1u);
  EXPECT_NE(log.tail().find("[account-link] result=blobTooLarge bytes=2561"), std::string::npos);
  // The cap also holds for a direct write to one item, and nothing is left behind, not even a
  // shortened value.
  EXPECT_EQ(write_link_credential(*store, std::string_view("tool-c"), std::string(2561, 'x')).error(),
            link_error(Code::blob_too_large));
  EXPECT_FALSE(read_item_with_secret_tool("RIDOD/tool-c/poe"));
}

TEST_F(LinkStoreTest, UnchangedFilesAreNotWrittenAgain) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::secret_service_session);
  store_token();
  // This first sync may still write something. The flush count and the file time are taken after
  // it, so the three repeats are measured from a settled state.
  auto synced = sync_link_tools(*store, both, both, 1000, Publish::on, 42);
  ASSERT_TRUE(synced);
  const auto flushes = platform::flush_call_count();
  const auto stamp_before = std::filesystem::last_write_time(tool("tool-a") / "poe-link.json");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(sync_link_tools(*store, both, both, 1000, Publish::on, 42));
  EXPECT_EQ(platform::flush_call_count(), flushes);
  EXPECT_EQ(std::filesystem::last_write_time(tool("tool-a") / "poe-link.json"), stamp_before);
}

// A tool's item that holds other bytes than the current token is written
// again by every hand-over, not only one that is missing: an earlier
// generation (a keyring restored from a copy, a hand-over cut before this
// tool's turn), bytes the tool put there itself, or more bytes than any
// token of this program's can be (which no read of this program's takes).
// Both roads that hand the token over, the tool sync and a binding check,
// each with every kind.
TEST_F(LinkStoreTest, AToolItemHoldingOtherBytesIsHandedTheCurrentToken) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::secret_service_session);
  enum class Road : std::uint8_t { tool_sync, binding_check };
  enum class Held : std::uint8_t { earlier_generation, tool_bytes, oversized_tool_bytes };
  const struct {
    Road road;
    Held held;
  } cases[] = {{Road::tool_sync, Held::earlier_generation},      {Road::tool_sync, Held::tool_bytes},
               {Road::tool_sync, Held::oversized_tool_bytes},    {Road::binding_check, Held::earlier_generation},
               {Road::binding_check, Held::tool_bytes},          {Road::binding_check, Held::oversized_tool_bytes}};
  for (const auto& c : cases) {
    // Gives each pair its own number from 0 to 5: a binding check (1) with the tool's own bytes
    // (1) is 1 * 3 + 1 = 4.
    SCOPED_TRACE(static_cast<int>(c.road) * 3 + static_cast<int>(c.held));
    // Storing two tokens in each round makes a real earlier blob and a current one. The
    // generations run on across rounds, 1 and 2 first, then 3 and 4, so the blobs differ even
    // though the token texts repeat.
    store_token(sample_token("access-1"));
    const auto earlier = read_item_with_secret_tool("RIDOD/tool-a/poe");
    ASSERT_TRUE(earlier);
    store_token(sample_token("access-2"));
    const auto current = read_item_with_secret_tool("RIDOD/_lanternhall/poe");
    ASSERT_TRUE(current);
    ASSERT_NE(*current, *earlier);
    std::string other = *earlier;
    if (c.held == Held::tool_bytes) other = R"({"mine":true})";
    if (c.held == Held::oversized_tool_bytes) other = std::string(2561, 'x');
    // Written past the store, straight into the keyring, because the store itself would refuse the
    // 2561 bytes. The check after it makes sure the foreign bytes really are there before the
    // hand-over.
    ASSERT_TRUE(test::store_item_with_secret_tool("RIDOD/tool-a/poe", other));
    ASSERT_EQ(read_item_with_secret_tool("RIDOD/tool-a/poe"), other);

    if (c.road == Road::tool_sync) {
      ASSERT_TRUE(sync_link_tools(*store, both, both, 1000, Publish::on, 42));
    } else {
      // Repeats the account name, scope and refresh expiry expected of the stored token, so the
      // check confirms the link as it stands and the tool's item is what has to be put right.
      Binding binding;
      binding.bound = true;
      binding.account = ReplyAccount{"Exile"};
      binding.scope = {"profile"};
      binding.refresh_expires_at = "2099-06-01T00:00:00Z";
      ASSERT_TRUE(apply_link_binding(*store, binding, 1000, both, 42));
    }
    EXPECT_EQ(read_item_with_secret_tool("RIDOD/tool-a/poe"), current) << "the tool keeps bytes it was not handed";
    // The other tool's item was never touched and must still hold the current token afterwards.
    EXPECT_EQ(read_item_with_secret_tool("RIDOD/tool-b/poe"), current);
  }
}

TEST_F(LinkStoreTest, EveryLinkFileIsFlushedBeforeItsRenameAndTheFolderAfter) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::secret_service_session);
  const auto before = platform::flush_call_count();
  ASSERT_TRUE(set_link_owner(*store, 42, "0123456789abcdef0123456789abcdef"));
  // One new file: the temporary file's flush, then the folder's.
  EXPECT_EQ(platform::flush_call_count() - before, 2u);
  // The temporary name carries the process id. It must be gone afterwards, because the rename
  // turns that file into poe.json.
  EXPECT_FALSE(std::filesystem::exists(link(".poe.json.tmp-" + std::to_string(::getpid()))));
}

TEST_F(LinkStoreTest, ALeftToolIsRetired) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::secret_service_session);
  store_token();
  write_bytes(tool("tool-a") / "poe-rejected.json", R"({"ver":1,"gen":1,"status":401,"at":"2026-01-01T00:00:00Z"})");
  auto& log = testing::fresh_log();
  // tool-a is still in the record's known list but in neither set passed here, and that difference
  // is what retires it.
  ASSERT_TRUE(sync_link_tools(*store, {"tool-b"}, {"tool-b"}, 1000, Publish::on, 42));
  EXPECT_EQ(load().known, (std::set<std::string>{"tool-b"}));
  EXPECT_FALSE(std::filesystem::exists(tool("tool-a") / "poe-link-owner.json"));
  EXPECT_FALSE(std::filesystem::exists(tool("tool-a") / "poe-rejected.json"));
  // The status file is rewritten to none rather than deleted, so the tool can read that it has no
  // link any more. The generation stays 1.
  EXPECT_EQ(read_bytes(tool("tool-a") / "poe-link.json"), R"({"ver":1,"gen":1,"state":"none"})");
  EXPECT_FALSE(read_item_with_secret_tool("RIDOD/tool-a/poe"));
  EXPECT_TRUE(read_item_with_secret_tool("RIDOD/tool-b/poe"));
  EXPECT_NE(log.tail().find("tool=tool-a gen=1 result=ownerDeleted"), std::string::npos);
  // A tool whose folder is gone gets no new status file.
  std::filesystem::remove_all(tool("tool-b"));
  ASSERT_TRUE(sync_link_tools(*store, {}, {}, 1000, Publish::on, 42));
  // A missing folder does not fail the sync and is not made again, and the tool still leaves the
  // known list. Otherwise a removed tool would stay there for good.
  EXPECT_FALSE(std::filesystem::exists(tool("tool-b")));
  EXPECT_TRUE(load().known.empty());
}

TEST_F(LinkStoreTest, RevocationWithdrawsEverythingAndThenTakesTheFastPath) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::secret_service_session);
  store_token();
  ASSERT_TRUE(revoke_link(*store, LinkBindingState::none, Force::off));
  auto record = load();
  EXPECT_EQ(record.view.state, LinkBindingState::none);
  EXPECT_FALSE(record.view.account_name);
  EXPECT_FALSE(record.dirty);
  EXPECT_FALSE(record.invalidating);
  for (std::string_view account : {"RIDOD/_lanternhall/poe", "RIDOD/tool-a/poe", "RIDOD/tool-b/poe"}) {
    EXPECT_FALSE(read_item_with_secret_tool(account)) << account;
  }
  EXPECT_FALSE(std::filesystem::exists(tool("tool-a") / "poe-link-owner.json"));
  // Withdrawal keeps the generation at 1; only a newly stored token has raised it in these tests.
  EXPECT_EQ(read_bytes(tool("tool-a") / "poe-link.json"), R"({"ver":1,"gen":1,"state":"none"})");
  const auto flushes = platform::flush_call_count();
  const auto saves = views->size();
  // The link is already withdrawn and Force is off, so the second call does no work: no flush, and
  // no view published either. This differs from a save with unchanged files, which still publishes
  // its view.
  ASSERT_TRUE(revoke_link(*store, LinkBindingState::none, Force::off));
  EXPECT_EQ(platform::flush_call_count(), flushes);
  EXPECT_EQ(views->size(), saves);
}

// A pending link may come back for the same account, so its name and scope stay in the view. Going
// on to reauth_required drops both, even though the link had already been withdrawn.
TEST_F(LinkStoreTest, RevokingToPendingKeepsTheAccountFacts) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::secret_service_session);
  store_token();
  ASSERT_TRUE(revoke_link(*store, LinkBindingState::pending, Force::on));
  const auto record = load();
  EXPECT_EQ(record.view.account_name, "Exile");
  EXPECT_EQ(record.view.scope, std::vector<std::string>{"profile"});
  ASSERT_TRUE(revoke_link(*store, LinkBindingState::reauth_required, Force::on));
  EXPECT_FALSE(load().view.account_name);
  EXPECT_TRUE(load().view.scope.empty());
}

TEST_F(LinkStoreTest, ToolRejectionsAreJudged) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::secret_service_session);
  store_token();
  // Only the first report counts: version 1, the record's own generation, status 401, a UTC time
  // ending in Z and no further key. The fourth case names the same instant, since 08:00 at +08:00
  // is 00:00 UTC, and is still refused for its form.
  const struct {
    std::string_view bytes;
    bool current;
  } cases[] = {
      {R"({"ver":1,"gen":1,"status":401,"at":"2026-01-01T00:00:00Z"})", true},
      {R"({"ver":1,"gen":1,"status":403,"at":"2026-01-01T00:00:00Z"})", false},
      {R"({"ver":2,"gen":1,"status":401,"at":"2026-01-01T00:00:00Z"})", false},
      {R"({"ver":1,"gen":1,"status":401,"at":"2026-01-01T08:00:00+08:00"})", false},
      {R"({"ver":1,"gen":1,"status":401,"at":"soon"})", false},
      {R"({"ver":1,"gen":0,"status":401,"at":"2026-01-01T00:00:00Z"})", false},
      {R"({"ver":1,"gen":1,"status":401,"at":"2026-01-01T00:00:00Z","tool":"a"})", false},
  };
  const auto record = load();
  for (const auto& c : cases) {
    // Folds the verdict into yes or no, so the table does not tell the different reasons for
    // ignoring a report apart.
    EXPECT_EQ(judge_rejection(c.bytes, record) == RejectionVerdict::current, c.current) << c.bytes;
  }
  // Ignored reports are logged and deleted at once.
  auto& log = testing::fresh_log();
  write_bytes(tool("tool-b") / "poe-rejected.json", cases[1].bytes);
  auto scan = consume_tool_rejections(*store);
  ASSERT_TRUE(scan);
  EXPECT_FALSE(scan->found);
  EXPECT_FALSE(std::filesystem::exists(tool("tool-b") / "poe-rejected.json"));
  EXPECT_NE(log.tail().find("tool=tool-b gen=1 result=rejectedIgnored"), std::string::npos);
  // A current one is kept, withdraws the link (state pending), and is
  // ignored the next time.
  write_bytes(tool("tool-a") / "poe-rejected.json", cases[0].bytes);
  scan = consume_tool_rejections(*store);
  ASSERT_TRUE(scan);
  EXPECT_TRUE(scan->found);
  EXPECT_EQ(scan->gen, 1u);
  // The file outlives the scan that acts on it. What prevents a second withdrawal is rejected_gen
  // in the record, which now holds generation 1.
  EXPECT_TRUE(std::filesystem::exists(tool("tool-a") / "poe-rejected.json"));
  EXPECT_EQ(load().view.state, LinkBindingState::pending);
  EXPECT_EQ(load().rejected_gen, 1u);
  EXPECT_FALSE(read_item_with_secret_tool("RIDOD/tool-a/poe"));
  // The same file with the same generation is now ignored, because the record already names that
  // generation as rejected, and this time it is deleted.
  scan = consume_tool_rejections(*store);
  ASSERT_TRUE(scan);
  EXPECT_FALSE(scan->found);
  EXPECT_FALSE(std::filesystem::exists(tool("tool-a") / "poe-rejected.json"));
}

TEST_F(LinkStoreTest, ClearingRejectionsDeletesOnlyThatGeneration) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::secret_service_session);
  store_token();
  // Only gen decides here. This report has no version or status and carries an unknown key, so
  // judge_rejection would not accept it, yet clearing generation 1 still deletes it.
  write_bytes(tool("tool-a") / "poe-rejected.json", R"({"gen":1,"whatever":[1,2]})");
  write_bytes(tool("tool-b") / "poe-rejected.json", R"({"gen":2})");
  ASSERT_TRUE(clear_tool_rejections(*store, 1));
  EXPECT_FALSE(std::filesystem::exists(tool("tool-a") / "poe-rejected.json"));
  EXPECT_TRUE(std::filesystem::exists(tool("tool-b") / "poe-rejected.json"));
}

TEST_F(LinkStoreTest, UninstallsClearTheLinkOrDetachOneTool) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::secret_service_session);
  store_token();
  {
    std::lock_guard lock(link_store_lock());
    auto record = *load_poe_account_link_state(*store);
    ASSERT_TRUE(detach_tool_from_link(*store, record, "tool-b"));
  }
  EXPECT_FALSE(read_item_with_secret_tool("RIDOD/tool-b/poe"));
  EXPECT_FALSE(std::filesystem::exists(tool("tool-b") / "poe-link-owner.json"));
  EXPECT_TRUE(read_item_with_secret_tool("RIDOD/tool-a/poe"));
  EXPECT_EQ(load().known, (std::set<std::string>{"tool-a"}));
  {
    std::lock_guard lock(link_store_lock());
    auto record = *load_poe_account_link_state(*store);
    // Clearing withdraws the whole link, the program's own item included, whereas the detach above
    // took only tool-b's item and left tool-a linked.
    ASSERT_TRUE(clear_link_state(*store, record));
  }
  EXPECT_EQ(load().view.state, LinkBindingState::none);
  EXPECT_FALSE(read_item_with_secret_tool("RIDOD/_lanternhall/poe"));
  EXPECT_FALSE(read_item_with_secret_tool("RIDOD/tool-a/poe"));
  EXPECT_EQ(read_bytes(tool("tool-a") / "poe-link.json"), R"({"ver":1,"gen":1,"state":"none"})");
}

TEST_F(LinkStoreTest, StatusFilesCarryRetryTimesOnlyWhilePending) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::secret_service_session);
  // Built by hand and never saved: the status writer works from the record it is given, not from
  // the one on disk.
  Metadata record;
  record.gen = 3;
  record.view.state = LinkBindingState::bound;
  record.view.retry_at = "2026-01-01T00:00:30Z";
  std::lock_guard lock(link_store_lock());
  ASSERT_TRUE(write_tool_link_status(*store, record, "tool-a", std::nullopt, FolderCheck::check));
  // retry_at is set in the record but left out of the file, because a bound link has nothing to
  // wait for. The same value appears once the state is pending.
  EXPECT_EQ(read_bytes(tool("tool-a") / "poe-link.json"), R"({"ver":1,"gen":3,"state":"bound"})");
  record.view.state = LinkBindingState::pending;
  ASSERT_TRUE(write_tool_link_status(*store, record, "tool-a", std::nullopt, FolderCheck::check));
  EXPECT_EQ(read_bytes(tool("tool-a") / "poe-link.json"),
            R"({"ver":1,"gen":3,"state":"pending","retryAt":"2026-01-01T00:00:30Z"})");
  // tool-c has no folder. The call succeeds all the same, and writes nothing.
  ASSERT_TRUE(write_tool_link_status(*store, record, "tool-c", std::nullopt, FolderCheck::check));
  EXPECT_FALSE(std::filesystem::exists(tool("tool-c")));
  // One more than the largest value would wrap to 0 and make the next token look older than every
  // one before it, so the bump fails instead.
  record.gen = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(bump_link_generation(*store, record).error(), link_error(Code::storage));
}

TEST_F(LinkStoreTest, AnotherUsersFolderIsRefused) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::secret_service_session);
  // Giving a folder to another user takes a privilege that an ordinary account lacks, so the test
  // is skipped where chown fails.
  if (::chown(tool("tool-a").c_str(), 65534, 65534) != 0) GTEST_SKIP() << "cannot hand a folder to another user here";
  Metadata record;
  record.gen = 1;
  std::lock_guard lock(link_store_lock());
  EXPECT_EQ(write_tool_link_status(*store, record, "tool-a", std::nullopt, FolderCheck::check).error(),
            link_error(Code::storage));
}

TEST_F(LinkStoreTest, SavesPublishTheViewWithTheRevisionButStoreNone) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::secret_service_session);
  std::lock_guard lock(link_store_lock());
  auto record = *load_poe_account_link_state(*store);
  record.owner = 9;
  record.view.auth_revision = 4;
  // The saved file gets null for the revision, while the callback sees 4. The published account
  // id, 9, comes from the record's owner, as this test never sets it in the view.
  ASSERT_TRUE(save_link_state(*store, record));
  EXPECT_NE(read_bytes(link("poe.json")).find(R"("authRevision":null)"), std::string::npos);
  ASSERT_FALSE(views->empty());
  EXPECT_EQ(views->back().auth_revision, 4u);
  EXPECT_EQ(views->back().account_id, 9u);
  // Only the revision changed: nothing is written, the callback still runs.
  const auto flushes = platform::flush_call_count();
  record.view.auth_revision = 5;
  ASSERT_TRUE(save_link_state(*store, record));
  EXPECT_EQ(platform::flush_call_count(), flushes);
  EXPECT_EQ(views->back().auth_revision, 5u);
  // The file still says null, so the 5 comes from what the store keeps in memory, not from disk.
  EXPECT_EQ(load_poe_account_link_state(*store)->view.auth_revision, 5u);
}

}  // namespace
}  // namespace ridod::account_link
