// The cloud-save services both cloud benches upload to: the maker's
// stand-in with its S3-protocol object store behind it (parts of 32 MiB),
// the program's network pointed at them, and player 7 signed in. A bench
// that cannot start them stops with the reason: there is nothing to time.
// Besides, the yardsticks the benches put beside the program: a file put
// through the same front as one PUT, the same 32 MiB parts put straight to
// the store as one multipart upload (the store's own floor), the same
// parts put through the front as one multipart upload (the floor of the
// program's road: the same TLS, front and store), and an object read
// through the front. The front keeps no copy of the bodies it is sent.
#pragma once

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "blocks/cloud_saves/control/client.hpp"
#include "core/crypto/digests.hpp"
#include "commands/sessions/sessions.hpp"
#include "core/http/network_settings.hpp"
#include "support/maker_services/maker_services.hpp"
#include "support/maker_services/s3_protocol_server.hpp"

namespace ridod::bench {

struct CloudStoreStand {
  CloudStoreStand() {
    auto started = testing::maker::S3ProtocolServer::start();
    if (!started) {
      std::fprintf(stderr, "%s\n", started.error().c_str());
      std::exit(1);
    }
    store = std::move(*started);
    maker.cloud_saves().use_object_store(store->origin(), "ridod-saves");
    maker.cloud_saves().set_part_size(33554432);
    maker.server().set_logged_bodies(testing::TestHttpsServer::LoggedBodies::dropped);
    (void)sessions->set_session(sessions::Session{7, "local-services-account"}, sessions::SessionStamp{"login-7", 1});
  }

  // `curl -T` of `file` as one PUT through the same front the program's
  // parts take: the bucket host's TLS, the front's Content-MD5 check and
  // CRC-64 answer, then one PUT to the store. `content_md5` is the file's
  // (Base64), `ca_file` a scratch path for the front's authority.
  bool curl_put_through_front(const std::filesystem::path& file, const std::string& key,
                              const std::string& content_md5, const std::filesystem::path& ca_file) {
    if (!std::filesystem::exists(ca_file)) {
      std::ofstream out(ca_file, std::ios::binary);
      out << maker.ca_pem();
      if (!out) return false;
    }
    maker.cloud_saves().accept_single_put(key);
    const std::string host = cloud_control::built_bucket_host();
    const std::string command = "curl -s -o /dev/null -f -H 'Expect:' -H 'Content-MD5: " + content_md5 +
                                "' --cacert '" + ca_file.string() + "' --connect-to '" + host +
                                ":443:127.0.0.1:" + std::to_string(maker.port()) + "' -T '" + file.string() +
                                "' 'https://" + host + "/" + key + "'";
    return std::system(command.c_str()) == 0;
  }

  // `file` (of `size` bytes) as the same 32 MiB parts, put by `curl -T`
  // straight to the store as one multipart upload (create, each part,
  // complete) under `key`, its parts cut into `scratch`: what moto itself
  // needs for a multipart upload of this file, with no program, TLS or
  // front in the way. `read_back_seconds` is the time of reading the joined
  // object back, as the front does at completion; the answer is the time
  // of the upload without it, -1 when a step failed.
  double curl_multipart_to_store(const std::filesystem::path& file, std::uint64_t size,
                                 const std::filesystem::path& scratch, const std::string& key,
                                 double& read_back_seconds) {
    constexpr std::uint64_t part = 33554432;
    const auto run = [](const std::string& command) { return std::system(command.c_str()) == 0; };
    const auto seconds_since = [](std::chrono::steady_clock::time_point start) {
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    std::filesystem::create_directories(scratch);
    if (!run("split -b " + std::to_string(part) + " -d -a 2 '" + file.string() + "' '" + (scratch / "part-").string() +
             "'")) {
      return -1;
    }
    std::vector<std::filesystem::path> parts;
    for (std::uint64_t n = 0; n * part < size; ++n) {
      char name[32];
      std::snprintf(name, sizeof name, "part-%02u", static_cast<unsigned>(n));
      parts.push_back(scratch / name);
    }
    const std::string object = store->origin() + "/ridod-saves/" + key;
    const auto answer = scratch / "answer.txt";
    const auto start = std::chrono::steady_clock::now();
    if (!run("curl -s -f -o '" + answer.string() + "' -X POST '" + object + "?uploads'")) return -1;
    const std::string upload_id = between(read_text(answer), "<UploadId>", "</UploadId>");
    if (upload_id.empty()) return -1;
    std::string complete = "<CompleteMultipartUpload>";
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const std::string number = std::to_string(i + 1);
      if (!run("curl -s -f -o /dev/null -D '" + answer.string() + "' -H 'Content-Type: application/octet-stream' -T '" +
               parts[i].string() + "' '" + object + "?partNumber=" + number + "&uploadId=" + upload_id + "'")) {
        return -1;
      }
      std::string head = read_text(answer);
      for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const std::string etag = between(head, "etag: ", "\r");
      if (etag.empty()) return -1;
      complete += "<Part><PartNumber>" + number + "</PartNumber><ETag>" + etag + "</ETag></Part>";
    }
    complete += "</CompleteMultipartUpload>";
    const auto body = scratch / "complete.xml";
    {
      std::ofstream out(body, std::ios::binary);
      out << complete;
    }
    if (!run("curl -s -f -o /dev/null -X POST -H 'Content-Type: application/xml' --data-binary '@" + body.string() +
             "' '" + object + "?uploadId=" + upload_id + "'")) {
      return -1;
    }
    const double upload_seconds = seconds_since(start);
    const auto read_start = std::chrono::steady_clock::now();
    if (!run("curl -s -f -o /dev/null '" + object + "'")) return -1;
    read_back_seconds = seconds_since(read_start);
    std::error_code ec;
    for (const auto& p : parts) std::filesystem::remove(p, ec);
    return upload_seconds;
  }

