/*
 * Turns the transaction journal into JSON text and back, with failures classified into a
 * RuntimeStatus from their display text. The two directions are built differently: writing drives
 * a json::Writer by hand, while reading goes through the record forms by way of one shared
 * template. Nothing ties the two together, so a field added to a struct has to be added to the
 * hand-written writer as well as to its form. No state is kept beyond the forms, which are built
 * once on first use.
 */
#include "commands/community_mods/transaction/transaction_records.hpp"

#include "commands/community_mods/transaction/receipts.hpp"

namespace ridod::mod_transaction {

// The order of the field calls matters, because it gives each member's position when a store
// arrives as an array: `entry` is element 0 and `receipt_existed` is element 4. Inserting a field
// in the middle shifts those after it.
const json::RecordForm<TransactionStore>& json_record(json::Tag<TransactionStore>) {
  static const auto declared =
      json::RecordForm<TransactionStore>("Store", json::Casing::snake, json::UnknownKeys::skip)
          .field("entry", &TransactionStore::entry)
          .field("stage", &TransactionStore::stage)
          .field("receipt_id", &TransactionStore::receipt_id)
          .field("existed", &TransactionStore::existed)
          .field("receipt_existed", &TransactionStore::receipt_existed);
  return declared;
}

const json::RecordForm<TransactionIndex>& json_record(json::Tag<TransactionIndex>) {
  static const auto declared =
      json::RecordForm<TransactionIndex>("Index", json::Casing::snake, json::UnknownKeys::skip)
          .field("schema", &TransactionIndex::schema)
          .field("game", &TransactionIndex::game)
          .field("root", &TransactionIndex::root)
          .field("install_id", &TransactionIndex::install_id)
          .field("state_existed", &TransactionIndex::state_existed)
          .field("committed", &TransactionIndex::committed)
          .field("stores", &TransactionIndex::stores)
          .field("created_dirs", &TransactionIndex::created_dirs);
  return declared;
}

// Stricter than the two journal records: an object holding a size, a sha256 and one more key does
// not read at all.
const json::RecordForm<Content>& json_record(json::Tag<Content>) {
  static const auto declared = json::RecordForm<Content>("Content", json::Casing::snake, json::UnknownKeys::refuse)
                                   .field("size", &Content::size)
                                   .field("sha256", &Content::sha256);
  return declared;
}

Result<std::string, RuntimeStatus> write_mod_transaction_index_text(const TransactionIndex& index) {
  json::Writer w;
  w.begin_object();
  w.key("schema");
  w.unsigned_int(index.schema);
  w.key("game");
  w.string(index.game);
  w.key("root");
  w.string(index.root);
  w.key("install_id");
  w.string(index.install_id);
  w.key("state_existed");
  w.boolean(index.state_existed);
  w.key("committed");
  w.boolean(index.committed);
  w.key("stores");
  w.begin_array();
  for (const auto& store : index.stores) {
    w.begin_object();
    w.key("entry");
    // The entry is already finished JSON, so it goes in verbatim; `string` would quote and escape
    // it. If the entry cannot be written, the function returns here and the partly built text is
    // dropped with the writer.
    w.raw(RIDOD_TRY(write_mod_entry_value_text(store.entry)));
    w.key("stage");
    w.string(store.stage);
    w.key("receipt_id");
    w.string(store.receipt_id);
    w.key("existed");
    w.boolean(store.existed);
    w.key("receipt_existed");
    w.boolean(store.receipt_existed);
    w.end_object();
  }
  w.end_array();
  w.key("created_dirs");
  w.begin_array();
  for (const auto& dir : index.created_dirs) w.string(dir);
  w.end_array();
  w.end_object();
  auto text = std::move(w).finish();
  if (!text) return fail(classify_failure_owned_text(text.error().display()));
  return std::move(*text);
}

namespace {
// T selects the record form through the `json_record` overloads above, so the three readers differ
// only in their type argument.
template <class T>
Result<T, RuntimeStatus> read_record_text(std::string_view text) {
  auto read = json::from_text<T>(text);
  if (!read) return fail(classify_failure_owned_text(read.error().display()));
  return std::move(*read);
}
}  // namespace

Result<TransactionIndex, RuntimeStatus> read_mod_transaction_index(std::string_view text) {
  return read_record_text<TransactionIndex>(text);
}
Result<TransactionStore, RuntimeStatus> read_mod_transaction_store(std::string_view text) {
  return read_record_text<TransactionStore>(text);
}
Result<Content, RuntimeStatus> read_content_size_sha256(std::string_view text) {
  return read_record_text<Content>(text);
}

}  // namespace ridod::mod_transaction
