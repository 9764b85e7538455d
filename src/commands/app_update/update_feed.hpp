// The update feed: one JSON document the maker publishes for each release,
// in the updater's static form — `version`, `notes`, `pub_date`, and under
// `platforms` one entry a platform with the package's `url` and the
// minisign `signature` of its bytes. This program's entry is the one named
// `update_platform_key`; beside `url` and `signature` it carries the
// package's `size` and `sha256`, which the resumable download checks before
// anything is kept (the signature is still what decides installing).
//
// What this unit promises:
// - A feed is read whole or refused with one text; keys it does not use
//   are skipped, so the maker may publish more than this program reads.
// - An offer is made only for a version newer than the running one by
//   semantic-version precedence; the same or an older version, or a feed
//   without this platform, offers nothing.
// - The raw document goes to the front end unchanged (it reads the
//   release's agreement from it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "core/json/value.hpp"

namespace ridod::app_update {

inline constexpr std::string_view update_platform_key = "linux-x86_64";
inline constexpr std::string_view update_feed_path = "/tidewell/v2/update.json";
inline constexpr std::string_view update_feed_invalid_text = "更新信息格式不正确";
inline constexpr std::uint64_t update_feed_size_cap = 1 << 20;

struct UpdatePackage {
  std::string url;
  std::string signature;
  std::uint64_t size = 0;
  std::string sha256;
};

struct UpdateFeed {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  // This program's platform, when the feed has it.
  std::optional<UpdatePackage> package;
  json::Value raw;
};

Result<UpdateFeed, std::string> read_update_feed(std::string_view text);

// The feed's release when it is newer than `running` and has a package for
// this platform; none when there is nothing to install.
Result<std::optional<UpdateFeed>, std::string> find_offered_update(std::string_view feed_text,
                                                                   std::string_view running);

}  // namespace ridod::app_update
