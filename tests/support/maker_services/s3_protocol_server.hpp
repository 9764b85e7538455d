// A real S3-protocol object store for the tests: moto's server, started as
// a child process on a free loopback port and ended by its process id. It
// stands behind the stand-in's bucket host, which signs addresses, checks
// what moto does not (Content-MD5) and adds the CRC-64 answer.
//
// A machine without python3 or moto fails the test that asked for the
// store, naming what is missing; nothing is skipped.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/base/result.hpp"

namespace ridod::testing::maker {

class S3ProtocolServer {
public:
  // Waits up to 30 s for the server to answer; the error names the cause.
  static Result<std::unique_ptr<S3ProtocolServer>, std::string> start();
  ~S3ProtocolServer();
  S3ProtocolServer(const S3ProtocolServer&) = delete;
  S3ProtocolServer& operator=(const S3ProtocolServer&) = delete;

  std::uint16_t port() const { return port_; }
  int pid() const { return pid_; }
  // "http://127.0.0.1:PORT".
  std::string origin() const;
  // The connect-to entry that keeps the store's own address itself; it goes
  // before a catch-all entry that maps every other host to a test server.
  std::string connect_to_entry() const;

private:
  S3ProtocolServer(int pid, std::uint16_t port) : pid_(pid), port_(port) {}
  int pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace ridod::testing::maker
