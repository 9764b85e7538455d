// Signed documents from the maker's download service: the fetch of a
// document with its minisign signature file, the key sets they are checked
// against, the store of the last accepted copy of every signed source (per
// channel and layout, with its sequence head), the legacy copy migration,
// and the refresh with its one retry and its road back to the cache.
//
// Every failure is one SignedSourceErrorKind; callers put its outcome word
// into their results and log lines. Nothing here throws.
//
// The asynchronous operations take their reference arguments (client,
// source, steps) by reference: those must outlive the returned task.
//
// The cache operations that change or read the store (accept, the two
// loads, the migration) hold one process-wide lock for their whole run, so
// they block; call them from the blocking side or accept a short wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "content_rules/minisign.hpp"
#include "content_rules/mods_catalog.hpp"
#include "content_rules/pack_manifest.hpp"
#include "content_rules/tools_manifest.hpp"
#include "core/base/io_error.hpp"
#include "core/base/result.hpp"

namespace ridod::http {
class Client;
class Response;
struct Url;
}  // namespace ridod::http

namespace ridod::signed_sources {

// ---------------------------------------------------------------------------
// Vocabulary

enum class SignedSourceErrorKind : std::uint8_t {
  download = 0,
  http404 = 1,
  network = 2,
  http_status = 3,
  size = 4,
  signature = 5,
  file_name = 6,
  schema = 7,
  sequence = 8,
  cache_missing = 9,
  cache_corrupt = 10,
  cache_write = 11,
  v2_required = 12,
};

// "download", "http404", "network", "httpStatus", "size", "signature",
// "fileName", "schema", "sequence", "cacheMissing", "cacheCorrupt",
// "cacheWrite", "v2Required".
std::string_view kind_name(SignedSourceErrorKind kind);
// The same words, except "signatureOrSchema" for schema.
std::string_view kind_report_name(SignedSourceErrorKind kind);

template <class T>
using SignedResult = Result<T, SignedSourceErrorKind>;

enum class ReleaseChannel : std::uint8_t { production = 0, preview = 1 };
// "production" or "preview".
std::string_view channel_word(ReleaseChannel channel);
// Exactly those two lower-case words.
std::optional<ReleaseChannel> parse_channel_word(std::string_view word);

// The generation of a signed document series; selects the key set.
enum class CacheLayout : std::uint8_t { v1 = 0, v2 = 1 };
// "v1" or "v2".
std::string_view layout_word(CacheLayout layout);

// A document pair exactly as received.
struct Signed {
  std::string raw;
  std::string signature;
  friend bool operator==(const Signed&, const Signed&) = default;
};
// Compact JSON, keys "raw" then "signature"; fails only for texts that are
// not UTF-8. Records that embed a pair use the declaration in records.hpp.
Result<std::string, std::string> write_signed_record(const Signed& pair);
// An object with both keys (any order, other keys skipped, a repeated key
// refused) or an array of exactly two strings; only white space may
// follow. The failure is the JSON reader's text.
Result<Signed, std::string> read_signed_record(std::string_view text);

// ---------------------------------------------------------------------------
// Keys

// The two built-in signed-source key texts (minisign public keys in
// Base64). They are fixed when the program is built; tests replace them
// for the life of a ScopedSignedSourceKeys.
struct SignedSourceKeyTexts {
  std::string first;
  std::string second;
};
SignedSourceKeyTexts signed_source_key_texts();

class ScopedSignedSourceKeys {
public:
  explicit ScopedSignedSourceKeys(SignedSourceKeyTexts keys);
  ~ScopedSignedSourceKeys();
  ScopedSignedSourceKeys(const ScopedSignedSourceKeys&) = delete;
  ScopedSignedSourceKeys& operator=(const ScopedSignedSourceKeys&) = delete;

private:
  std::optional<SignedSourceKeyTexts> previous_;
};

using KeySet = std::vector<content_rules::MinisignPublicKey>;
// v1: the first key; v2: the first and the second. A text that does not
// parse is left out (an empty set makes every check fail).
KeySet verify_signed_tools_manifest_keys(CacheLayout layout);
// The finder rules' own key: the second built-in key alone.
KeySet finder_rules_keys();
// True when a key of the set verifies the document (never an error).
bool verify_signed_pair(const KeySet& keys, const Signed& pair);

// ---------------------------------------------------------------------------
// Fetch

inline constexpr std::uint64_t tools_document_cap = 1048576;
inline constexpr std::uint64_t catalog_document_cap = 4194304;
inline constexpr std::uint64_t voice_document_cap = 1048576;
inline constexpr std::uint64_t finder_document_cap = 1048576;
inline constexpr std::uint64_t default_signature_cap = 4096;
inline constexpr std::uint64_t voice_signature_cap = 16384;
inline constexpr std::chrono::milliseconds finder_fetch_limit{5000};

// The address text parsed as an absolute address; with a token, one query
// pair "r=<token>" (form-encoded) follows any query it already has.
SignedResult<http::Url> build_source_url(std::string_view address, const std::optional<std::string>& token);

// GET with the client's default headers only: 200 gives the response,
// 404 "http404", any other status "httpStatus", a transport failure
// "network".
asio::awaitable<SignedResult<http::Response>> http_get_ok(const http::Client& client, const http::Url& url);
// The body under a cap: an announced length above the cap gives "size"
// before reading; a body growing past it gives "size"; a read failure
// "network". Exactly the cap passes.
asio::awaitable<SignedResult<std::string>> read_capped_body(http::Response& response, std::uint64_t cap);
asio::awaitable<SignedResult<std::string>> http_get_capped(const http::Client& client, const http::Url& url,
                                                           std::uint64_t cap);

// Document not UTF-8: "schema"; then signature not UTF-8: "signature".
SignedResult<Signed> combine_signed_pair(std::string document, std::string signature);

// The document, then its address + ".minisig" (both with the same token).
// The client must outlive the returned task; the address is owned by it.
asio::awaitable<SignedResult<Signed>> fetch_document_with_minisig(const http::Client& client,
                                                                  std::string address,
                                                                  std::uint64_t document_cap,
                                                                  std::uint64_t signature_cap,
                                                                  std::optional<std::string> token);
// The same under an overall limit; the limit passing first gives "network".
asio::awaitable<SignedResult<Signed>> fetch_finder_rules_document(const http::Client& client,
                                                                  std::string address,
                                                                  std::uint64_t document_cap,
                                                                  std::uint64_t signature_cap,
                                                                  std::optional<std::string> token,
                                                                  std::chrono::milliseconds limit);

// 16 bytes of system randomness as 32 lowercase hexadecimal digits, or
// "network" when the random source fails.
SignedResult<std::string> random_retry_token();

// The local file behind a caller's alternate location: a regular file
// (not a directory, not a link) of at most `cap` bytes, else nothing.
// Why a local file was not read: the system failed to open or read it
// (a passing state: the file may be whole), or it holds more than the cap.
enum class LocalReadFailure : std::uint8_t { unreadable, over_cap };
Result<std::string, LocalReadFailure> read_local_file_within(const std::filesystem::path& path, std::uint64_t cap);
std::optional<std::string> read_local_file_capped(const std::filesystem::path& path, std::uint64_t cap);

// ---------------------------------------------------------------------------
// Sources and their store

enum class SignedSourceKindTag : std::uint8_t { tools, catalog, voice, finder };
struct SignedSourceKind {
  SignedSourceKindTag tag = SignedSourceKindTag::tools;
  std::string game_key;  // the catalogue's game; ignored for other kinds
};

struct SignedSource {
  std::filesystem::path root;
  std::string kind_name;  // "tools", "catalog", "voice" or "finder"
  std::optional<std::string> game_key;
  ReleaseChannel channel = ReleaseChannel::production;
  std::uint64_t document_cap = 0;
  std::uint64_t signature_cap = 0;

