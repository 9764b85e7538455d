// Error kinds, channels, layouts, the Signed record, the key sets and the
// document checks.
#include <array>
#include <mutex>

#include "commands/signed_sources/records.hpp"
#include "commands/signed_sources/signed_sources.hpp"
#include "core/base/program_version.hpp"
#include "core/log/log.hpp"

#ifndef RIDOD_SIGNED_SOURCE_KEY_FIRST
#error "RIDOD_SIGNED_SOURCE_KEY_FIRST is set by the build"
#endif
#ifndef RIDOD_SIGNED_SOURCE_KEY_SECOND
#error "RIDOD_SIGNED_SOURCE_KEY_SECOND is set by the build"
#endif

namespace ridod::signed_sources {
namespace {

// Looked up by the numeric value of SignedSourceErrorKind, so the order must follow the enum's. A
// new kind needs its word at the same place in both tables.
constexpr std::array<std::string_view, 13> outcome_words = {
    "download",  "http404",  "network",      "httpStatus",   "size",       "signature", "fileName",
    "schema",    "sequence", "cacheMissing", "cacheCorrupt", "cacheWrite", "v2Required"};
// Differs from outcome_words in one word only: a schema failure is reported as
// "signatureOrSchema", while logs and other callers of kind_name get "schema".
constexpr std::array<std::string_view, 13> report_words = {
    "download",          "http404",  "network",      "httpStatus",   "size",       "signature", "fileName",
    "signatureOrSchema", "sequence", "cacheMissing", "cacheCorrupt", "cacheWrite", "v2Required"};

std::mutex key_mutex;
// Empty means the two key texts set by the build apply. Read and written only while key_mutex is
// held.
std::optional<SignedSourceKeyTexts> key_override;

KeySet parse_keys(std::initializer_list<const std::string*> texts) {
  KeySet keys;
  for (const auto* text : texts) {
    // A text that does not parse adds no key, so the set can be shorter than the list, and is
    // empty when none parses.
    if (auto key = content_rules::parse_minisign_public_key(*text)) keys.push_back(std::move(*key));
  }
  return keys;
}

std::mutex report_mutex;
ManifestReportSink report_sink;

// Calls the sink on the caller's own thread, before returning. The sink is copied under the lock
// and called after it is released, so a sink may itself report or replace the sink without
// deadlocking on report_mutex. A sink replaced in that gap can still receive this one report.
void queue_report(ManifestReport report) {
  ManifestReportSink sink;
  {
    std::lock_guard lock(report_mutex);
    sink = report_sink;
  }
  if (sink) sink(report);
}

}  // namespace

// A value past the end of the table makes at() throw std::out_of_range instead of reading beyond
// it.
std::string_view kind_name(SignedSourceErrorKind kind) { return outcome_words.at(static_cast<std::size_t>(kind)); }
std::string_view kind_report_name(SignedSourceErrorKind kind) {
  return report_words.at(static_cast<std::size_t>(kind));
}

std::string_view channel_word(ReleaseChannel channel) {
  return channel == ReleaseChannel::preview ? "preview" : "production";
}
// The match is exact, letter case included; any other word gives nullopt, so the caller decides
// what an unknown channel means.
std::optional<ReleaseChannel> parse_channel_word(std::string_view word) {
  if (word == "production") return ReleaseChannel::production;
  if (word == "preview") return ReleaseChannel::preview;
  return std::nullopt;
}
std::string_view layout_word(CacheLayout layout) { return layout == CacheLayout::v2 ? "v2" : "v1"; }

// The words here have to stay the same as those in channel_word and parse_channel_word, or a
// channel stored through JSON would no longer match the one named elsewhere.
const json::EnumTable<ReleaseChannel>& json_enum(json::Tag<ReleaseChannel>) {
  static const json::EnumTable<ReleaseChannel> table(
      "ReleaseChannel", {{"production", ReleaseChannel::production}, {"preview", ReleaseChannel::preview}});
  return table;
}

// The form is built on the first call and kept in a static, so the returned reference stays valid.
// Unknown keys are skipped here and in the two forms below, so a record carrying extra fields can
// still be read.
const json::RecordForm<Signed>& json_record(json::Tag<Signed>) {
  static const auto declared = json::RecordForm<Signed>("Signed", json::Casing::camel, json::UnknownKeys::skip)
                                   .field("raw", &Signed::raw)
                                   .field("signature", &Signed::signature);
  return declared;
}

const json::RecordForm<Head>& json_record(json::Tag<Head>) {
  static const auto declared = json::RecordForm<Head>("Head", json::Casing::camel, json::UnknownKeys::skip)
                                   .field("schema", &Head::schema)
                                   .field("seq", &Head::seq)
                                   .field("hash", &Head::hash);
  return declared;
}

const json::RecordForm<Migration>& json_record(json::Tag<Migration>) {
  static const auto declared =
      json::RecordForm<Migration>("Migration", json::Casing::camel, json::UnknownKeys::skip)
          .field("schema", &Migration::schema)
          .field("channel", &Migration::channel);
  return declared;
}

Result<std::string, std::string> write_signed_record(const Signed& pair) {
  auto text = json::to_json_text(pair, json::Style::compact);
  if (!text) return fail(text.error().display());
  return std::move(*text);
}

Result<Signed, std::string> read_signed_record(std::string_view text) {
  auto read = json::from_text<Signed>(text);
  if (!read) return fail(read.error().display());
  return std::move(*read);
}

// Returns a copy made under the lock, so callers can go on using the texts after an override has
// been set or dropped.
SignedSourceKeyTexts signed_source_key_texts() {
  std::lock_guard lock(key_mutex);
  if (key_override) return *key_override;
  return SignedSourceKeyTexts{RIDOD_SIGNED_SOURCE_KEY_FIRST, RIDOD_SIGNED_SOURCE_KEY_SECOND};
}

// Saves whatever override was in force, which may be none, so scopes can be nested. They must end
// in the reverse order of their start, because each destructor puts back what its own constructor
// found.
ScopedSignedSourceKeys::ScopedSignedSourceKeys(SignedSourceKeyTexts keys) {
  std::lock_guard lock(key_mutex);
  previous_ = key_override;
  key_override = std::move(keys);
}

ScopedSignedSourceKeys::~ScopedSignedSourceKeys() {
  std::lock_guard lock(key_mutex);
  key_override = previous_;
}

// Only picks the keys and verifies nothing itself: v2 accepts both the first and the second key,
// any other layout the first alone.
KeySet verify_signed_tools_manifest_keys(CacheLayout layout) {
  const auto texts = signed_source_key_texts();
  if (layout == CacheLayout::v2) return parse_keys({&texts.first, &texts.second});
  return parse_keys({&texts.first});
}

KeySet finder_rules_keys() {
  const auto texts = signed_source_key_texts();
  return parse_keys({&texts.second});
}

// The signature covers the exact bytes of raw, so the text must reach this point unchanged;
// reformatting the JSON would make the check fail.
bool verify_signed_pair(const KeySet& keys, const Signed& pair) {
  return content_rules::verify_minisign_text(keys, content_rules::as_bytes(pair.raw), pair.signature);
}

SignedResult<content_rules::PackManifest> verify_and_parse_pack_manifest(CacheLayout layout, const Signed& pair) {
  // The signature is checked before parsing, so text that fails it never reaches the parser and
  // the caller gets signature, not schema, as the error.
  if (!verify_signed_pair(verify_signed_tools_manifest_keys(layout), pair)) {
    return fail(SignedSourceErrorKind::signature);
  }
  auto parsed = content_rules::parse_pack_manifest(pair.raw, program_version);
  if (!parsed) return fail(SignedSourceErrorKind::schema);
  return std::move(*parsed);
}

SignedResult<content_rules::ModsCatalog> verify_and_parse_mods_catalog(CacheLayout layout, std::string_view game,
                                                                       const content_rules::ManifestPolicy& policy,
                                                                       const Signed& pair) {
  if (!verify_signed_pair(verify_signed_tools_manifest_keys(layout), pair)) {
    return fail(SignedSourceErrorKind::signature);
  }
  content_rules::ManifestPolicy rules = policy;
  // The layout decides strictness and overrides what the caller's policy says, which is why the
  // policy is copied first.
  rules.strict = layout == CacheLayout::v2;
  auto parsed = content_rules::parse_mods_catalog(pair.raw, game, rules);
  if (!parsed) return fail(SignedSourceErrorKind::schema);
  return std::move(*parsed);
}

// Hands back the sink that was set before, so a caller can restore it later. An empty sink turns
// reporting off, since queue_report checks for one.
ManifestReportSink set_manifest_report_sink(ManifestReportSink sink) {
  std::lock_guard lock(report_mutex);
  std::swap(report_sink, sink);
  return sink;
}

void report_manifest_fetch_failure(const SignedSource& source, SignedSourceErrorKind kind) {
  // Signature failures have their own path in report_manifest_signature_failure; passing them on
  // here as well would report them twice.
  if (kind == SignedSourceErrorKind::signature) return;
  if (source.kind_name == "voice") return;
  // A schema failure means the document arrived but was refused, so it is filed under "verify";
  // the other kinds go under "fetch". For a tools source, schema gives "tools.catalog.verify" with
  // the word "signatureOrSchema", and network gives "tools.catalog.fetch" with "network".
  const bool schema = kind == SignedSourceErrorKind::schema;
  std::string report_source;
  if (source.kind_name == "tools") {
    report_source = schema ? "tools.catalog.verify" : "tools.catalog.fetch";
  } else {
    report_source = schema ? "mods.catalog.verify" : "mods.catalog.fetch";
  }
  queue_report(ManifestReport{std::move(report_source), std::string(kind_report_name(kind)), "清单获取失败",
                              source.game_key});
}

// Unlike the fetch report, this one also writes a log line and covers voice sources: any kind_name
// other than "catalog" or "tools" is reported as "voice.manifest.verify".
void report_manifest_signature_failure(const SignedSource& source) {
  log_manifest_event(source, "verificationFailed", "signature");
  std::string report_source = "voice.manifest.verify";
  if (source.kind_name == "catalog") {
    report_source = "mods.catalog.verify";
  } else if (source.kind_name == "tools") {
    report_source = "tools.catalog.verify";
  }
  queue_report(ManifestReport{std::move(report_source), "signature", "清单校验失败", source.game_key});
}

// Writes one line of key=value parts, for example "[manifests] kind=tools channel=production
// action=verificationFailed reason=signature". Nothing is quoted or escaped, so action and reason
// should be single words.
void log_manifest_event(const SignedSource& source, std::string_view action, std::string_view reason) {
  std::string line = "[manifests] kind=";
  line += source.kind_name;
  line += " channel=";
  line += channel_word(source.channel);
  line += " action=";
  line += action;
  line += " reason=";
  line += reason;
  log::write_log_line(line);
}

}  // namespace ridod::signed_sources
