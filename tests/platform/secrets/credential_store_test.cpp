// The credential store: secrets round-trip through the Secret Service of a
// private keyring and survive a new store (the next start), a second
// account is kept apart, erasing is final; without a Secret Service the
// store keeps secrets in memory only and a new store starts empty.
//
// The same program runs twice: on a bus that leads nowhere (memory only)
// and under with_secret_service.sh, which sets RIDOD_EXPECT_SECRET_SERVICE.
// Each case runs in a process of its own: the bus client leaves GLib's
// threads running for the rest of its process, where a later case that
// forks a crash-point child would meet them.
#include "platform/secrets/credential_store.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/own_process_case.hpp"

namespace ridod::platform {
namespace {

bool secret_service_expected() { return std::getenv("RIDOD_EXPECT_SECRET_SERVICE") != nullptr; }

std::optional<std::string> read_secret(CredentialStore& store, std::string_view account) {
  auto read = store.read(account);
  EXPECT_TRUE(read.has_value());
  return read ? *read : std::nullopt;
}

TEST(CredentialStoreTest, OpensTheBackendTheSessionOffers) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::fresh_process);
  auto store = CredentialStore::open_system("com.ridod.lanternhall.test");
  EXPECT_EQ(store->backend(),
            secret_service_expected() ? CredentialBackend::secret_service : CredentialBackend::memory);
}

TEST(CredentialStoreTest, SecretsRoundTripAndEraseWithEitherBackend) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::fresh_process);
  auto store = CredentialStore::open_system("com.ridod.lanternhall.test");
  ASSERT_TRUE(store->erase("token").has_value());
  ASSERT_TRUE(store->erase("other").has_value());
  EXPECT_EQ(read_secret(*store, "token"), std::nullopt);
  ASSERT_TRUE(store->write("token", "abc/1700000000").has_value());
  ASSERT_TRUE(store->write("other", "second").has_value());
  EXPECT_EQ(read_secret(*store, "token"), "abc/1700000000");
  ASSERT_TRUE(store->write("token", "renewed/1800000000").has_value());
  EXPECT_EQ(read_secret(*store, "token"), "renewed/1800000000");
  ASSERT_TRUE(store->erase("token").has_value());
  EXPECT_EQ(read_secret(*store, "token"), std::nullopt);
  EXPECT_EQ(read_secret(*store, "other"), "second");
  ASSERT_TRUE(store->erase("token").has_value());  // erasing twice is fine
  ASSERT_TRUE(store->erase("other").has_value());
}

TEST(CredentialStoreTest, SecretsOutliveTheStoreOnlyInTheSecretService) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::fresh_process);
  {
    auto first = CredentialStore::open_system("com.ridod.lanternhall.test");
    ASSERT_TRUE(first->write("token", "kept/1").has_value());
  }
  auto next_start = CredentialStore::open_system("com.ridod.lanternhall.test");
  if (secret_service_expected()) {
    EXPECT_EQ(read_secret(*next_start, "token"), "kept/1");
    // Another program's items are not this one's.
    auto other_service = CredentialStore::open_system("com.example.other");
    EXPECT_EQ(read_secret(*other_service, "token"), std::nullopt);
  } else {
    EXPECT_EQ(read_secret(*next_start, "token"), std::nullopt);
  }
  ASSERT_TRUE(next_start->erase("token").has_value());
}

TEST(CredentialStoreTest, MemoryStoreNeverReachesTheKeyring) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::fresh_process);
  auto memory = CredentialStore::open_memory("com.ridod.lanternhall.test");
  EXPECT_EQ(memory->backend(), CredentialBackend::memory);
  ASSERT_TRUE(memory->write("token", "only-here").has_value());
  EXPECT_EQ(read_secret(*memory, "token"), "only-here");
  auto system = CredentialStore::open_system("com.ridod.lanternhall.test");
  EXPECT_EQ(read_secret(*system, "token"), std::nullopt);
}

}  // namespace
}  // namespace ridod::platform
