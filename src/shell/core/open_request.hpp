// An open request carried on the command line ("--ridod-open=…" with its
// companions), and the one request of the program's own start that waits
// for the front end to collect it.
#pragma once

#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json/value.hpp"

namespace ridod::shell {

struct OpenRequest {
  std::string open;
  std::optional<std::string> feature;
  std::optional<std::string> from;
  std::optional<std::string> provider;
  friend bool operator==(const OpenRequest&, const OpenRequest&) = default;
};

// The text after "--" + key + "=" in the first argument that begins with
// that prefix (program path included; byte-exact; may be empty).
std::optional<std::string> find_prefixed_argument(std::span<const std::string> args, std::string_view key);

// The request an argument list carries: "login" or "account-link" as what
// to open, with the optional origin and provider kept only when they are
// short lowercase identifiers. Nothing for any other list.
std::optional<OpenRequest> parse_open_request(std::span<const std::string> args);

// {"open": …} followed by "feature", "from" and "provider", each only when present.
json::Value open_request_view(const OpenRequest& request);

// The request of the program's own command line, held until the front end
// takes it.
class PendingOpen {
public:
  // Replaces whatever was held (nothing when the arguments carry no request).
  void load_from_args(std::span<const std::string> args);
  // The held request, leaving nothing.
  std::optional<OpenRequest> take();

private:
  std::mutex mutex_;
  std::optional<OpenRequest> request_;
};

}  // namespace ridod::shell
