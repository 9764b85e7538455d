// The voice_manifest command: the voice pack the maker currently offers,
// from the signed voice manifest (fetched and accepted now, or read from
// the signed content cache when the service cannot be reached).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "commands/signed_sources/signed_sources.hpp"
#include "core/base/result.hpp"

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

// The view the front end receives, as JSON text: {"source", "pack"}.
std::string write_voice_manifest_view(const signed_sources::SignedLoad& load);

// The command body for a given roaming folder: the JSON text of the view,
// or the rejection message.
asio::awaitable<Result<std::string, std::string>> voice_manifest_in(std::filesystem::path roaming_folder,
                                                                     signed_sources::RetryPolicy policy = {});
// The command: resolves the roaming folder first.
asio::awaitable<Result<std::string, std::string>> voice_manifest();

}  // namespace ridod::voice_manifest
