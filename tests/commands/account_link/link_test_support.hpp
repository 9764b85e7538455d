// What the account-link tests share: a link store on a temporary local
// data folder with the real keyring (the Secret Service of the test's
// private session bus), a token as the API gives it, and a reader of the
// keyring items that goes through `secret-tool`, as a tool would.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/account_link/link_store.hpp"
#include "platform/secrets/credential_store.hpp"
#include "support/own_process_case.hpp"
#include "support/temp_dir.hpp"

namespace ridod::account_link::test {

inline constexpr std::string_view service_name = "com.ridod.lanternhall";

inline Token sample_token(std::string access = "access-1", std::string renew_at = "2098-01-01T00:00:00Z") {
  Token token;
  token.access_token = std::move(access);
  token.token_type = "bearer";
  token.expires_at = "2099-01-01T00:00:00Z";
  token.renew_at = std::move(renew_at);
  token.scope = {"profile"};
  token.account.name = "Exile";
  token.refresh_expires_at = "2099-06-01T00:00:00Z";
  token.client = {"tool-client", "dev@example.test"};
  return token;
}

// A fresh store whose saves are collected in `views`.
struct StoreFixture {
  testing::TempDir home;
  std::shared_ptr<LinkStore> store = std::make_shared<LinkStore>();
  std::shared_ptr<std::vector<View>> views = std::make_shared<std::vector<View>>();

  // The case runs where the keyring is: in a process of its own under the
  // private session bus unless this one runs under it already. Placed before
  // anything of the case's is made, so that a test process without the bus
  // makes nothing of it.
  StoreFixture() {
    (void)testing::place_case(testing::CaseNeeds::secret_service_session);
    store->local = home.path() / "local";
    store->credentials = platform::CredentialStore::open_keyring_only(std::string(service_name));
    store->on_save = [views = views](const View& view) { views->push_back(view); };
  }
  ~StoreFixture() {
    if (testing::case_runs_elsewhere()) return;
    // Items outlive the temporary folder: remove what the test made.
    for (const auto& id : {std::string("_lanternhall"), std::string("tool-a"), std::string("tool-b"),
                           std::string("tool-c")}) {
      (void)store->credentials->erase("RIDOD/" + id + "/poe");
    }
  }
  std::filesystem::path tool(std::string_view id) const { return store->local / "tools" / std::string(id); }
  std::filesystem::path link(std::string_view name) const { return store->local / "account-link" / std::string(name); }
};

// The item as another program reads it (none when there is none).
inline std::optional<std::string> read_item_with_secret_tool(std::string_view account) {
  const std::string command = "secret-tool lookup service " + std::string(service_name) + " account '" +
                              std::string(account) + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int status = ::pclose(pipe);
  if (status != 0) return std::nullopt;
  return out;
}

// Writes the item as another program writes it, through `secret-tool`
// with the attributes (the schema's name among them) the program's own
// items carry; true when it was stored.
inline bool store_item_with_secret_tool(std::string_view account, std::string_view bytes) {
  const std::string command = "secret-tool store --label=tool xdg:schema com.ridod.lanternhall.Credential service " +
                              std::string(service_name) + " account '" + std::string(account) + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "w");
  if (pipe == nullptr) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), pipe) == bytes.size();
  return ::pclose(pipe) == 0 && written;
}

}  // namespace ridod::account_link::test
