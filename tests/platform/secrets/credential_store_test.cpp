// The credential store: secrets round-trip through the Secret Service of a
// private keyring and survive a new store (the next start), a second
// account is kept apart, erasing is final; without a Secret Service the
// store keeps secrets in memory only and a new store starts empty; a write
// the locked keyring refused is kept for the run, and once the keyring is
// unlocked again what it holds is read, not that copy.
//
// The same program runs twice: on a bus that leads nowhere (memory only)
// and under with_secret_service.sh, which sets RIDOD_EXPECT_SECRET_SERVICE.
// Each case runs in a process of its own: the bus client leaves GLib's
// threads running for the rest of its process, where a later case that
// forks a crash-point child would meet them.
#include "platform/secrets/credential_store.hpp"

#include <gtest/gtest.h>

#include <gio/gio.h>

#include <cstdlib>

#include "support/own_process_case.hpp"

namespace ridod::platform {
namespace {

bool secret_service_expected() { return std::getenv("RIDOD_EXPECT_SECRET_SERVICE") != nullptr; }

// The private keyring's default collection, locked and unlocked over the
// session bus as the desktop does it: locking needs no prompt, and the
// unlock hands the wrapper's password to the daemon over a plain session
// (a test keyring's password, so nothing is given away).
class TestKeyring {
public:
  TestKeyring() {
    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    expect_no_error(error, "the session bus");
    GVariant* alias = call("org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"));
    if (alias != nullptr) {
      const gchar* path = nullptr;
      g_variant_get(alias, "(&o)", &path);
      collection_ = path;
      g_variant_unref(alias);
    }
  }
  ~TestKeyring() {
    if (bus_ != nullptr) g_object_unref(bus_);
  }
  TestKeyring(const TestKeyring&) = delete;
  TestKeyring& operator=(const TestKeyring&) = delete;

  void lock() {
    const gchar* objects[] = {collection_.c_str()};
    GVariant* answer = call("org.freedesktop.Secret.Service", "Lock",
                            g_variant_new("(@ao)", g_variant_new_objv(objects, 1)));
    if (answer != nullptr) g_variant_unref(answer);
  }
  void unlock(std::string_view password) {
    GVariant* opened = call("org.freedesktop.Secret.Service", "OpenSession",
                            g_variant_new("(sv)", "plain", g_variant_new_string("")));
    ASSERT_NE(opened, nullptr);
    GVariant* output = nullptr;
    const gchar* session = nullptr;
    g_variant_get(opened, "(v&o)", &output, &session);
    GVariant* none = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1);
    GVariant* value = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1);
    GVariant* unlocked = call("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
                              g_variant_new("(o(o@ay@ays))", collection_.c_str(), session, none, value, "text/plain"));
    if (unlocked != nullptr) g_variant_unref(unlocked);
    g_variant_unref(output);
    g_variant_unref(opened);
  }
  bool locked() {
    GVariant* answer = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.secrets", collection_.c_str(), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (answer == nullptr) return false;
    GVariant* inner = nullptr;
    g_variant_get(answer, "(v)", &inner);
    const bool locked = g_variant_get_boolean(inner) != FALSE;
    g_variant_unref(inner);
    g_variant_unref(answer);
    return locked;
  }

private:
  static void expect_no_error(GError* error, std::string_view doing) {
    EXPECT_EQ(error, nullptr) << doing << ": " << (error != nullptr ? error->message : "");
    if (error != nullptr) g_error_free(error);
  }
  GVariant* call(const char* interface, const char* method, GVariant* arguments) {
    if (bus_ == nullptr) return nullptr;
    GError* error = nullptr;
    GVariant* answer = g_dbus_connection_call_sync(bus_, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                   interface, method, arguments, nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                                                   nullptr, &error);
    expect_no_error(error, method);
    return answer;
  }

  GDBusConnection* bus_ = nullptr;
  std::string collection_;
};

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

// A write the locked keyring refused is kept for this run; once the keyring
// is unlocked, the next write reaches it and reads answer what it holds,
// in this store and at the next start, never the copy kept before.
TEST(CredentialStoreTest, ReadsTheKeyringAgainOnceItTakesAWriteAfterARefusal) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::fresh_process);
  if (!secret_service_expected()) GTEST_SKIP() << "needs the private keyring of with_secret_service.sh";
  auto store = CredentialStore::open_system("com.ridod.lanternhall.test");
  ASSERT_EQ(store->backend(), CredentialBackend::secret_service);
  ASSERT_TRUE(store->write("token", "before/1").has_value());
  TestKeyring keyring;
  keyring.lock();
  ASSERT_TRUE(keyring.locked());
  ASSERT_TRUE(store->write("token", "refused/2").has_value());
  EXPECT_EQ(read_secret(*store, "token"), "refused/2");  // kept for the run
  keyring.unlock("test-keyring");
  ASSERT_FALSE(keyring.locked());
  ASSERT_TRUE(store->write("token", "taken/3").has_value());
  EXPECT_EQ(read_secret(*store, "token"), "taken/3");
  // What the keyring holds is what is read: another program's write there
  // (a second copy of the program signing in) is seen at once.
  auto second_copy = CredentialStore::open_system("com.ridod.lanternhall.test");
  EXPECT_EQ(read_secret(*second_copy, "token"), "taken/3");
  ASSERT_TRUE(second_copy->write("token", "other-copy/4").has_value());
  EXPECT_EQ(read_secret(*store, "token"), "other-copy/4");
  // Erasing leaves nothing behind in either.
  ASSERT_TRUE(store->erase("token").has_value());
  EXPECT_EQ(read_secret(*store, "token"), std::nullopt);
  EXPECT_EQ(read_secret(*second_copy, "token"), std::nullopt);
}

}  // namespace
}  // namespace ridod::platform
