// Where the program keeps a secret it must find again at the next start
// (the sign-in token): the system's credential store, never a clear file.
//
// On Linux that is the Secret Service (GNOME Keyring, KWallet) reached over
// the session bus through libsecret; its items are stored under the
// program's own schema, keyed by a service and an account name. When no
// Secret Service answers (no session bus, no keyring daemon, a keyring that
// stays locked), the store keeps secrets in this process's memory only: the
// user signs in again at the next start. A failing Secret Service write
// falls back to memory in the same way, so a secret is never lost for the
// running program and never written anywhere readable.
//
// Calls may block on the bus: run them off the main thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/io_error.hpp"
#include "core/base/result.hpp"

namespace ridod::platform {

enum class CredentialBackend { secret_service, memory };

class CredentialStore {
public:
  // The Secret Service when one answers, else memory only. `service` names
  // the program's items ("com.ridod.lanternhall").
  static std::unique_ptr<CredentialStore> open_system(std::string service);
  // Memory only, for runs that must not touch the user's keyring.
  static std::unique_ptr<CredentialStore> open_memory(std::string service);
  // The Secret Service and nothing else, for secrets other programs read
  // there: every call fails when no Secret Service answers, a failed write
  // is an error (nothing is kept in memory), and a locked keyring is an
  // error at once (no unlock prompt is raised).
  static std::unique_ptr<CredentialStore> open_keyring_only(std::string service);

  virtual ~CredentialStore() = default;

  CredentialBackend backend() const;

  // The secret of `account`, or none.
  Result<std::optional<std::string>, IoError> read(std::string_view account);
  // Replaces the secret of `account`.
  Result<void, IoError> write(std::string_view account, std::string_view secret);
  // Removes it; a missing secret counts as removed.
  Result<void, IoError> erase(std::string_view account);

private:
  CredentialStore(std::string service, CredentialBackend backend);
  Result<void, IoError> refuse_locked_keyring() const;
  std::string service_;
  bool keyring_only_ = false;
  mutable std::mutex mutex_;
  CredentialBackend backend_;
  // Secrets kept in memory: all of them with the memory backend, those whose
  // Secret Service write failed otherwise.
  std::map<std::string, std::string, std::less<>> memory_;
};

}  // namespace ridod::platform
