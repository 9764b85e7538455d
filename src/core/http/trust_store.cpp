/*
 * Loads the trusted certificates into an OpenSSL store and shares that store across the process.
 * system_trust_sources names where they come from, load_trust_store parses them, and
 * shared_trust_store caches the result together with its sources and load time. A request reuses
 * the cached store while trust_store_serves accepts it. The cache has a single slot, so asking for
 * different sources replaces what was there.
 */
#include "core/http/trust_store.hpp"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <mutex>

namespace ridod::http {
namespace {

void free_trust_store(x509_store_st* store) { X509_STORE_free(store); }

// The library's compiled-in location of one kind, asked of a fresh handle.
std::string built_in_location(CURLINFO which) {
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return {};
  char* value = nullptr;
  std::string out;
  // The text belongs to the handle, so it is copied before the cleanup below frees it.
  if (curl_easy_getinfo(easy, which, &value) == CURLE_OK && value != nullptr) out = value;
  curl_easy_cleanup(easy);
  return out;
}

struct SharedTrust {
  // Guards the fields below; the store's contents are used outside it, by whoever holds a pointer.
  std::mutex m;
  std::uint64_t loads = 0;
  TrustSources sources;
  std::chrono::steady_clock::time_point loaded_at;
  TrustStore store;
};

// Never destroyed: a request still running on a detached thread while the
// process exits must find the shared store (and its mutex) whole.
SharedTrust& shared_trust() {
  static auto* const shared = new SharedTrust;
  return *shared;
}

}  // namespace

TrustSources system_trust_sources(std::string extra_pem) {
  // Asked once and never destroyed, for the same reason as the store.
  static const auto* const file = new std::string(built_in_location(CURLINFO_CAINFO));
  static const auto* const folder = new std::string(built_in_location(CURLINFO_CAPATH));
  return TrustSources{*file, *folder, std::move(extra_pem)};
}

std::optional<std::size_t> add_pem_certificates(x509_store_st* store, std::string_view pem) {
  // The BIO reads the caller's bytes in place, so `pem` must stay alive until BIO_free.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return std::nullopt;
  std::size_t added = 0;
  // The loop stops at the first read that yields no certificate, which is also how the end of the
  // text shows itself.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    // The store takes its own reference, so ours is released whether or not the add succeeded.
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  BIO_free(bio);
  return added;
}

Result<TrustStore, std::string> load_trust_store(const TrustSources& sources) {
  // The deleter travels with the pointer, so each early error return below frees the half-filled
  // store.
  TrustStore store(X509_STORE_new(), free_trust_store);
  if (!store) return fail(std::string("no certificate store could be made"));
  if (!sources.bundle_file.empty() && X509_STORE_load_file(store.get(), sources.bundle_file.c_str()) != 1) {
    return fail("the certificate bundle " + sources.bundle_file + " could not be read");
  }
  if (!sources.bundle_folder.empty() && X509_STORE_load_path(store.get(), sources.bundle_folder.c_str()) != 1) {
    return fail("the certificate folder " + sources.bundle_folder + " could not be read");
  }
  if (!sources.extra_pem.empty()) {
    const auto added = add_pem_certificates(store.get(), sources.extra_pem);
    if (!added) return fail(std::string("the extra certificates could not be read"));
    // Zero added is different from none: the text was opened but gave no certificate, and a caller
    // who asked for extra trust must hear of it.
    if (*added == 0) return fail(std::string("the extra certificates hold no certificate"));
  }
  X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

bool trust_store_serves(const TrustSources& loaded, std::chrono::steady_clock::time_point loaded_at,
                        const TrustSources& wanted, std::chrono::steady_clock::time_point now) {
  // The upper bound is exclusive, so a store exactly 24 hours old is loaded anew. A `now` earlier
  // than the load time is refused too, rather than giving a negative age that would pass the last
  // test.
  return loaded == wanted && now >= loaded_at && now - loaded_at < trust_store_lifetime;
}

Result<TrustStore, std::string> shared_trust_store(const TrustSources& sources) {
  SharedTrust& shared = shared_trust();
  const auto now = std::chrono::steady_clock::now();
  // Held during the load as well, so two loads never run at once and other callers wait for the
  // parsing.
  std::lock_guard lock(shared.m);
  if (shared.store && trust_store_serves(shared.sources, shared.loaded_at, sources, now)) return shared.store;
  auto loaded = load_trust_store(sources);
  // A failed load leaves the cached store, its sources and the counter as they were, but the
  // caller gets the error and not the old store.
  if (!loaded) return fail(std::move(loaded).error());
  shared.sources = sources;
  shared.loaded_at = now;
  shared.store = std::move(*loaded);
  ++shared.loads;
  return shared.store;
}

std::uint64_t shared_trust_store_loads() {
  SharedTrust& shared = shared_trust();
  std::lock_guard lock(shared.m);
  // Counts successful loads only; a test of reuse can compare the number before and after a
  // request.
  return shared.loads;
}

}  // namespace ridod::http
