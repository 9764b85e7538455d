/*
 * Checks the signature of a document over its raw bytes, then parses and checks its content,
 * stopping at the first failure with an error that names the file or field. The library check
 * reads a flat record in one step. The two game checks are layered: the envelope function splits
 * the signed body into header and definition, and the document function calls it before reading
 * and validating that definition. The caller supplies the expected game key and, for a library,
 * the sequence number, so a well-formed document for another game is refused.
 */
#include "content_rules/submitted_documents.hpp"

#include <array>

#include "content_rules/date_time_rules.hpp"
#include "content_rules/game_description/description_reader.hpp"
#include "content_rules/game_description/description_validation.hpp"
#include "content_rules/record_reader.hpp"

namespace ridod::content_rules {
namespace {

// Views the same bytes as characters without copying them, so the result is valid only as long as
// the caller's buffer.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

// The checks run from the outside in: signature, JSON, root type, fields, then the values against
// what the caller expects. A later check can therefore rely on the fields having been read.
SubmissionResult<VerifiedLibrary> check_mods_library_document(std::span<const std::uint8_t> bytes,
                                                              std::string_view signature_text,
                                                              const MinisignKeyInfo& release_key,
                                                              std::string_view expected_game_key,
                                                              std::uint64_t expected_seq) {
  RIDOD_TRY_VOID(verify_release_file_signature("library.json", bytes, signature_text, release_key));
  auto parsed = parse_json_strict_bytes(as_text(bytes));
  if (!parsed) return fail(SubmissionFieldError("library.json", parsed.error()));
  if (!parsed->is_object()) return fail(SubmissionFieldError("library.json", "JSON 根必须是对象"));

  VerifiedLibrary library;
  // Each reader writes straight into `library` through a captured reference, so `library` has to
  // be declared before this table and outlive the read.
  const std::array<FieldRule, 6> fields = {
      FieldRule{"kind", true, [&](const json::Value& v) { return read_string(v, library.kind); }},
      FieldRule{"schema", true, [&](const json::Value& v) { return read_u64(v, library.schema); }},
      FieldRule{"game", true, [&](const json::Value& v) { return read_string(v, library.game); }},
      FieldRule{"seq", true, [&](const json::Value& v) { return read_u64(v, library.seq); }},
      FieldRule{"issuedAt", true, [&](const json::Value& v) { return read_string(v, library.issued_at); }},
      FieldRule{"items", true, [&](const json::Value& v) { return read_value_list(v, library.items); }},
  };
  auto read = read_record(*parsed, "VerifiedLibrary", fields);
  if (!read) return fail(SubmissionFieldError::from_reader("library.json", read.error()));

  if (library.kind != "ridod.mods-library" || library.schema != 1) {
    return fail(SubmissionFieldError("library.json", "目录类型或 schema 不符"));
  }
  // The expected number is range-checked as well as compared: with `expected_seq` 0, a library
  // whose seq is also 0 is still refused.
  if (library.game != expected_game_key || expected_seq < 1 || expected_seq > max_safe_integer ||
      library.seq != expected_seq) {
    return fail(SubmissionFieldError("library.json", "游戏键或序号与获准引用不符"));
  }
  if (!is_rfc3339_date_time(library.issued_at)) {
    return fail(SubmissionFieldError("library.json.issuedAt", "须为 RFC 3339 时间"));
  }
  // The limit is inclusive: 1000 items pass and 1001 fail.
  if (library.items.size() > max_library_items) {
    return fail(SubmissionFieldError("library.json.items", "目录条目不能超过 1000 项"));
  }
  return library;
}

SubmissionResult<SubmittedGameEnvelope> check_submitted_game_envelope(std::span<const std::uint8_t> bytes,
                                                                      std::string_view signature_text,
                                                                      const MinisignKeyInfo& release_key,
                                                                      std::string_view expected_game_key) {
  RIDOD_TRY_VOID(verify_release_file_signature("game.json", bytes, signature_text, release_key));
  auto signed_document = check_signed_header(as_text(bytes), "game.json", delivery_game_description,
                                             expected_game_key, release_key.key_id);
  if (!signed_document) return fail(std::move(signed_document).error());
  // A reference into `signed_document`, so the edits below change that object, which has to stay
  // alive until the leftover keys are checked.
  json::Object& body = signed_document->body;
  json::Value* definition = body.find("definition");
  if (definition == nullptr) return fail(SubmissionFieldError("game.json.definition", "缺少游戏说明"));
  // The definition is moved out before its key is erased, because `definition` points into the
  // body and the erase ends that value's life.
  SubmittedGameEnvelope envelope{std::move(signed_document->header), std::move(*definition)};
  body.erase("definition");
  // With "definition" gone, anything left is an unregistered key. A body with "definition", "b"
  // and "a" fails on "game.json.a".
  if (!body.empty()) {
    // Keys are held in ascending byte order: the first is the smallest.
    return fail(SubmissionFieldError("game.json." + body.begin()->first, "未登记的字段"));
  }
  return envelope;
}

SubmissionResult<SubmittedGameDocument> check_submitted_game_document(std::span<const std::uint8_t> bytes,
                                                                      std::string_view signature_text,
                                                                      const MinisignKeyInfo& release_key,
                                                                      std::string_view expected_game_key) {
  auto envelope = check_submitted_game_envelope(bytes, signature_text, release_key, expected_game_key);
  if (!envelope) return fail(std::move(envelope).error());
  constexpr std::string_view label = "game.json.definition";
  // Reads the definition while the envelope still holds it, since the signed form is returned next
  // to the typed description.
  auto read = read_game_description_value(envelope->definition);
  if (!read) return fail(SubmissionFieldError::from_reader(label, read.error()));
  auto valid = validate_game_description(std::move(*read));
  // The three error kinds become field paths under the label: a JSON error keeps its own message,
  // a schema error points at ".schema", and a field error appends the validator's path.
  if (!valid) {
    const GameDescriptionError& error = valid.error();
    switch (error.kind) {
      case GameDescriptionError::Kind::json: return fail(SubmissionFieldError(std::string(label), error.json_message));
      case GameDescriptionError::Kind::schema:
        return fail(SubmissionFieldError(std::string(label) + ".schema", "须为 1"));
      case GameDescriptionError::Kind::field:
        return fail(SubmissionFieldError(std::string(label) + "." + std::string(error.path),
                                         "值或本地引用不符合游戏说明规则"));
    }
  }
  // The description carries a game key of its own, so it is compared with the release's key here,
  // after validation.
  if (valid->gameKey != expected_game_key) {
    return fail(SubmissionFieldError(std::string(label) + ".gameKey", "与外层的游戏键不符"));
  }
  return SubmittedGameDocument{std::move(envelope->header), std::move(*valid), std::move(envelope->definition)};
}

}  // namespace ridod::content_rules