  static SignedSource make(std::filesystem::path root, ReleaseChannel channel, const SignedSourceKind& kind,
                           std::uint64_t document_cap, std::uint64_t signature_cap);
};

// The address of a source's document on the download service:
// "https://<download host>/" and the path of the kind, layout and staging
// flag (the finder rules have one path whatever the layout and flag).
std::string remote_source_url(const SignedSourceKind& kind, CacheLayout layout, bool staging);

struct Head {
  std::uint8_t schema = 1;
  std::uint64_t seq = 0;
  std::string hash;  // lowercase SHA-256 of raw when written
  friend bool operator==(const Head&, const Head&) = default;
};

struct Migration {
  std::uint8_t schema = 1;
  ReleaseChannel channel = ReleaseChannel::production;
};

enum class MigrationRecordForm : std::uint8_t { shared, per_channel };

inline constexpr std::uint64_t head_record_cap = 1024;
inline constexpr std::string_view invalid_signed_metadata_text = "invalid signed metadata fields";
inline constexpr std::string_view signed_metadata_not_regular_text = "signed metadata is not a regular file";

std::string serialize_head(const Head& head);
std::string serialize_migration(const Migration& migration);

std::filesystem::path accepted_head_path(const SignedSource& source, CacheLayout layout);
std::filesystem::path cache_folder_path(const SignedSource& source, CacheLayout layout);
std::filesystem::path cached_copy_path(const SignedSource& source, CacheLayout layout, const Head& head);
// Shared: root/"legacy-migration.json"; per channel:
// root/"legacy-migrations"/<channel word>.json.
std::filesystem::path legacy_migration_path(const SignedSource& source, MigrationRecordForm form);
// True when the name has the copy shape "<digits>-<64 hex>.signed.json".
bool is_cached_copy_name(std::string_view name);

// A document the source's verifier accepted: its seq and the parsed value.
struct VerifiedDocument {
  std::uint64_t seq = 0;
  std::shared_ptr<const void> document;
};
template <class T>
VerifiedDocument make_verified(T document, std::uint64_t seq) {
  return VerifiedDocument{seq, std::make_shared<const T>(std::move(document))};
}

// Checks raw + signature with the key set of the layout and parses the
// document. Carries whatever key material and caller inputs it needs.
using SignedVerifier =
    std::function<SignedResult<VerifiedDocument>(std::string_view raw, std::string_view signature, CacheLayout)>;

struct SignedLoad {
  VerifiedDocument verified;
  CacheLayout layout = CacheLayout::v2;
  bool fresh = false;  // accepted by this call, not read from the cache

