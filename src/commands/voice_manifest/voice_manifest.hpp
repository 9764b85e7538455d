// The voice_manifest command: the voice pack the maker currently offers,
// from the signed voice manifest (fetched and accepted now, or read from
// the signed content cache when the service cannot be reached).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "commands/signed_sources/signed_sources.hpp"
#include "content_rules/pack_manifest.hpp"
#include "core/base/result.hpp"
#include "core/json/json.hpp"

namespace ridod::voice_manifest {

inline constexpr std::string_view voice_unavailable_text = "暂时取不到语音包信息";
inline constexpr std::string_view legacy_file_name = "voice_manifest.json";
inline constexpr std::uint64_t legacy_file_cap = 4194304;

// The voice source under a roaming data folder: "signed-content/voice",
// production channel, 1 MiB document, 16 KiB signature.
signed_sources::SignedSource voice_source(const std::filesystem::path& roaming_folder);

// The legacy copy "voice_manifest.json" of the roaming folder; a missing,
// oversized or unreadable file is no copy.
std::optional<signed_sources::Signed> read_legacy_voice_copy(const std::filesystem::path& roaming_folder);

// The fetch step: with `skip` set, "download" at once without a request;
// otherwise the remote address of the layout (the channel's staging form
// for preview) through the voice client.
signed_sources::SignedFetchStep fetch_signed_voice_document(signed_sources::ReleaseChannel channel, bool skip);

// The verifier of the voice source: the key set of the layout, then the
// pack manifest parser with this program's version.
signed_sources::SignedVerifier voice_manifest_verifier();

// The pack as the front end receives it; "download" and "basePak" are handed
// on to the voice pack download and install commands as they stand.
struct VoicePackDownloadView {
  std::string url;
  std::uint64_t size = 0;
  std::string sha256;
};
struct VoicePackView {
  std::string id;
  std::string game;
  std::vector<std::string> clients;
  std::string version;
  VoicePackDownloadView download;
  content_rules::PackInstalled installed;
  content_rules::BasePak base_pak;
  std::string requirement;                     // "requires"; empty when the manifest names none
  std::optional<std::string> min_lanternhall;  // left out when the manifest names none
  bool needs_update = false;
};
// {"source": "remote" or "cached", "pack": the pack or null}
struct VoiceManifestView {
  std::string source;
  std::optional<VoicePackView> pack;
};
const json::RecordForm<VoicePackDownloadView>& json_record(json::Tag<VoicePackDownloadView>);
const json::RecordForm<VoicePackView>& json_record(json::Tag<VoicePackView>);
const json::RecordForm<VoiceManifestView>& json_record(json::Tag<VoiceManifestView>);

// The view of a loaded manifest. A pack without a download address cannot
// be downloaded, so it is offered as no pack.
VoiceManifestView make_voice_manifest_view(const signed_sources::SignedLoad& load);

// The command body for a given roaming folder: the view, or the rejection
// message.
asio::awaitable<Result<VoiceManifestView, std::string>> voice_manifest_in(std::filesystem::path roaming_folder,
                                                                           signed_sources::RetryPolicy policy = {});
// The command: resolves the roaming folder first.
asio::awaitable<Result<VoiceManifestView, std::string>> voice_manifest();

}  // namespace ridod::voice_manifest
