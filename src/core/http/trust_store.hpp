// The certificates every HTTPS handshake of the client verifies against.
//
// The trust is what the HTTP library would load by itself: the system's
// certificate bundle file and certificate folder the library was built
// with, plus the test overrides' extra PEM certificates (network_settings).
// The library reads the bundle anew for each connection, and with OpenSSL 3
// parsing its 140-odd certificates costs 20 to 40 ms, more than the
// handshake itself; a run that makes a few dozen requests (an upload signs
// and puts every part separately) spends most of its connection time there.
//
// What the unit promises:
// - `load_trust_store` reads the sources into a new store, with the chain
//   flags the library sets on its own (trusted issuers first, partial
//   chains ending at a trusted intermediate accepted). A bundle or folder
//   that cannot be read, or an extra PEM that holds no certificate, is an
//   error: a handshake then fails rather than trusting less, or more, than
//   asked.
// - `shared_trust_store` hands out one store per sources, parsed once and
//   shared by every handshake after (reference-counted, so a store still
//   in use outlives its replacement). Other sources (the test overrides
//   changed) load a new store; so does the same one after
//   `trust_store_lifetime`, the library's own default for its store cache,
//   so a system bundle updated while the program runs is taken up.
// - The store is only read once shared: handshakes on several threads may
//   use it at the same time.
// - `preload_trust_store` (client.hpp) reads the store the next exchange
//   will use ahead of it, for a caller with other work to do meanwhile.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"

struct x509_store_st;

namespace ridod::http {

struct TrustSources {
  std::string bundle_file;    // PEM bundle; empty: none
  std::string bundle_folder;  // hashed certificate folder; empty: none
  std::string extra_pem;      // PEM certificates trusted besides; empty: none
  friend bool operator==(const TrustSources&, const TrustSources&) = default;
};

using TrustStore = std::shared_ptr<x509_store_st>;

inline constexpr std::chrono::hours trust_store_lifetime{24};

// The library's built-in bundle file and folder with `extra_pem`.
TrustSources system_trust_sources(std::string extra_pem);

// Adds the certificates of the PEM text to the store: how many were added,
// none when the text could not be read at all.
std::optional<std::size_t> add_pem_certificates(x509_store_st* store, std::string_view pem);

// A new store holding the sources; the error names what could not be read.
Result<TrustStore, std::string> load_trust_store(const TrustSources& sources);

// Whether a store loaded at `loaded_at` from `loaded` still serves a
// handshake that asks for `wanted` at `now`.
bool trust_store_serves(const TrustSources& loaded, std::chrono::steady_clock::time_point loaded_at,
                        const TrustSources& wanted, std::chrono::steady_clock::time_point now);

// The process's store for the sources, loaded on first use and when
// `trust_store_serves` says no.
Result<TrustStore, std::string> shared_trust_store(const TrustSources& sources);

// How many times `shared_trust_store` read a store since the process began.
std::uint64_t shared_trust_store_loads();

}  // namespace ridod::http
