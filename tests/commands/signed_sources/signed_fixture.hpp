// What the signed-source tests share: a local HTTPS server standing in for
// the download service, two signing keys installed as the program's keys,
// a runtime, a temporary folder, and the log lines and error reports the
// code under test produced.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "commands/signed_sources/signed_sources.hpp"
#include "core/async/runtime.hpp"
#include "core/async/spawn.hpp"
#include "core/http/client.hpp"
#include "core/http/network_settings.hpp"
#include "core/http/profiles.hpp"
#include "core/log/log_sink.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support_https/https_server.hpp"
#include "support_signing/test_signing.hpp"

namespace ridod::signed_sources::testing_support {

inline constexpr std::string_view download_host = "download.ridod.example";

using ridod::testing::fresh_log;

// Counts matches that do not overlap: "aa" is found twice in "aaaa". The needle must hold at least
// one character, because the search moves on by its length.
inline std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

// Installs the server, the keys and the report sink for the life of one test, and takes them down
// with it. The order of the members below is part of this: server_ precedes network_, and both
// signing keys precede keys_, because each later one is built from the earlier.
class SignedFixture : public ::testing::Test {
protected:
  SignedFixture()
      : server_({std::string(download_host)}),
        network_(server_.overrides()),
        keys_(SignedSourceKeyTexts{first_.public_key_base64(), second_.public_key_base64()}),
        runtime_(async::Runtime::Options{1, 2}) {
    log_ = &fresh_log();
    // The sink may be called from another thread than the test's, hence the lock. It captures
    // this, so it has to be withdrawn before the members go.
    previous_sink_ = set_manifest_report_sink([this](const ManifestReport& report) {
      std::lock_guard lock(reports_mutex_);
      reports_.push_back(report);
    });
  }
  // A destructor's body runs before the members are destroyed, so the former sink is back in place
  // while reports_ still exists.
  ~SignedFixture() override { set_manifest_report_sink(std::move(previous_sink_)); }

  static std::string url(std::string_view path) { return "https://" + std::string(download_host) + std::string(path); }

  // Serves a document and its signature file at their two paths.
  void serve_pair(const std::string& path, std::string document, std::string signature) {
    server_.handle(path, body_handler(std::move(document)));
    server_.handle(path + ".minisig", body_handler(std::move(signature)));
  }
  static ridod::testing::Handler body_handler(std::string body, int status = 200) {
    // The handler owns its body and copies it into each reply, so one handler can answer a path
    // any number of times.
    return [body = std::move(body), status](const ridod::testing::ServedRequest&) {
      ridod::testing::Reply reply;
      reply.status = status;
      reply.body = body;
      return reply;
    };
  }

  http::Client client(http::ClientProfile profile = http::sources_profile()) {
    return *http::Client::create(std::move(profile));
  }

  // Blocks until the task ends and throws if the task itself failed. An error that the task
  // returns inside T, such as a SignedResult, is passed on for the test to examine.
  template <class T>
  T run(asio::awaitable<T> task) {
    auto result = async::block_on(runtime_, std::move(task));
    if (!result) throw std::runtime_error("task failed");
    return std::move(*result);
  }

  // Returns a copy taken under the lock; keep it in a variable when several reports are to be
  // compared.
  std::vector<ManifestReport> reports() {
    std::lock_guard lock(reports_mutex_);
    return reports_;
  }
  std::string log_text() const { return log_->tail(); }

  ridod::testing::TempDir dir_;
  ridod::testing::TestSigningKey first_ = ridod::testing::TestSigningKey::generate();
  ridod::testing::TestSigningKey second_ = ridod::testing::TestSigningKey::generate();
  ridod::testing::TestHttpsServer server_;
  http::ScopedNetworkOverrides network_;
  ScopedSignedSourceKeys keys_;
  async::Runtime runtime_;
  log::LogSink* log_ = nullptr;
  std::mutex reports_mutex_;
  std::vector<ManifestReport> reports_;
  ManifestReportSink previous_sink_;
};

}  // namespace ridod::signed_sources::testing_support
