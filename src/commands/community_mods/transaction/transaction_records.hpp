// The journal records of a community-mod transaction and the small
// `Content` record the managed installs share.
//
// What this unit promises:
// - "active.json" is written compactly in the fixed key order {"schema",
//   "game","root","install_id","state_existed","committed","stores",
//   "created_dirs"}, each store as {"entry","stage","receipt_id","existed",
//   "receipt_existed"}, the entry in the receipts' sorted value form.
// - The readers take an object by key or an array by position (8, 5 and 2
//   elements); every key is required; a repeated key is refused; unknown
//   keys are skipped in `Index` and `Store` and refused in `Content`. Only
//   white space may follow a whole record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "content_rules/mods_catalog.hpp"
#include "core/base/failure.hpp"
#include "core/base/result.hpp"
#include "core/json/json.hpp"

namespace ridod::mod_transaction {

struct TransactionStore {
  content_rules::ModEntry entry;
  std::string stage;
  std::string receipt_id;
  bool existed = false;
  bool receipt_existed = false;
};

struct TransactionIndex {
  std::uint8_t schema = 1;
  std::string game;
  std::string root;
  std::string install_id;
  bool state_existed = false;
  bool committed = false;
  std::vector<TransactionStore> stores;
  std::vector<std::string> created_dirs;
};

struct Content {
  std::uint64_t size = 0;
  std::string sha256;
  friend bool operator==(const Content&, const Content&) = default;
};

const json::RecordForm<TransactionStore>& json_record(json::Tag<TransactionStore>);
const json::RecordForm<TransactionIndex>& json_record(json::Tag<TransactionIndex>);
const json::RecordForm<Content>& json_record(json::Tag<Content>);

Result<std::string, RuntimeStatus> write_mod_transaction_index_text(const TransactionIndex& index);
Result<TransactionIndex, RuntimeStatus> read_mod_transaction_index(std::string_view text);
Result<TransactionStore, RuntimeStatus> read_mod_transaction_store(std::string_view text);
Result<Content, RuntimeStatus> read_content_size_sha256(std::string_view text);

}  // namespace ridod::mod_transaction
