// The language and voice pack manifest: the signed document announcing the
// downloadable voice pack of Aion 2. The first acceptable entry is the
// pack; every other entry is reported with the rule it failed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/json/record.hpp"
#include "core/json/value.hpp"

namespace ridod::content_rules {

struct PackDownload {
  std::optional<std::string> url;
  std::uint64_t size = 0;
  std::string sha256;
};

struct PackInstalled {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

struct BasePak {
  std::string locale;
  std::string chunk;
  std::uint64_t size = 0;
  std::string sha256;
};

struct Pack {
  std::string id;
  std::string game;
  std::vector<std::string> clients;
  std::string version;
  PackDownload download;
  PackInstalled installed;
  BasePak base_pak;
  // Key "requires": what the pack needs besides the program version, as the
  // maker words it; absent or null gives none.
  std::optional<std::string> requirement;
  std::optional<std::string> min_lanternhall;
  bool needs_update = false;  // set by the check, not read
};

const json::RecordForm<PackDownload>& json_record(json::Tag<PackDownload>);
const json::RecordForm<PackInstalled>& json_record(json::Tag<PackInstalled>);
const json::RecordForm<BasePak>& json_record(json::Tag<BasePak>);
const json::RecordForm<Pack>& json_record(json::Tag<Pack>);

struct NotSelectedPack {
  std::size_t index = 0;
  std::optional<std::string> id;
  std::string path;
  friend bool operator==(const NotSelectedPack&, const NotSelectedPack&) = default;
};

struct PackManifest {
  std::vector<NotSelectedPack> not_selected;
  std::optional<Pack> pack;
  std::uint64_t seq = 0;
};

struct VersionTriple {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  friend auto operator<=>(const VersionTriple&, const VersionTriple&) = default;
};

// Up to the first "+" or "-": three "."-separated digit parts, each
// fitting 64 bits.
std::optional<VersionTriple> parse_version_triple(std::string_view text);
bool is_short_decimal_number(std::string_view text);
// Two lower-case ASCII letters, "-", two upper-case ASCII letters.
bool is_locale_code(std::string_view text);
// Accepted only when the text starts with "https://<download host>/" and
// parses as an https address on that host without user, password or port.
bool pack_download_url_refused(std::string_view text);

// The checked pack, or the path of the first rule it failed.
Result<Pack, std::string> check_pack(const json::Value& value, const VersionTriple& program_version);
// Fails (without detail) when the frame or the program version is wrong.
Result<PackManifest, std::monostate> parse_pack_manifest(std::string_view bytes, std::string_view program_version);

}  // namespace ridod::content_rules
