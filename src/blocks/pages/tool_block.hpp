// The tool block host: a signed block page asks to open, inspect, install
// or update one of the maker's tools for its game. Every step that touches
// tools runs inside one admission guard which proves, under the mount
// lock, that the page that asked is still the mounted page of the same
// generation, that its permit is current and grants "tool", that its page
// digest is the one the call carries, and that the sign-in is the one the
// call began with. A page unmounted, re-permitted or signed out in the
// meantime gets no further.
//
// Failures travel to the page as {"code", "message"} with fixed texts; an
// argument reader's own text never reaches the page.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "blocks/permit/permit.hpp"
#include "core/base/result.hpp"
#include "core/json/json.hpp"

namespace ridod::blocks {

enum class ToolOpenErrorCode : std::uint8_t {
  not_permitted,
  invalid_params,
  not_logged_in,
  offline,
  not_installed,
  outdated,
  cancelled,
  busy,
  unavailable,
  failed,
};
// Written as its word ("not_permitted"), the words in declaration order.
const json::EnumTable<ToolOpenErrorCode>& json_enum(json::Tag<ToolOpenErrorCode>);
std::string_view tool_error_code_word(ToolOpenErrorCode code);

struct ToolOpenError {
  ToolOpenErrorCode code = ToolOpenErrorCode::failed;
  std::string message;
  friend bool operator==(const ToolOpenError&, const ToolOpenError&) = default;
};
const json::RecordForm<ToolOpenError>& json_record(json::Tag<ToolOpenError>);
// {"code": ..., "message": ...}, the message unchanged.
json::Value write_tool_error(const ToolOpenError& error);

struct ToolOpenRequest {
  std::string tool_id;
  std::optional<std::string> view;
  friend bool operator==(const ToolOpenRequest&, const ToolOpenRequest&) = default;
};
struct ToolTarget {
  std::string tool_id;
  friend bool operator==(const ToolTarget&, const ToolTarget&) = default;
};
enum class ToolRequestName : std::uint8_t { open, state, install, update };
struct ToolRequest {
  ToolRequestName name = ToolRequestName::state;
  std::variant<ToolOpenRequest, ToolTarget> args;
  friend bool operator==(const ToolRequest&, const ToolRequest&) = default;
};

// {"name", "args"} in either order, or [name, args]; args as an object or
// an array in declared order. None on any read error.
std::optional<ToolRequest> read_tool_request(const json::Value& value);
std::optional<ToolOpenRequest> read_tool_open_request(const json::Value& value);
std::optional<ToolTarget> read_tool_target(const json::Value& value);

// What one tool call carries through its steps.
struct ToolCallContext {
  SignInIdentity session;  // at call start
  std::string page_sha256;
  std::uint32_t generation = 0;
  bool online = false;
};

// The account at call start is the account now.
bool session_unchanged(const SignInState& sessions, const SignInIdentity& snapshot);

// Runs `operation` while the guard holds: the page, its permit with
// "tool", its digest and the sign-in as at call start. The operation runs
// under the mount lock and with the sign-in held (a change of it waits for
// the operation); it must not wait, nor read or set the sign-in.
Result<json::Value, ToolOpenError> admit_tool_call(
    const BlockApp& app, const ToolCallContext& context,
    const std::function<Result<json::Value, ToolOpenError>(const BlockMount&)>& operation, Instant now);

// The guard, a sign-in and agreement check when `needs` is set, then the
// guard again.
enum class ToolPreparationNeeds : std::uint8_t { nothing, sign_in_and_agreement };
Result<void, ToolOpenError> admit_tool_preparation(const BlockApp& app, const ToolCallContext& context,
                                                   ToolPreparationNeeds needs,
                                                   const std::function<bool()>& agreement_accepted, Instant now);

class ToolsState;

// block_preview_tool after its arguments were read: the caller, the
// request, the guard, then the tools state (none: unavailable "tool
// catalog unavailable"), whose manifest is warmed before the request is
// handed to its operation.
Result<json::Value, ToolOpenError> run_tool_block_call(const BlockApp& app, ToolsState* tools,
                                                       const CallerView& caller, std::uint32_t generation,
                                                       std::string_view page_sha256, bool online,
                                                       const json::Value& request, Instant now);

}  // namespace ridod::blocks