  // `file` (of `size` bytes) as the same 32 MiB parts put by `curl -T`
  // through the same front the program's parts take (the bucket host's
  // TLS, the front's Content-MD5 check and CRC-64 answer, the relay to the
  // store) as one multipart upload under `key`, then completed through the
  // front, which has the store join the parts and reads the joined object
  // back as it does at an upload's completion. The parts are cut into
  // `scratch` and their Content-MD5 taken before the clock starts: what is
  // timed is the least any client pays on the program's road. The answer
  // is the whole time, -1 when a step failed; `completion_seconds` is the
  // completion's share.
  double curl_multipart_through_front(const std::filesystem::path& file, std::uint64_t size,
                                      const std::filesystem::path& scratch, const std::string& key,
                                      const std::filesystem::path& ca_file, double& completion_seconds) {
    constexpr std::uint64_t part = 33554432;
    const auto run = [](const std::string& command) { return std::system(command.c_str()) == 0; };
    const auto seconds_since = [](std::chrono::steady_clock::time_point start) {
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    if (!std::filesystem::exists(ca_file)) {
      std::ofstream out(ca_file, std::ios::binary);
      out << maker.ca_pem();
      if (!out) return -1;
    }
    std::filesystem::create_directories(scratch);
    if (!run("split -b " + std::to_string(part) + " -d -a 2 '" + file.string() + "' '" + (scratch / "part-").string() +
             "'")) {
      return -1;
    }
    std::vector<std::pair<std::filesystem::path, std::string>> parts;  // path, Content-MD5
    for (std::uint64_t n = 0; n * part < size; ++n) {
      char name[32];
      std::snprintf(name, sizeof name, "part-%02u", static_cast<unsigned>(n));
      parts.emplace_back(scratch / name, crypto::content_md5(read_text(scratch / name)));
    }
    if (!maker.cloud_saves().accept_multipart_yardstick(key)) return -1;
    const std::string host = cloud_control::built_bucket_host();
    const std::string reach = "--cacert '" + ca_file.string() + "' --connect-to '" + host + ":443:127.0.0.1:" +
                              std::to_string(maker.port()) + "' ";
    const std::string object = "'https://" + host + "/yardstick/" + key;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (!run("curl -s -o /dev/null -f -H 'Expect:' -H 'Content-MD5: " + parts[i].second + "' " + reach + "-T '" +
               parts[i].first.string() + "' " + object + "?partNumber=" + std::to_string(i + 1) + "'")) {
        return -1;
      }
    }
    const auto completion_start = std::chrono::steady_clock::now();
    if (!run("curl -s -o /dev/null -f -X POST " + reach + object + "'")) return -1;
    completion_seconds = seconds_since(completion_start);
    const double seconds = seconds_since(start);
    std::error_code ec;
    for (const auto& p : parts) std::filesystem::remove(p.first, ec);
    return seconds;
  }

  // `curl -o` of the stored object `object_key` through the front (the
  // bucket host's TLS and the front's relay, as a backup's download takes)
  // into `out`.
  bool curl_get_through_front(const std::string& object_key, const std::filesystem::path& out,
                              const std::filesystem::path& ca_file) {
    if (!std::filesystem::exists(ca_file)) {
      std::ofstream written(ca_file, std::ios::binary);
      written << maker.ca_pem();
      if (!written) return false;
    }
    maker.cloud_saves().accept_yardstick_read(object_key);
    const std::string host = cloud_control::built_bucket_host();
    const std::string command = "curl -s -f -o '" + out.string() + "' --cacert '" + ca_file.string() +
                                "' --connect-to '" + host + ":443:127.0.0.1:" + std::to_string(maker.port()) +
                                "' 'https://" + host + "/yardstick-read/" + object_key + "'";
    return std::system(command.c_str()) == 0;
  }

  static std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  static std::string between(const std::string& text, const std::string& open, const std::string& close) {
    const auto begin = text.find(open);
    if (begin == std::string::npos) return {};
    const auto end = text.find(close, begin + open.size());
    return end == std::string::npos ? std::string() : text.substr(begin + open.size(), end - begin - open.size());
  }

  testing::maker::MakerServices maker;
  http::ScopedNetworkOverrides overrides{maker.overrides()};
  std::unique_ptr<testing::maker::S3ProtocolServer> store;
  std::shared_ptr<sessions::Sessions> sessions = std::make_shared<sessions::Sessions>();
};

}  // namespace ridod::bench
