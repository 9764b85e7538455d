#include "content_rules/pack_manifest.hpp"

#include <algorithm>

#include "content_rules/address_rules.hpp"
#include "content_rules/identifier_rules.hpp"
#include "content_rules/json_documents.hpp"
#include "content_rules/text_basics.hpp"
#include "core/http/url.hpp"
#include "core/json/codec.hpp"

namespace ridod::content_rules {

using json::FieldOptions;
using json::RecordForm;
using json::UnknownKeys;

const RecordForm<PackDownload>& json_record(json::Tag<PackDownload>) {
  static const auto declared = RecordForm<PackDownload>("Download", json::Casing::camel, UnknownKeys::skip)
                               .field("url", &PackDownload::url, FieldOptions{.defaulted = true})
                               .field("size", &PackDownload::size)
                               .field("sha256", &PackDownload::sha256);
  return declared;
}

const RecordForm<PackInstalled>& json_record(json::Tag<PackInstalled>) {
  static const auto declared = RecordForm<PackInstalled>("Installed", json::Casing::camel, UnknownKeys::skip)
                               .field("files", &PackInstalled::files)
                               .field("bytes", &PackInstalled::bytes);
  return declared;
}

const RecordForm<BasePak>& json_record(json::Tag<BasePak>) {
  static const auto declared = RecordForm<BasePak>("BasePak", json::Casing::camel, UnknownKeys::skip)
                               .field("locale", &BasePak::locale)
                               .field("chunk", &BasePak::chunk)
                               .field("size", &BasePak::size)
                               .field("sha256", &BasePak::sha256);
  return declared;
}

const RecordForm<Pack>& json_record(json::Tag<Pack>) {
  static const auto declared = RecordForm<Pack>("Pack", json::Casing::camel, UnknownKeys::skip)
                               .field("id", &Pack::id)
                               .field("game", &Pack::game)
                               .field("clients", &Pack::clients)
                               .field("version", &Pack::version)
                               .field("download", &Pack::download)
                               .field("installed", &Pack::installed)
                               .field("base_pak", &Pack::base_pak)
                               .field("requires", &Pack::requirement, FieldOptions{.defaulted = true})
                               .field("min_lanternhall", &Pack::min_lanternhall, FieldOptions{.defaulted = true});
  return declared;
}

std::optional<VersionTriple> parse_version_triple(std::string_view text) {
  const std::string_view core = text.substr(0, text.find_first_of("+-"));
  std::uint64_t parts[3] = {};
  std::size_t count = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = core.find('.', start);
    const std::string_view part = core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty() || count == 3) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : part) {
      if (!is_ascii_digit(c)) return std::nullopt;
      const auto digit = static_cast<std::uint64_t>(c - '0');
      if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
    }
    parts[count++] = value;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (count != 3) return std::nullopt;
  return VersionTriple{parts[0], parts[1], parts[2]};
}

bool is_short_decimal_number(std::string_view text) {
  return !text.empty() && text.size() <= 9 && std::all_of(text.begin(), text.end(), is_ascii_digit);
}

bool is_locale_code(std::string_view text) {
  return text.size() == 5 && is_ascii_lower(text[0]) && is_ascii_lower(text[1]) && text[2] == '-' &&
         text[3] >= 'A' && text[3] <= 'Z' && text[4] >= 'A' && text[4] <= 'Z';
}

bool pack_download_url_refused(std::string_view text) {
  const std::string prefix = "https://" + std::string(download_host()) + "/";
  if (!text.starts_with(prefix)) return true;
  const auto url = http::parse_url(text);
  if (!url || url->scheme != "https" || url->host != download_host()) return true;
  return !url->username.empty() || !url->password.empty() || url->port.has_value();
}

Result<Pack, std::string> check_pack(const json::Value& value, const VersionTriple& program_version) {
  const json::Value* id = value.is_object() ? value.as_object().find("id") : nullptr;
  if (id == nullptr || !id->is_string() || id->as_string() != "aion2-voice-zh") return fail(std::string("id"));
  auto read = json::from_value<Pack>(value);
  if (!read) return fail(std::string("shape"));
  Pack pack = std::move(*read);
  if (pack.game != "aion2") return fail(std::string("game"));
  if (pack.clients.empty() || std::any_of(pack.clients.begin(), pack.clients.end(), [](const std::string& c) { return is_blank(c); })) {
    return fail(std::string("clients"));
  }
  if (!parse_version_triple(pack.version)) return fail(std::string("version"));
  if (pack.download.url && pack_download_url_refused(*pack.download.url)) return fail(std::string("download.url"));
  if (pack.download.size == 0) return fail(std::string("download.size"));
  if (pack.installed.files == 0 || pack.installed.bytes == 0) return fail(std::string("installed"));
  if (pack.base_pak.size == 0) return fail(std::string("basePak.size"));
  if (!is_hex_sha256(pack.download.sha256)) return fail(std::string("download.sha256"));
  if (!is_hex_sha256(pack.base_pak.sha256)) return fail(std::string("basePak.sha256"));
  if (!is_locale_code(pack.base_pak.locale)) return fail(std::string("basePak.locale"));
  if (!is_short_decimal_number(pack.base_pak.chunk)) return fail(std::string("basePak.chunk"));
  if (pack.min_lanternhall) {
    const auto minimum = parse_version_triple(*pack.min_lanternhall);
    if (!minimum) return fail(std::string("minLanternhall"));
    pack.needs_update = *minimum > program_version;
  }
  return pack;
}

Result<PackManifest, std::monostate> parse_pack_manifest(std::string_view bytes, std::string_view program_version) {
  auto parsed = json::from_text<json::Value>(bytes);
  if (!parsed || !parsed->is_object()) return fail(std::monostate{});
  const json::Object& root = parsed->as_object();
  const auto schema = unsigned_member(root, "schema");
  const auto seq = unsigned_member(root, "seq");
  if (!schema || *schema != 1 || !seq || *seq == 0) return fail(std::monostate{});
  const auto program = parse_version_triple(program_version);
  if (!program) return fail(std::monostate{});
  const json::Value* packs = root.find("packs");
  if (packs == nullptr || !packs->is_array()) return fail(std::monostate{});

  PackManifest manifest;
  manifest.seq = *seq;
  const json::Array& entries = packs->as_array();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::optional<std::string> id;
    if (entries[i].is_object()) {
      const json::Value* found = entries[i].as_object().find("id");
      if (found != nullptr && found->is_string()) id = found->as_string();
    }
    auto pack = check_pack(entries[i], *program);
    if (!pack) {
      manifest.not_selected.push_back({i, id, pack.error()});
    } else if (!manifest.pack) {
      manifest.pack = std::move(*pack);
    } else {
      manifest.not_selected.push_back({i, id, "notSelected"});
    }
  }
  return manifest;
}

}  // namespace ridod::content_rules
