#include "commands/ledger_commands/ledger_commands.hpp"

#include <asio/post.hpp>

#include "commands/ledger/bookkeeping.hpp"
#include "commands/ledger/ledger_store.hpp"

namespace ridod::ledger_commands {

namespace {

Result<ledger::Ledger, std::string> read_ledger_for_query() {
  auto path = ledger::install_ledger_path();
  if (!path) return fail(std::move(path).error());
  return ledger::load_install_ledger(*path, ledger::DamagedLedger::leave);
}

// Reads the call's two arguments and answers the query's result on the
// runtime's workers; a missing or mistyped argument rejects at once.
template <class Query>
void answer_on_runtime(shell::CommandCall call, async::Runtime& runtime, Query query) {
  auto game_key = shell::command_argument<std::string>(call, "gameKey");
  if (!game_key) return call.resolver.reject(game_key.error());
  auto install = shell::command_argument<std::string>(call, "installPath");
  if (!install) return call.resolver.reject(install.error());
  asio::post(runtime.executor(),
             [resolver = call.resolver, query, k = std::move(*game_key), p = std::move(*install)] {
               auto answer = query(k, p);
               if (!answer) return resolver.reject(json::Value(std::move(answer).error()));
               resolver.resolve(json::Value(*answer));
             });
}

}  // namespace

Result<std::uint64_t, std::string> install_drift(std::string_view game_key, std::string_view install_path) {
  auto ledger = read_ledger_for_query();
  if (!ledger) return fail(std::move(ledger).error());
  return ledger::detect_install_drift(*ledger, game_key, install_path);
}

Result<bool, std::string> has_install_backup(std::string_view game_key, std::string_view install_path) {
  auto ledger = read_ledger_for_query();
  if (!ledger) return fail(std::move(ledger).error());
  return ledger::ledger_has_install(*ledger, game_key, install_path);
}

void answer_install_drift(shell::CommandCall call, async::Runtime& runtime) {
  answer_on_runtime(std::move(call), runtime,
                    [](const std::string& k, const std::string& p) { return install_drift(k, p); });
}

void answer_has_install_backup(shell::CommandCall call, async::Runtime& runtime) {
  answer_on_runtime(std::move(call), runtime,
                    [](const std::string& k, const std::string& p) { return has_install_backup(k, p); });
}

}  // namespace ridod::ledger_commands
