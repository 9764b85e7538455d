/*
 * Checks how trusted certificates are read into an OpenSSL store, how long a loaded store may be
 * reused, and that the HTTP client verifies servers against it. The early tests load stores
 * directly from named sources and count what they hold; the later ones go through the shared
 * store, which is replaced when the sources change. The last two run real exchanges with local
 * HTTPS servers, whose authorities are put in or left out through scoped network overrides. The
 * shared store and its load counter outlive a single test, so those tests use freshly made
 * authorities and compare differences.
 */
#include "core/http/trust_store.hpp"

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <fstream>
#include <iterator>

#include "core/http/client.hpp"
#include "core/http/network_settings.hpp"
#include "core/http/profiles.hpp"
#include "support/temp_dir.hpp"
#include "support_https/https_server.hpp"

namespace ridod::http {
namespace {

using namespace std::chrono_literals;
using ridod::testing::TempDir;
using ridod::testing::write_bytes;

// Counts the objects held in memory by the store. Both the object list and the pointer from get()
// are borrowed, so nothing is freed here.
int certificates_in(const TrustStore& store) {
  return sk_X509_OBJECT_num(X509_STORE_get0_objects(store.get()));
}

// Counts opening markers only, without decoding anything, which gives a figure independent of the
// loader under test. Searching again from at + 1 steps past the marker just found, so the loop
// ends.
std::size_t pem_certificates_in(const std::string& text) {
  std::size_t count = 0;
  for (auto at = text.find("-----BEGIN CERTIFICATE-----"); at != std::string::npos;
       at = text.find("-----BEGIN CERTIFICATE-----", at + 1)) {
    ++count;
  }
  return count;
}

TEST(TrustStoreTest, LoadsTheBundleAndTheExtraCertificatesOrSaysWhatFailed) {
  TempDir dir;
  const auto first = ridod::testing::make_test_certificates({"a.example.test"});
  const auto second = ridod::testing::make_test_certificates({"b.example.test"});
  const auto third = ridod::testing::make_test_certificates({"c.example.test"});
  // Two authorities in one file, so a loader that stopped after the first certificate would give 1
  // instead of 2, and 2 instead of 3 with the extra one.
  write_bytes(dir / "bundle.pem", first.ca_pem + second.ca_pem);
  write_bytes(dir / "empty.pem", "");
  const std::string bundle = (dir / "bundle.pem").string();
  const std::string missing = (dir / "missing.pem").string();
  struct Case {
    const char* name;
    TrustSources sources;
    int certificates;   // -1: refused
    const char* names;  // what the refusal names
  };
  // An empty source is skipped, and naming none at all gives an empty store, not an error. A
  // source that is named but yields no certificate refuses the whole load, even when the other
  // source is good.
  const Case cases[] = {
      {"bundle and extra", {bundle, "", third.ca_pem}, 3, ""},
      {"bundle alone", {bundle, "", ""}, 2, ""},
      {"extra alone", {"", "", third.ca_pem}, 1, ""},
      {"nothing named", {"", "", ""}, 0, ""},
      {"missing bundle", {missing, "", third.ca_pem}, -1, "missing.pem"},
      {"bundle without certificates", {(dir / "empty.pem").string(), "", ""}, -1, "empty.pem"},
      {"extra without certificates", {bundle, "", "not a certificate"}, -1, "extra"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = load_trust_store(c.sources);
    if (c.certificates < 0) {
      ASSERT_FALSE(loaded);
      // Looks for the name anywhere in the message, so the wording may change as long as it still
      // says which source failed.
      EXPECT_NE(loaded.error().find(c.names), std::string::npos) << loaded.error();
      continue;
    }
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(certificates_in(*loaded), c.certificates);
    // With this flag OpenSSL accepts any certificate in the store as the end of a chain. Without
    // it, a chain has to reach a self-signed root.
    EXPECT_TRUE(X509_VERIFY_PARAM_get_flags(X509_STORE_get0_param(loaded->get())) & X509_V_FLAG_PARTIAL_CHAIN);
  }
}

// The store that replaces the library's own reading holds every
// certificate of the bundle the library was built to read.
TEST(TrustStoreTest, SystemSourcesAreTheLibrarysBuiltInBundle) {
  // No extra certificates are asked for, so the store's count can be compared with the bundle file
  // alone.
  const auto sources = system_trust_sources("");
  ASSERT_FALSE(sources.bundle_file.empty());
  std::ifstream in(sources.bundle_file, std::ios::binary);
  ASSERT_TRUE(in) << sources.bundle_file;
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto loaded = load_trust_store(sources);
  ASSERT_TRUE(loaded) << loaded.error();
  // Guards the comparison below, which would also pass with zero on both sides.
  EXPECT_GT(pem_certificates_in(text), 0u);
  EXPECT_EQ(static_cast<std::size_t>(certificates_in(*loaded)), pem_certificates_in(text));
}

TEST(TrustStoreTest, AStoreServesTheSameSourcesForItsLifetime) {
  const TrustSources loaded{"/bundle.pem", "/certs", "A"};
  // A fixed instant instead of the current time. trust_store_serves takes both times as arguments,
  // so the edges can be tested exactly and without waiting.
  const auto at = std::chrono::steady_clock::time_point(1000h);
  struct Case {
    const char* name;
    TrustSources wanted;
    std::chrono::steady_clock::duration later;
    bool serves;
  };
  // A store serves from the moment it was loaded up to, but not including, the end of its
  // lifetime: one second before the end passes and the end itself does not. A time before the load
  // is refused too, and so is a difference in any one of the three sources.
  const Case cases[] = {
      {"same sources at once", loaded, 0s, true},
      {"same sources within the lifetime", loaded, trust_store_lifetime - 1s, true},
      {"same sources at the lifetime", loaded, trust_store_lifetime, false},
      {"the clock before the load", loaded, -1s, false},
      {"other extra certificates", {"/bundle.pem", "/certs", "B"}, 0s, false},
      {"no extra certificates", {"/bundle.pem", "/certs", ""}, 0s, false},
      {"another bundle", {"/other.pem", "/certs", "A"}, 0s, false},
      {"another folder", {"/bundle.pem", "/other", "A"}, 0s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trust_store_serves(loaded, at, c.wanted, at + c.later), c.serves);
  }
}

TEST(TrustStoreTest, OneSharedStorePerSourcesAndTheOldOneOutlivesItsReplacement) {
  const auto first = ridod::testing::make_test_certificates({"a.example.test"});
  const auto second = ridod::testing::make_test_certificates({"b.example.test"});
  auto a = shared_trust_store(system_trust_sources(first.ca_pem));
  auto again = shared_trust_store(system_trust_sources(first.ca_pem));
  ASSERT_TRUE(a && again);
  EXPECT_EQ(a->get(), again->get());
  auto b = shared_trust_store(system_trust_sources(second.ca_pem));
  ASSERT_TRUE(b);
  // Comparing addresses means something here only because a is still held. Had the first store
  // been freed, the second could have been given the same address.
  EXPECT_NE(b->get(), a->get());
  // The replaced store is still whole for a handshake that holds it.
  EXPECT_EQ(certificates_in(*a), certificates_in(*b));
}

// Through the client: the shared store follows the overrides, so a
// server is trusted exactly while its authority is among them, however
// often the store was handed out before.
TEST(TrustStoreTest, TheClientTrustsWhatTheCurrentOverridesTrust) {
  ridod::testing::TestHttpsServer first;
  ridod::testing::TestHttpsServer second;
  const auto reply = [](const ridod::testing::ServedRequest&) {
    ridod::testing::Reply r;
    r.body = "ok";
    return r;
  };
  first.handle("/file", reply);
  second.handle("/file", reply);
  // One client serves all the fetches, which shows that trust follows the overrides in force at
  // each request and is not fixed when the client is created.
  const Client client = *Client::create(download_profile(true));
  // Gives std::nullopt for a completed exchange and the error kind for a failed one, so each
  // expectation below fits on one line.
  const auto fetch = [&](const ridod::testing::TestHttpsServer& server, const std::string& trusted_pem)
      -> std::optional<ErrorKind> {
    auto settings = server.overrides();
    settings.extra_ca_pem = trusted_pem;
    // Lives until the lambda returns, so the overrides cover reading the body as well as sending
    // the request.
    ScopedNetworkOverrides overrides(settings);
    auto sent = client.send_blocking(Request{.url = "https://dl.example.test/file"});
    if (!sent) return sent.error().kind;
    auto body = sent->read_all_blocking();
    EXPECT_TRUE(body && *body == "ok");
    return std::nullopt;
  };
  // The order matters. The repeat reuses the store, the switch to the second authority replaces
  // it, and going back to the first server afterwards must fail, which it would not if the earlier
  // store or an earlier connection were still in use.
  EXPECT_EQ(fetch(first, first.ca_pem()), std::nullopt);
  EXPECT_EQ(fetch(first, first.ca_pem()), std::nullopt);
  EXPECT_EQ(fetch(second, first.ca_pem()), ErrorKind::tls);
  EXPECT_EQ(fetch(second, second.ca_pem()), std::nullopt);
  EXPECT_EQ(fetch(first, second.ca_pem()), ErrorKind::tls);
  EXPECT_EQ(fetch(first, ""), ErrorKind::tls);
  EXPECT_EQ(fetch(first, first.ca_pem() + second.ca_pem()), std::nullopt);
}

// A preload reads the store once, ahead of the exchange, and the exchange
// then verifies against that store instead of reading its own.
TEST(TrustStoreTest, APreloadReadsTheStoreTheNextExchangeUses) {
  ridod::testing::TestHttpsServer server;
  server.handle("/file", [](const ridod::testing::ServedRequest&) {
    ridod::testing::Reply r;
    r.body = "ok";
    return r;
  });
  // The server's own authority: sources no earlier test had loaded.
  ScopedNetworkOverrides overrides(server.overrides());
  // The counter runs across the whole process and earlier tests have already raised it, so only
  // the difference from this value is checked.
  const std::uint64_t before = shared_trust_store_loads();
  preload_trust_store();
  EXPECT_EQ(shared_trust_store_loads(), before + 1);
  // The sources are unchanged and the store is still within its lifetime, so a second preload
  // reads nothing.
  preload_trust_store();
  EXPECT_EQ(shared_trust_store_loads(), before + 1);

  const Client client = *Client::create(download_profile(true));
  auto sent = client.send_blocking(Request{.url = "https://dl.example.test/file"});
  ASSERT_TRUE(sent) << sent.error().message;
  auto body = sent->read_all_blocking();
  EXPECT_TRUE(body && *body == "ok");
  EXPECT_EQ(shared_trust_store_loads(), before + 1);
}

}  // namespace
}  // namespace ridod::http
