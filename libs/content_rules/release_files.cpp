/*
 * Checks one signed release document in two separate steps that share the SubmissionFieldError
 * form. verify_release_file_signature judges the raw bytes against the release key, while
 * check_signed_header parses a document, splits off its header and compares that with what the
 * caller expects. The header check does not look at the signature, so a caller needs both before
 * relying on the content. Each function returns at the first problem, which makes the order of its
 * checks decide what the user is told.
 */
#include "content_rules/release_files.hpp"

#include <array>

#include "content_rules/record_reader.hpp"
#include "content_rules/semver.hpp"
#include "content_rules/text_basics.hpp"

namespace ridod::content_rules {
namespace {

// The order decides which key is reported when several are missing. The list must name the same
// keys as the FieldRule table in check_signed_header: a key only here would be refused as unknown,
// a key only there as missing.
constexpr std::array<std::string_view, 7> header_keys = {"schema", "type",  "gameKey",
                                                          "version", "seq", "keyId",
                                                          "minLanternhallVersion"};

// Tests the form only: a non-empty run of ASCII letters, digits, '-' and '_'. It consults no list
// of games.
bool is_registered_game_key(std::string_view key) {
  if (key.empty()) return false;
  for (const char c : key) {
    if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '-' && c != '_') return false;
  }
  return true;
}

}  // namespace

// The reader's path starts at the document root, so the label is joined in front to say which
// document it belongs to.
SubmissionFieldError SubmissionFieldError::from_reader(std::string_view label, const JsonReadFailure& failure) {
  return SubmissionFieldError(join_error_path(label, format_json_error_path(failure.path)), failure.message);
}

Result<void, SubmissionFieldError> verify_release_file_signature(std::string_view file_name,
                                                                  std::span<const std::uint8_t> bytes,
                                                                  std::string_view signature_text,
                                                                  const MinisignKeyInfo& release_key) {
  // Problems are reported under the signature file's name, so a failure for page.zip points at
  // page.zip.minisig.
  const std::string path = std::string(file_name) + ".minisig";
  switch (verify_minisign_file_signature(release_key.key, file_name, bytes, signature_text)) {
    case FileSignatureOutcome::valid:
      return ok;
    case FileSignatureOutcome::invalid:
      return fail(SubmissionFieldError(path, "签名与公钥或原始文件不匹配，须使用预哈希 minisign 签名"));
    // Leaves the switch for the return below it, which names the trusted comment as the cause.
    case FileSignatureOutcome::file_name_mismatch:
      break;
  }
  return fail(SubmissionFieldError(path, "trusted comment 须有且只有一个匹配文件名的 file: 字段，并用 TAB 分隔"));
}

SubmissionResult<SignedDocument> check_signed_header(std::string_view bytes, std::string_view label,
                                                     std::string_view delivery_kind,
                                                     std::string_view expected_game_key,
                                                     std::string_view release_key_id) {
  auto parsed = parse_json_strict_bytes(bytes);
  if (!parsed) return fail(SubmissionFieldError(std::string(label), parsed.error()));
  if (!parsed->is_object()) return fail(SubmissionFieldError(std::string(label), "JSON 根必须是对象"));
  json::Object body = std::move(parsed->as_object());

  // The header keys move from `body` into `taken`, so the caller gets a body holding just the
  // document's own fields and can read it with a reader that refuses unknown keys.
  json::Object taken;
  for (const std::string_view key : header_keys) {
    json::Value* found = body.find(key);
    if (found == nullptr) {
      return fail(SubmissionFieldError(std::string(label) + "." + std::string(key), "缺少必填字段"));
    }
    // The value has to be moved out before the erase, which ends the life of what `found` points
    // to.
    taken.insert_or_assign(std::string(key), std::move(*found));
    body.erase(key);
  }

  Header header;
  // The callbacks hold references to the local `header`, so the table must be used before `header`
  // is moved into the result.
  const std::array<FieldRule, 7> fields = {
      FieldRule{"schema", true, [&](const json::Value& v) { return read_u64(v, header.schema); }},
      FieldRule{"type", true, [&](const json::Value& v) { return read_string(v, header.type); }},
      FieldRule{"gameKey", true, [&](const json::Value& v) { return read_string(v, header.game_key); }},
      FieldRule{"version", true, [&](const json::Value& v) { return read_string(v, header.version); }},
      FieldRule{"seq", true, [&](const json::Value& v) { return read_u64(v, header.seq); }},
      FieldRule{"keyId", true, [&](const json::Value& v) { return read_string(v, header.key_id); }},
      FieldRule{"minLanternhallVersion", true,
                [&](const json::Value& v) { return read_string(v, header.min_lanternhall_version); }},
  };
  // `taken` holds exactly the seven keys by now, so what can still fail here is a value's type or
  // range.
  auto read = read_record(json::Value(std::move(taken)), "Header", fields);
  if (!read) return fail(SubmissionFieldError::from_reader(label, read.error()));

  const auto at = [&](std::string_view key) { return std::string(label) + "." + std::string(key); };
  if (header.schema != 1) return fail(SubmissionFieldError(at("schema"), "须为 1"));
  if (header.type != delivery_kind) return fail(SubmissionFieldError(at("type"), "交付种类与文件不符"));
  // Testing the expected key's form is enough for both, since the two are equal by then. It also
  // refuses an empty expected key, which an empty gameKey would otherwise match.
  if (header.game_key != expected_game_key || !is_registered_game_key(expected_game_key)) {
    return fail(SubmissionFieldError(at("gameKey"), "与登记的游戏键不符"));
  }
  if (!parse_semver(header.version)) return fail(SubmissionFieldError(at("version"), "须为 SemVer"));
  // Zero is refused, so the default value of Header::seq never passes for a real sequence number.
  if (header.seq < 1 || header.seq > max_safe_integer) {
    return fail(SubmissionFieldError(at("seq"), "须为正安全整数"));
  }
  if (header.key_id != release_key_id) return fail(SubmissionFieldError(at("keyId"), "与验签公钥的钥匙号不符"));
  if (!parse_semver(header.min_lanternhall_version)) {
    return fail(SubmissionFieldError(at("minLanternhallVersion"), "须为 SemVer"));
  }
  return SignedDocument{std::move(header), std::move(body)};
}

}  // namespace ridod::content_rules
