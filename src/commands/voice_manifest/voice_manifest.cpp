#include "commands/voice_manifest/voice_manifest.hpp"

#include "core/fs/data_dirs.hpp"
#include "core/http/client.hpp"
#include "core/http/profiles.hpp"
#include "core/json/json.hpp"

namespace ridod::voice_manifest {
namespace {

using namespace signed_sources;

std::string rejection(SignedSourceErrorKind kind) {
  std::string text(voice_unavailable_text);
  text.append("（").append(kind_name(kind)).append("）");
  return text;
}

}  // namespace

SignedSource voice_source(const std::filesystem::path& roaming_folder) {
  return SignedSource::make(roaming_folder / "signed-content" / "voice", ReleaseChannel::production,
                            {SignedSourceKindTag::voice, ""}, voice_document_cap, voice_signature_cap);
}

std::optional<Signed> read_legacy_voice_copy(const std::filesystem::path& roaming_folder) {
  auto bytes = read_local_file_capped(roaming_folder / std::string(legacy_file_name), legacy_file_cap);
  if (!bytes) return std::nullopt;
  auto pair = read_signed_record(*bytes);
  if (!pair) return std::nullopt;
  return std::move(*pair);
}

SignedFetchStep fetch_signed_voice_document(ReleaseChannel channel, bool skip) {
  return [channel, skip](CacheLayout layout,
                         std::optional<std::string> token) -> asio::awaitable<SignedResult<Signed>> {
    if (skip) co_return fail(SignedSourceErrorKind::download);
    const std::string address =
        remote_source_url({SignedSourceKindTag::voice, ""}, layout, channel == ReleaseChannel::preview);
    auto client = http::Client::create(http::voice_profile());
    if (!client) co_return fail(SignedSourceErrorKind::network);
    auto fetching = fetch_document_with_minisig(*client, address, voice_document_cap, voice_signature_cap,
                                                std::move(token));
    co_return co_await std::move(fetching);
  };
}

SignedVerifier voice_manifest_verifier() {
  return [](std::string_view raw, std::string_view signature, CacheLayout layout) -> SignedResult<VerifiedDocument> {
    auto manifest = verify_and_parse_pack_manifest(layout, Signed{std::string(raw), std::string(signature)});
    if (!manifest) return fail(manifest.error());
    const auto seq = manifest->seq;
    return make_verified(std::move(*manifest), seq);
  };
}

const json::RecordForm<VoicePackDownloadView>& json_record(json::Tag<VoicePackDownloadView>) {
  static const auto declared = json::RecordForm<VoicePackDownloadView>("VoicePackDownload")
                               .field("url", &VoicePackDownloadView::url)
                               .field("size", &VoicePackDownloadView::size)
                               .field("sha256", &VoicePackDownloadView::sha256);
  return declared;
}

const json::RecordForm<VoicePackView>& json_record(json::Tag<VoicePackView>) {
  static const auto declared =
      json::RecordForm<VoicePackView>("VoicePackView")
          .field("id", &VoicePackView::id)
          .field("game", &VoicePackView::game)
          .field("clients", &VoicePackView::clients)
          .field("version", &VoicePackView::version)
          .field("download", &VoicePackView::download)
          .field("installed", &VoicePackView::installed)
          .field("base_pak", &VoicePackView::base_pak)
          .field("requires", &VoicePackView::requirement)
          .field("min_lanternhall", &VoicePackView::min_lanternhall, {.skip_if_none = true})
          .field("needs_update", &VoicePackView::needs_update);
  return declared;
}

const json::RecordForm<VoiceManifestView>& json_record(json::Tag<VoiceManifestView>) {
  static const auto declared = json::RecordForm<VoiceManifestView>("VoiceManifestView")
                               .field("source", &VoiceManifestView::source)
                               .field("pack", &VoiceManifestView::pack);
  return declared;
}

VoiceManifestView make_voice_manifest_view(const SignedLoad& load) {
  const auto& manifest = load.document<content_rules::PackManifest>();
  VoiceManifestView view;
  view.source = load.fresh ? "remote" : "cached";
  if (manifest.pack && manifest.pack->download.url) {
    const content_rules::Pack& pack = *manifest.pack;
    view.pack = VoicePackView{pack.id,
                              pack.game,
                              pack.clients,
                              pack.version,
                              {*pack.download.url, pack.download.size, pack.download.sha256},
                              pack.installed,
                              pack.base_pak,
                              pack.requirement.value_or(""),
                              pack.min_lanternhall,
                              pack.needs_update};
  }
  return view;
}

asio::awaitable<Result<VoiceManifestView, std::string>> voice_manifest_in(std::filesystem::path roaming_folder,
                                                                           RetryPolicy policy) {
  const SignedSource source = voice_source(roaming_folder);
  const auto verifier = voice_manifest_verifier();
  // No caller asks to skip the request; the flag is cleared for each call.
  const bool skip = false;

  const auto legacy = read_legacy_voice_copy(roaming_folder);
  auto migrated = migrate_legacy_signed_document(source, MigrationRecordForm::shared, legacy, verifier);
  if (!migrated) co_return fail(rejection(migrated.error()));

  const auto fetch = fetch_signed_voice_document(source.channel, skip);
  auto refreshing = refresh_with_cache_fallback(source, fetch, verifier, std::move(policy));
  auto loaded = co_await std::move(refreshing);
  if (!loaded) co_return fail(rejection(loaded.error()));
  if (!*loaded) co_return fail(std::string(voice_unavailable_text));
  co_return make_voice_manifest_view(**loaded);
}

asio::awaitable<Result<VoiceManifestView, std::string>> voice_manifest() {
  auto roaming = fs::resolve_roaming_data_dir();
  if (!roaming) co_return fail(std::string(voice_unavailable_text));
  auto running = voice_manifest_in(std::move(*roaming));
  co_return co_await std::move(running);
}

}  // namespace ridod::voice_manifest
