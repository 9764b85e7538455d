// The tools catalogue and the mods catalogues as signed sources: their
// fetch steps (the download service, or a tester's alternate location for
// the v1 series), their verifiers and their refreshes.
#include "commands/signed_sources/signed_sources.hpp"

#include "content_rules/semver.hpp"
#include "core/base/program_version.hpp"
#include "core/http/client.hpp"
#include "core/http/profiles.hpp"
#include "core/http/url.hpp"

namespace ridod::signed_sources {
namespace {

using Kind = SignedSourceErrorKind;

// The parameters are taken by value so that the coroutine frame owns them while it is suspended.
asio::awaitable<SignedResult<Signed>> fetch_remote(SignedSourceKind kind, CacheLayout layout, bool staging,
                                                   std::uint64_t document_cap, std::optional<std::string> token) {
  const std::string address = remote_source_url(kind, layout, staging);
  // The client lives in this frame and is passed on by reference. Awaiting the fetch here keeps it
  // alive until the end; returning the inner awaitable instead would leave it with a dead client.
  auto client = http::Client::create(http::sources_profile());
  if (!client) co_return fail(Kind::network);
  auto fetching = fetch_document_with_minisig(*client, address, document_cap, default_signature_cap, std::move(token));
  co_return co_await std::move(fetching);
}

asio::awaitable<SignedResult<Signed>> fetch_tools(ToolsFetchParams params, CacheLayout layout,
                                                  std::optional<std::string> token) {
  if (!params.alternate_address) {
    // The game key is empty because the address of the tools document does not use one. Errors of
    // the remote path keep their own kind, unlike those of the alternate address below.
    auto remote = fetch_remote({SignedSourceKindTag::tools, ""}, layout, params.staging, tools_document_cap,
                               std::move(token));
    co_return co_await std::move(remote);
  }
  // A tester's copy stands in for the v1 series only, and is taken as it
  // is: no token, and any failure to get it is "download".
  if (layout == CacheLayout::v2) co_return fail(Kind::download);
  // The document is fetched first, so a missing one costs no request for its signature.
  // fetch_url_capped gives no reason for a failure, which is why one kind has to cover them all.
  auto getting_document = fetch_url_capped(*params.alternate_address, tools_document_cap);
  auto document = co_await std::move(getting_document);
  if (!document) co_return fail(Kind::download);
  auto getting_signature = fetch_url_capped(*params.alternate_address + ".minisig", default_signature_cap);
  auto signature = co_await std::move(getting_signature);
  if (!signature) co_return fail(Kind::download);
  // Once both bodies are there, text that is not UTF-8 is reported as schema or signature and no
  // longer as download.
  co_return combine_signed_pair(std::move(*document), std::move(*signature));
}

asio::awaitable<SignedResult<Signed>> fetch_catalog(CatalogFetchParams params, CacheLayout layout,
                                                    std::optional<std::string> token) {
  if (!params.local_file) {
    auto remote = fetch_remote({SignedSourceKindTag::catalog, params.game_key}, layout, params.staging,
                               catalog_document_cap, std::move(token));
    co_return co_await std::move(remote);
  }
  // A local file can stand in for the v1 series only, as with the tools document; asking for v2
  // fails without touching the disk.
  if (layout == CacheLayout::v2) co_return fail(Kind::download);
  // The local branch has no co_await: both reads block the calling thread, with the caps limiting
  // how much is read.
  auto document = read_local_file_capped(*params.local_file, catalog_document_cap);
  if (!document) co_return fail(Kind::download);
  // Appends to the full file name, so "catalog.json" is paired with "catalog.json.minisig".
  // Replacing the extension would look for "catalog.minisig".
  const std::filesystem::path signature_path(params.local_file->native() + ".minisig");
  auto signature = read_local_file_capped(signature_path, default_signature_cap);
  if (!signature) co_return fail(Kind::download);
  co_return combine_signed_pair(std::move(*document), std::move(*signature));
}

// Entries held back until a program version are listed from that version
// on; an unreadable version leaves the entry as it is.
void list_entries_due(content_rules::ToolsManifest& manifest) {
  // Changes the parsed manifest only; the signed bytes stay as they are. As the tools verifier
  // also runs on each cached load, an entry that has become due appears after a program update
  // without a new download.
  const auto running = content_rules::parse_semver(program_version);
  // Without a readable version of its own the program cannot judge any entry, so all of them keep
  // the state the document gives them.
  if (!running) return;
  for (auto& tool : manifest.tools) {
    if (tool.listed || !tool.listed_from) continue;
    const auto from = content_rules::parse_semver(*tool.listed_from);
    // The named version itself is included: an entry listed from 2.3.0 appears in 2.3.0 and stays
    // hidden in 2.2.9.
    if (from && content_rules::compare_semver(*running, *from) >= 0) tool.listed = true;
  }
}

}  // namespace

SignedSource tools_source(const std::filesystem::path& local_folder) {
  // The channel is fixed here. The staging flag of the fetch parameters changes only the address
  // and does not select another place in the store.
  return SignedSource::make(local_folder / tools_source_folder, ReleaseChannel::production,
                            {SignedSourceKindTag::tools, ""}, tools_document_cap, default_signature_cap);
}

SignedSource mods_catalog_source(const std::filesystem::path& local_folder, std::string_view game_key) {
  // Store paths do not contain the game, so each game needs a root of its own. The key is used as
  // a folder name as it stands and must therefore be a plain name. It is also kept in the kind.
  return SignedSource::make(local_folder / catalog_source_folder / std::string(game_key), ReleaseChannel::production,
                            {SignedSourceKindTag::catalog, std::string(game_key)}, catalog_document_cap,
                            default_signature_cap);
}

// Every failure ends as an empty result, whether address, client, status or body; callers cannot
// tell them apart.
asio::awaitable<std::optional<std::string>> fetch_url_capped(std::string address, std::uint64_t cap) {
  // Only the web: a "file:" address or a plain path must not read local
  // files, and plain http is not taken for a signed document's source.
  const auto url = http::parse_url(address);
  if (!url || url->scheme != "https") co_return std::nullopt;
  auto client = http::Client::create(http::product_profile());
  if (!client) co_return std::nullopt;
  http::Request request;
  request.method = "GET";
  // Sends the address as it was parsed, so the request goes to the same URL whose scheme was
  // checked above.
  request.url = url->serialize();
  auto sending = client->send(std::move(request));
  auto sent = co_await std::move(sending);
  // Wider than get_ok, which takes 200 alone: here any status below 400 goes on to the body.
  if (!sent || sent->status() >= 400) co_return std::nullopt;
  // The reader works on the response by reference, so the response has to stay in this frame until
  // the body is complete.
  auto reading = read_capped_body(*sent, cap);
  auto body = co_await std::move(reading);
  if (!body) co_return std::nullopt;
  co_return std::move(*body);
}

SignedFetchStep fetch_signed_tools_document(ToolsFetchParams params) {
  // The lambda is no coroutine itself. It hands a copy of the parameters to fetch_tools, whose
  // frame owns them, so the running fetch does not depend on the lambda's captures. The captured
  // set is not consumed, so the step can be called again.
  return [params = std::move(params)](CacheLayout layout, std::optional<std::string> token) {
    return fetch_tools(params, layout, std::move(token));
  };
}

SignedFetchStep load_signed_mods_catalog_source(CatalogFetchParams params) {
  // Copies the parameters into fetch_catalog on each call, for the same reasons as the tools step.
  return [params = std::move(params)](CacheLayout layout, std::optional<std::string> token) {
    return fetch_catalog(params, layout, std::move(token));
  };
}

SignedResult<content_rules::ToolsManifest> verify_and_parse_tools_manifest(
    CacheLayout layout, const content_rules::ManifestPolicy& policy, const Signed& pair) {
  // The signature comes first, so the parser sees only bytes that passed it. The keys depend on
  // the layout: a document is checked against those of the series it is loaded as.
  if (!verify_signed_pair(verify_signed_tools_manifest_keys(layout), pair)) return fail(Kind::signature);
  auto parsed = content_rules::parse_tools_manifest(pair.raw, policy);
  if (!parsed) return fail(Kind::schema);
  // Has to follow the parse and runs on every verification, fetched or cached, so both ways give
  // the same list for a given program version.
  list_entries_due(*parsed);
  return std::move(*parsed);
}

SignedVerifier tools_manifest_verifier(content_rules::ManifestPolicy policy) {
  // The policy is captured by value, so the verifier may outlive the caller's object. The views
  // are copied into a Signed because the check works on an owned pair.
  return [policy](std::string_view raw, std::string_view signature, CacheLayout layout) -> SignedResult<VerifiedDocument> {
    auto manifest = verify_and_parse_tools_manifest(layout, policy, Signed{std::string(raw), std::string(signature)});
    if (!manifest) return fail(manifest.error());
    // Read before the manifest is moved. In a single call the order of the arguments is not fixed,
    // and the sequence could be taken from a moved-from object.
    const auto seq = manifest->seq;
    return make_verified(std::move(*manifest), seq);
  };
}

SignedVerifier mods_catalog_verifier(std::string game_key, content_rules::ManifestPolicy policy) {
  // The game key is bound into the verifier and passed to every check, so one verifier serves one
  // game only.
  return [game_key = std::move(game_key), policy](std::string_view raw, std::string_view signature,
                                                   CacheLayout layout) -> SignedResult<VerifiedDocument> {
    auto catalog =
        verify_and_parse_mods_catalog(layout, game_key, policy, Signed{std::string(raw), std::string(signature)});
    if (!catalog) return fail(catalog.error());
    // Taken out before the move, as in the tools verifier.
    const auto seq = catalog->seq;
    return make_verified(std::move(*catalog), seq);
  };
}

asio::awaitable<SignedResult<SignedLoad>> refresh_signed_tools_manifest(const SignedSource& source,
                                                                        ToolsFetchParams params,
                                                                        content_rules::ManifestPolicy manifest_policy,
                                                                        CacheLayout layout, RetryPolicy policy) {
  // The step and the verifier live in this frame for the whole refresh.
  const SignedFetchStep fetch = fetch_signed_tools_document(std::move(params));
  const SignedVerifier verifier = tools_manifest_verifier(manifest_policy);
  // The source is held by reference, so the caller must keep it alive until this coroutine has
  // finished.
  auto refreshing = refresh_signed_source(source, fetch, verifier, layout, std::move(policy));
  co_return co_await std::move(refreshing);
}

asio::awaitable<SignedResult<SignedLoad>> refresh_signed_mods_catalog(const SignedSource& source,
                                                                      CatalogFetchParams params,
                                                                      content_rules::ManifestPolicy manifest_policy,
                                                                      CacheLayout layout, RetryPolicy policy) {
  // Copied before the parameters are moved in the next statement; read afterwards, the key for the
  // verifier would be in an unspecified state.
  const std::string game_key = params.game_key;
  const SignedFetchStep fetch = load_signed_mods_catalog_source(std::move(params));
  const SignedVerifier verifier = mods_catalog_verifier(game_key, manifest_policy);
  auto refreshing = refresh_signed_source(source, fetch, verifier, layout, std::move(policy));
  // Awaited here and not returned as it is, because the step and the verifier are locals of this
  // frame.
  co_return co_await std::move(refreshing);
}

}  // namespace ridod::signed_sources
