/*
 * Stores, finds and removes one secret per account through libsecret, with a map in memory as the
 * second place. The backend is chosen once, when the store is opened. Reads look in the map before
 * the keyring, so a secret that a failed keyring write left in the map wins over whatever the
 * keyring holds. One mutex is held for the whole of each read, write and erase, bus calls
 * included, so they run one at a time.
 */
#include "platform/secrets/credential_store.hpp"

#include <libsecret/secret.h>

namespace ridod::platform {
namespace {

// The attribute names must match those passed to each lookup, store and clear call, and the null
// name ends the list. The schema is static so that the returned pointer stays valid after the
// function ends.
const SecretSchema* credential_schema() {
  static const SecretSchema schema = {
      "com.ridod.lanternhall.Credential",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
  };
  return &schema;
}

// Takes ownership of a GError and renders it.
IoError take_secret_error(GError* error, std::string_view doing) {
  std::string message(doing);
  // Without an error object `doing` alone is the message. With one whose text is "timed out",
  // "reading the credential" becomes "reading the credential: timed out". The text is copied
  // before the free releases it.
  if (error != nullptr) {
    message += ": ";
    message += error->message;
    g_error_free(error);
  }
  return IoError::custom(IoErrorKind::other, std::move(message));
}

bool secret_service_answers() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (service == nullptr) {
    if (error != nullptr) g_error_free(error);
    return false;
  }
  g_object_unref(service);
  return true;
}

}  // namespace

// Only keyring-only stores are checked; others return ok without touching the bus. Callers already
// hold `mutex_`, which is not recursive, so this must not lock it.
Result<void, IoError> CredentialStore::refuse_locked_keyring() const {
  if (!keyring_only_) return ok;
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (service == nullptr) return fail(take_secret_error(error, "reaching the Secret Service"));
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  g_object_unref(service);
  if (collection == nullptr) {
    // No default keyring yet: the store creates one on the first write.
    if (error == nullptr) return ok;
    return fail(take_secret_error(error, "reading the default keyring"));
  }
  // Read before the unref, which may free the collection.
  const bool locked = secret_collection_get_locked(collection) != FALSE;
  g_object_unref(collection);
  if (locked) return fail(IoError::custom(IoErrorKind::permission_denied, "the keyring is locked"));
  return ok;
}

CredentialStore::CredentialStore(std::string service, CredentialBackend backend)
    : service_(std::move(service)), backend_(backend) {}

std::unique_ptr<CredentialStore> CredentialStore::open_system(std::string service) {
  const auto backend = secret_service_answers() ? CredentialBackend::secret_service : CredentialBackend::memory;
  return std::unique_ptr<CredentialStore>(new CredentialStore(std::move(service), backend));
}

std::unique_ptr<CredentialStore> CredentialStore::open_memory(std::string service) {
  return std::unique_ptr<CredentialStore>(new CredentialStore(std::move(service), CredentialBackend::memory));
}

std::unique_ptr<CredentialStore> CredentialStore::open_keyring_only(std::string service) {
  // No probe is made here: an unreachable Secret Service shows up as an error on later calls, not
  // as a switch to memory.
  auto store = std::unique_ptr<CredentialStore>(new CredentialStore(std::move(service), CredentialBackend::secret_service));
  store->keyring_only_ = true;
  return store;
}

CredentialBackend CredentialStore::backend() const { return backend_; }

Result<std::optional<std::string>, IoError> CredentialStore::read(std::string_view account) {
  std::lock_guard lock(mutex_);
  if (auto kept = memory_.find(account); kept != memory_.end()) return std::optional<std::string>(kept->second);
  if (backend_ == CredentialBackend::memory) return std::optional<std::string>();
  RIDOD_TRY_VOID(refuse_locked_keyring());
  // A string_view need not end in a null character, which the C call relies on.
  const std::string name(account);
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(credential_schema(), nullptr, &error, "service", service_.c_str(),
                                              "account", name.c_str(), nullptr);
  if (error != nullptr) return fail(take_secret_error(error, "reading the credential"));
  // Null without an error means no such item: an empty optional, not a failure.
  if (secret == nullptr) return std::optional<std::string>();
  std::string value(secret);
  // The value is copied first, because this clears and frees libsecret's buffer.
  secret_password_free(secret);
  return std::optional<std::string>(std::move(value));
}

Result<void, IoError> CredentialStore::write(std::string_view account, std::string_view secret) {
  std::lock_guard lock(mutex_);
  if (backend_ == CredentialBackend::secret_service) {
    RIDOD_TRY_VOID(refuse_locked_keyring());
    const std::string name(account);
    const std::string value(secret);
    const std::string label = service_ + " (" + name + ")";
    GError* error = nullptr;
    const gboolean stored =
        secret_password_store_sync(credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                   nullptr, &error, "service", service_.c_str(), "account", name.c_str(), nullptr);
    if (stored && error == nullptr) {
      // An entry left by an earlier fallback would otherwise hide the new secret, since `read`
      // asks the map first.
      memory_.erase(name);
      return ok;
    }
    if (keyring_only_) return fail(take_secret_error(error, "storing the credential"));
    // Kept for this run only: the keyring would not take it. An older
    // secret it still holds would come back at the next start, so it goes.
    if (error != nullptr) g_error_free(error);
    // A fresh pointer, because `error` may still hold the address just freed and GLib expects null
    // on entry.
    GError* clear_error = nullptr;
    (void)secret_password_clear_sync(credential_schema(), nullptr, &clear_error, "service", service_.c_str(),
                                     "account", name.c_str(), nullptr);
    if (clear_error != nullptr) g_error_free(clear_error);
  }
  memory_.insert_or_assign(std::string(account), std::string(secret));
  return ok;
}

Result<void, IoError> CredentialStore::erase(std::string_view account) {
  std::lock_guard lock(mutex_);
  // The map entry goes first, so it is gone even when the keyring then refuses.
  if (auto kept = memory_.find(account); kept != memory_.end()) memory_.erase(kept);
  if (backend_ == CredentialBackend::memory) return ok;
  RIDOD_TRY_VOID(refuse_locked_keyring());
  const std::string name(account);
  GError* error = nullptr;
  (void)secret_password_clear_sync(credential_schema(), nullptr, &error, "service", service_.c_str(), "account",
                                   name.c_str(), nullptr);
  // Only `error` decides: clearing a missing item returns false without setting it, and that
  // counts as removed.
  if (error != nullptr) return fail(take_secret_error(error, "removing the credential"));
  return ok;
}

}  // namespace ridod::platform
