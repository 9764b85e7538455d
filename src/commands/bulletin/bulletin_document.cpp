/*
 * Turns the text of a bulletin envelope into checked, sorted items. The signature is verified over
 * the decoded bytes before those bytes are parsed as JSON. A fault in the envelope or the
 * document's frame refuses the whole with a short word that the reading command logs, while a bad
 * event is dropped alone. The keys come from the build unless a scoped override, held in a
 * mutex-guarded global, is in force.
 */
#include "commands/bulletin/bulletin_document.hpp"

#include <mutex>

#include "content_rules/date_time_rules.hpp"
#include "content_rules/text_basics.hpp"
#include "core/base/utc_time.hpp"
#include "core/json/json.hpp"
#include "core/text/regex.hpp"

#ifndef RIDOD_BULLETIN_KEY_FIRST
#error "RIDOD_BULLETIN_KEY_FIRST is set by the build"
#endif
#ifndef RIDOD_BULLETIN_KEY_SECOND
#error "RIDOD_BULLETIN_KEY_SECOND is set by the build"
#endif

namespace ridod::bulletin {
namespace {

std::mutex key_mutex;
std::optional<BulletinKeyTexts> key_override;

constexpr std::string_view link_pattern_text = R"((?i)(www\.|[a-z0-9][a-z0-9.-]*\.[a-z]{2,}(?:\b|/)))";

bool looks_like_link(std::string_view candidate) {
  static const auto pattern = text::Regex::compile_fixed(link_pattern_text);
  const auto found = pattern->search(candidate);
  return !found || *found;  // a text the filter cannot judge does not pass
}

// Refuses control characters, line breaks and tabs among them, the Unicode marks that embed,
// override or isolate text direction and so can make a text display in another order, and both
// slashes.
bool refused_char(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
         c == U'/' || c == U'\\';
}

// The pointer leads into `object` and is good only while that lives. Null stands for a missing key
// and for a value that is no object.
const json::Value* member(const json::Value& object, std::string_view key) {
  return object.is_object() ? object.as_object().find(key) : nullptr;
}

std::optional<std::string> string_member(const json::Value& object, std::string_view key) {
  const json::Value* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->as_string();
}

bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > 100) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; });
}

// The fixed length of ten lets the final sort compare dates as plain text.
bool valid_date(std::string_view date) {
  return date.size() == 10 && date.substr(0, 4) != "0000" && content_rules::is_calendar_date(date);
}

// `signed` is a C++ keyword, so the member has another name and the record form states the JSON
// key outright.
struct EnvelopeRecord {
  std::string signed_text;
  std::string signature;
};

const json::RecordForm<EnvelopeRecord>& json_record(json::Tag<EnvelopeRecord>) {
  static const auto declared =
      json::RecordForm<EnvelopeRecord>("Envelope", json::Casing::camel, json::UnknownKeys::refuse)
          .field("signed", &EnvelopeRecord::signed_text, {.key = "signed"})
          .field("signature", &EnvelopeRecord::signature);
  return declared;
}

}  // namespace

// Saves the override in force, so scopes can nest. They must end in the reverse order of their
// start, or an outer scope's keys would be put back wrongly.
ScopedBulletinKeys::ScopedBulletinKeys(BulletinKeyTexts keys) {
  std::lock_guard lock(key_mutex);
  previous_ = key_override;
  key_override = std::move(keys);
}

ScopedBulletinKeys::~ScopedBulletinKeys() {
  std::lock_guard lock(key_mutex);
  key_override = previous_;
}

// The texts are copied under the lock and parsed after it is released. A text that does not parse
// is left out, so the list may hold one key or none; with none, verification refuses every
// envelope.
std::vector<content_rules::MinisignPublicKey> bulletin_public_keys() {
  BulletinKeyTexts texts{RIDOD_BULLETIN_KEY_FIRST, RIDOD_BULLETIN_KEY_SECOND};
  {
    std::lock_guard lock(key_mutex);
    if (key_override) texts = *key_override;
  }
  std::vector<content_rules::MinisignPublicKey> keys;
  for (const auto* text : {&texts.first, &texts.second}) {
    if (auto key = content_rules::parse_minisign_public_key(*text)) keys.push_back(std::move(*key));
  }
  return keys;
}

std::optional<std::int64_t> rfc3339_seconds(std::string_view text) {
  const auto time = parse_rfc3339(text);
  if (!time) return std::nullopt;
  return time->seconds;
}

