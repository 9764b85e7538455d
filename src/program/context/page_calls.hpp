// The envelope of a block page's call through the main window, read once.
//
// Every command a signed block page calls through the main window's relay
// carries the same envelope: the page's mount `generation`, often the
// relay's `seq`, the page package's `pageSha256`, often the `installId` the
// call is about, and the host's own `request`. Each host reads the same
// fields in the same order, and the first one missing or of the wrong type
// is the call's answer; this unit is that reading, so a host names only the
// fields it takes. A host's body then runs in the blocking pool, and an
// exception that escapes it is answered with the host's own "failed" value
// rather than leaving the page waiting.
//
// Promises:
// - The fields are read in the order generation, seq, pageSha256,
//   installId, request, and only those asked for; the error is the
//   dispatcher's argument error of the first that fails.
// - `post_page_call` answers every call exactly once.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>

#include "core/base/result.hpp"
#include "core/json/value.hpp"
#include "shell/core/dispatcher.hpp"

namespace ridod::async {
class Runtime;
}

namespace ridod::program {

// The fields of the envelope beyond `generation` and `pageSha256`, which
// every page call carries.
enum class PageField : std::uint8_t { seq, install_id, request };

struct PageCall {
  std::uint32_t generation = 0;
  std::uint64_t seq = 0;
  std::string page_sha256;
  std::string install_id;
  json::Value request;
};

Result<PageCall, json::Value> read_page_call(const shell::CommandCall& call, std::initializer_list<PageField> fields);

// Runs `body` in the blocking pool and answers the call with its result;
// an exception that escapes is answered with `failed`.
void post_page_call(async::Runtime& runtime, shell::Resolver resolver,
                    std::function<Result<json::Value, json::Value>()> body, json::Value failed);

}  // namespace ridod::program