  template <class T>
  const T& document() const {
    return *static_cast<const T*>(verified.document.get());
  }
};

// Whether v2 is in use for the source's channel: its v2 head exists or a
// set-aside copy of it does. An I/O error gives "cacheCorrupt".
SignedResult<bool> has_accepted_signed_copy(const SignedSource& source);

// The failure of a plain head read: an operating-system error or a text.
using HeadReadFailure = std::variant<IoError, std::string>;
Result<std::optional<Head>, HeadReadFailure> read_accepted_head(const SignedSource& source, CacheLayout layout);
// A damaged head (oversize, bad JSON, bad fields) is set aside and reads
// as none; an I/O error gives "cacheCorrupt", a failed set-aside
// "cacheWrite".
SignedResult<std::optional<Head>> read_accepted_head_resetting(const SignedSource& source, CacheLayout layout);

// Under the lock: verify, check the sequence against the head, write the
// copy then the head, prune older copies.
SignedResult<SignedLoad> accept_signed_document(const SignedSource& source, CacheLayout layout,
                                                const Signed& fetched, const SignedVerifier& verifier);
// Under the lock: the accepted copy of that layout verified again; none
// when no head exists.
SignedResult<std::optional<SignedLoad>> load_cached_signed_document(const SignedSource& source,
                                                                    CacheLayout layout,
                                                                    const SignedVerifier& verifier);
// Under the lock: the copy of v2 when v2 is in use, else of v1; a failure
// is logged as "cacheUnavailable".
SignedResult<std::optional<SignedLoad>> load_signed_document_with_fallback(const SignedSource& source,
                                                                           const SignedVerifier& verifier);
// Under the lock: carries a legacy copy into the v1 store once and writes
// the migration record. Success means nothing is left to migrate.
SignedResult<void> migrate_legacy_signed_document(const SignedSource& source, MigrationRecordForm form,
                                                  const std::optional<Signed>& legacy,
                                                  const SignedVerifier& verifier);
// Without the lock (the caller holds it) and without the v2 check.
SignedResult<SignedLoad> accept_legacy_signed_copy(const SignedSource& source, const Signed& legacy,
                                                   const SignedVerifier& verifier);

// Whether a legacy migration is still to be done: false when v2 is in use
// or a valid record (schema 1, at most 1024 bytes) exists; true when the
// record is missing or unreadable as one; "cacheCorrupt" when the v2 check
// fails or the record is a folder, a link or cannot be read.
SignedResult<bool> legacy_migration_pending(const SignedSource& source, MigrationRecordForm form);

// "[manifests] kind=<kind> channel=<channel> action=<action> reason=<reason>"
void log_manifest_event(const SignedSource& source, std::string_view action, std::string_view reason);

// ---------------------------------------------------------------------------
// Document checks

// The key set of the layout, then the pack manifest parser: "signature"
// or "schema".
SignedResult<content_rules::PackManifest> verify_and_parse_pack_manifest(CacheLayout layout, const Signed& pair);
// The same with the mods catalogue parser for one game. The caller's policy
// gives the file-address and staging flags; the layout gives the rest: a
// v2 document is read under the strict rules (its items' packages and
// pictures at their v2 addresses, pictures in webp only, the evidence
// reference not path-like), whatever the caller asked, so an item the v2
// series may not hold is left out of the catalogue, listed among the
// rejected ones with its rule, instead of being offered and then refused
// at install.
SignedResult<content_rules::ModsCatalog> verify_and_parse_mods_catalog(CacheLayout layout, std::string_view game,
                                                                       const content_rules::ManifestPolicy& policy,
                                                                       const Signed& pair);

// ---------------------------------------------------------------------------
// Failure reports

// One error report as the report store files it.
struct ManifestReport {
  std::string source;   // "tools.catalog.fetch", "mods.catalog.verify", ...
  std::string name;     // the kind's report name
  std::string message;  // "清单获取失败" or "清单校验失败"
  std::optional<std::string> detail;  // the game key, when the source has one
};
// The error report store installs its queue here; without one, reports are
// dropped. Returns the previous sink.
using ManifestReportSink = std::function<void(const ManifestReport&)>;
ManifestReportSink set_manifest_report_sink(ManifestReportSink sink);

void report_manifest_fetch_failure(const SignedSource& source, SignedSourceErrorKind kind);
void report_manifest_signature_failure(const SignedSource& source);

// ---------------------------------------------------------------------------
// Refresh

// One fetch of the source's pair for a layout, with the retry token of the
// second attempt (none on the first).
using SignedFetchStep =
    std::function<asio::awaitable<SignedResult<Signed>>(CacheLayout layout, std::optional<std::string> token)>;

struct RetryPolicy {
  std::function<SignedResult<std::string>()> make_token = random_retry_token;
  std::chrono::milliseconds pause{3000};
};

// Fetch and accept; on "signature" (from either) one more attempt after the
// pause with a fresh token in both addresses. A second "signature" is
// reported once.
asio::awaitable<SignedResult<SignedLoad>> refresh_signed_source(const SignedSource& source,
                                                                const SignedFetchStep& fetch,
                                                                const SignedVerifier& verifier,
                                                                CacheLayout layout, RetryPolicy policy = {});

// The whole road of a source that has a v2 and a v1 series: refresh v2;
// on failure fall back to v1 (while v2 is not in use) or to the v2 cache,
// with the "[manifests]" lines and failure reports on the way. Gives the
// document (fresh or cached), none when nothing was found, or a kind.
asio::awaitable<SignedResult<std::optional<SignedLoad>>> refresh_with_cache_fallback(
    const SignedSource& source, const SignedFetchStep& fetch, const SignedVerifier& verifier,
    RetryPolicy policy = {});


// ---------------------------------------------------------------------------
// The tools catalogue and the mods catalogues
//
// Two instances of the refresh above, each with its fetch step and its
// verifier. Either may be pointed at an alternate location instead of the
// download service (a tester's copy): only for the v1 series, never with a
// retry token, and every failure to read it is "download".

inline constexpr std::string_view tools_source_folder = "signed-content/tools";
inline constexpr std::string_view catalog_source_folder = "signed-content/catalog";

// The tools source under the local data folder: production channel, 1 MiB
// document, 4 KiB signature.
SignedSource tools_source(const std::filesystem::path& local_folder);
// The mods catalogue source of one game: "signed-content/catalog/<game>".
SignedSource mods_catalog_source(const std::filesystem::path& local_folder, std::string_view game_key);

// An https address fetched through the general product client (redirects
// followed) under a cap; nothing for any other address, a transport error,
// a status from 400 on, or a body over the cap.
asio::awaitable<std::optional<std::string>> fetch_url_capped(std::string address, std::uint64_t cap);

struct ToolsFetchParams {
  // An https address serving the document; its signature is the same
  // address followed by ".minisig".
  std::optional<std::string> alternate_address;
  bool staging = false;
};
// The remote document through the sources client, or the alternate
// address (v1 only; v2 gives "download" without a request).
SignedFetchStep fetch_signed_tools_document(ToolsFetchParams params);

struct CatalogFetchParams {
  std::string game_key;
  // A local file holding the document; its signature is the file of the
  // same path followed by ".minisig".
  std::optional<std::filesystem::path> local_file;
  bool staging = false;
};
// The remote document through the sources client, or the local file (v1
// only; v2 gives "download" without touching the file).
SignedFetchStep load_signed_mods_catalog_source(CatalogFetchParams params);

// The key set of the layout, then the tools manifest parser; an entry held
// back until a program version ("listedFrom") is listed once this program
// has reached that version.
SignedResult<content_rules::ToolsManifest> verify_and_parse_tools_manifest(
    CacheLayout layout, const content_rules::ManifestPolicy& policy, const Signed& pair);

SignedVerifier tools_manifest_verifier(content_rules::ManifestPolicy policy);
SignedVerifier mods_catalog_verifier(std::string game_key, content_rules::ManifestPolicy policy);

// One refresh of each source for a layout (the caller runs v2 first and
// the v1 road of the cache on failure). The source must outlive the task.
asio::awaitable<SignedResult<SignedLoad>> refresh_signed_tools_manifest(const SignedSource& source,
                                                                        ToolsFetchParams params,
                                                                        content_rules::ManifestPolicy manifest_policy,
                                                                        CacheLayout layout, RetryPolicy policy = {});
asio::awaitable<SignedResult<SignedLoad>> refresh_signed_mods_catalog(const SignedSource& source,
                                                                      CatalogFetchParams params,
                                                                      content_rules::ManifestPolicy manifest_policy,
                                                                      CacheLayout layout, RetryPolicy policy = {});

// ---------------------------------------------------------------------------
// The tools catalogue as the data folder holds it
//
// What the program knows of the maker's tools without asking the network:
// the accepted copy of the tools source (v2 when in use, else v1), or,
// while the one-time legacy migration is still due, the copy an older
// version left in "tools/_manifest". Nothing is migrated or written here.

// "tools/_manifest/tools.json" and the same with ".minisig".
std::pair<std::filesystem::path, std::filesystem::path> legacy_tools_document_paths(
    const std::filesystem::path& local_folder);

// The legacy pair when either file is there: none when both are missing;
// "cacheCorrupt" when one is missing, unreadable, not a regular file or
// over its cap (1 MiB document, 4 KiB signature).
SignedResult<std::optional<Signed>> read_legacy_tools_document(const std::filesystem::path& local_folder);

// The tools source after the one-time legacy migration: while the
// migration is due, the legacy copy (when it can be read; a damaged one is
// logged as "legacyRejected" and left behind) is carried into the store and
// the migration record written, so later loads never look at it again.
SignedResult<SignedSource> prepare_tools_source(const std::filesystem::path& local_folder);

// The catalogue the data folder holds; none when there is none.
SignedResult<std::optional<content_rules::ToolsManifest>> read_tools_catalogue_from_data_folder(
    const std::filesystem::path& local_folder);

// The three switches the catalogue carries. No catalogue: all off (the
// built-in catalogue switches nothing on).
struct ToolFeatureFlags {
  bool feedback = false;
  bool error_reports = false;
  bool account_link = false;
  friend bool operator==(const ToolFeatureFlags&, const ToolFeatureFlags&) = default;
};
SignedResult<ToolFeatureFlags> read_tool_feature_flags(const std::filesystem::path& local_folder);

}  // namespace ridod::signed_sources