// The limit counts characters, not bytes: 24 Chinese characters take 72 bytes in UTF-8 and still
// fit a limit of 24. Trimming serves only the test for blank text; the returned text keeps its
// outer spaces.
std::optional<std::string> read_bulletin_text(const json::Value& event, std::string_view key, std::size_t limit) {
  auto text = string_member(event, key);
  if (!text) return std::nullopt;
  if (content_rules::trim_white_space(*text).empty()) return std::nullopt;
  if (content_rules::count_chars(*text) > limit) return std::nullopt;
  // The loop has no step of its own because next_char moves `i` past the character it reads.
  for (std::size_t i = 0; i < text->size();) {
    if (refused_char(content_rules::next_char(*text, i))) return std::nullopt;
  }
  if (looks_like_link(*text)) return std::nullopt;
  return text;
}

std::optional<BulletinItemView> read_bulletin_event(const json::Value& event, std::set<std::string>& taken) {
  auto id = string_member(event, "id");
  if (!id || !valid_id(*id)) return std::nullopt;
  auto date = string_member(event, "date");
  if (!date || !valid_date(*date)) return std::nullopt;
  auto kind = string_member(event, "kind");
  if (!kind || (*kind != "dmca" && *kind != "stage" && *kind != "official")) return std::nullopt;
  auto source = string_member(event, "source");
  if (!source || (*source != "Harborlog" && *source != "GitHub DMCA 公开档案" && *source != "Rockstar Games 官方")) {
    return std::nullopt;
  }
  auto title = read_bulletin_text(event, "title", 24);
  if (!title) return std::nullopt;
  auto summary = read_bulletin_text(event, "summary", 60);
  if (!summary) return std::nullopt;
  // The id is claimed last, so an event that failed an earlier check does not block a later valid
  // one with the same id. Among valid events the first wins.
  if (!taken.insert(*id).second) return std::nullopt;
  return BulletinItemView{std::move(*id),    std::move(*date),    std::move(*source),
                          std::move(*title), std::move(*summary), std::move(*kind)};
}

Result<VerifiedBulletins, std::string> verify_bulletin_envelope(
    std::string_view text, const std::vector<content_rules::MinisignPublicKey>& keys) {
  if (text.size() > bulletin_text_cap) return fail(std::string("tooLarge"));
  auto envelope = json::from_text<EnvelopeRecord>(text);
  // The record reader also takes the array form; an envelope is an object.
  const auto first = content_rules::trim_white_space(text);
  if (!envelope || first.empty() || first.front() != '{') return fail(std::string("envelope"));
  auto decoded = content_rules::decode_base64_strict(envelope->signed_text);
  if (!decoded) return fail(std::string("encoding"));
  if (decoded->size() > bulletin_text_cap) return fail(std::string("tooLarge"));
  if (keys.empty() || !content_rules::verify_minisign_text(keys, *decoded, envelope->signature)) {
    return fail(std::string("signature"));
  }
  // A view of the very bytes the signature covers; `decoded` must outlive it.
  const std::string_view document(reinterpret_cast<const char*>(decoded->data()), decoded->size());
  auto value = json::from_text<json::Value>(document);
  if (!value) return fail(std::string("json"));

  const json::Value* schema = member(*value, "schema");
  if (schema == nullptr || schema->kind() != json::Kind::unsigned_int || schema->as_unsigned() != 1) {
    return fail(std::string("schema"));
  }
  const auto kind = string_member(*value, "kind");
  if (!kind || *kind != "trellan-status") return fail(std::string("schema"));
  const auto checked_text = string_member(*value, "checkedAt");
  const auto checked_at = checked_text ? rfc3339_seconds(*checked_text) : std::nullopt;
  if (!checked_at) return fail(std::string("schema"));

  VerifiedBulletins verified;
  verified.checked_at = *checked_at;
  // A document without "events" is valid and gives an empty list, which the read command answers
  // as none. The cap counts the raw events, before bad ones are dropped, and exceeding it refuses
  // the whole document.
  if (const json::Value* events = member(*value, "events")) {
    if (!events->is_array() || events->as_array().size() > max_bulletin_events) return fail(std::string("events"));
    std::set<std::string> taken;
    for (const auto& event : events->as_array()) {
      if (auto entry = read_bulletin_event(event, taken)) verified.entries.push_back(std::move(*entry));
    }
  }
  // Newest first: "2024-03-02" comes before "2024-02-28". The stable sort keeps the document's
  // order among events of the same date.
  std::stable_sort(verified.entries.begin(), verified.entries.end(),
                   [](const BulletinItemView& a, const BulletinItemView& b) { return a.date > b.date; });
  return verified;
}

}  // namespace ridod::bulletin
