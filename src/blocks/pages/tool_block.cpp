/*
 * Takes a block page's tool request from JSON to an answer. run_tool_block_call checks the caller,
 * has the readers turn the JSON into a ToolRequest, snapshots the sign-in, page digest and
 * generation into a ToolCallContext, and passes admit_tool_call once before it touches the tools
 * state. The tools state then gets a ToolCallStep whose callbacks lead back to admit_tool_call and
 * admit_tool_preparation, so later stages are checked against the same snapshot. The guard locks
 * the mount first and holds the sign-in second, and lets go of both when the guarded operation has
 * returned.
 */
#include "blocks/pages/tool_block.hpp"

#include <algorithm>
#include <array>

#include "blocks/pages/tools_state.hpp"

namespace ridod::blocks {
namespace {

using C = ToolOpenErrorCode;

ToolOpenError tool_error(C code, std::string message) { return ToolOpenError{code, std::move(message)}; }

// Proves only that no member has a foreign name; a missing member passes, so an empty object does
// too. The callers catch absence afterwards through string_of or a null check. With toolId and
// view allowed, {"toolId": "a", "x": 1} is refused because of x.
bool exact_members(const json::Object& object, std::initializer_list<std::string_view> allowed) {
  return std::all_of(object.begin(), object.end(), [&](const auto& member) {
    return std::find(allowed.begin(), allowed.end(), member.first) != allowed.end();
  });
}

std::optional<std::string> string_of(const json::Value* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->as_string();
}

}  // namespace

// Words are paired with enumerators by position, so a new ToolOpenErrorCode needs its word at the
// same place in this list. For example not_permitted is 0 and takes the first word, busy is 7 and
// takes the eighth. tool_error_code_word dereferences the lookup unchecked and relies on the list
// being complete.
const json::EnumTable<ToolOpenErrorCode>& json_enum(json::Tag<ToolOpenErrorCode>) {
  static const auto table = json::EnumTable<ToolOpenErrorCode>::sequential(
      "ToolOpenErrorCode", {"not_permitted", "invalid_params", "not_logged_in", "offline", "not_installed", "outdated",
                            "cancelled", "busy", "unavailable", "failed"});
  return table;
}

std::string_view tool_error_code_word(ToolOpenErrorCode code) {
  // Every code has a word in the table.
  return *json_enum(json::Tag<ToolOpenErrorCode>{}).identifier(code);
}

const json::RecordForm<ToolOpenError>& json_record(json::Tag<ToolOpenError>) {
  static const auto declared = json::RecordForm<ToolOpenError>("ToolOpenError")
                                   .field("code", &ToolOpenError::code)
                                   .field("message", &ToolOpenError::message);
  return declared;
}

json::Value write_tool_error(const ToolOpenError& error) {
  // Nothing in the record can fail to write.
  return std::move(json::to_value(error)).value();
}

std::optional<ToolOpenRequest> read_tool_open_request(const json::Value& value) {
  ToolOpenRequest request;
  if (value.is_array()) {
    const auto& items = value.as_array();
    if (items.empty() || items.size() > 2) return std::nullopt;
    auto id = string_of(&items[0]);
    if (!id) return std::nullopt;
    request.tool_id = *id;
    if (items.size() == 2) {
      auto view = string_of(&items[1]);
      if (!view) return std::nullopt;
      request.view = *view;
    }
    return request;
  }
  if (!value.is_object()) return std::nullopt;
  const auto& object = value.as_object();
  if (!exact_members(object, {"toolId", "view"})) return std::nullopt;
  auto id = string_of(object.find("toolId"));
  if (!id) return std::nullopt;
  request.tool_id = *id;
  if (const json::Value* view = object.find("view")) {
    // Absent means no view; null is not a view.
    auto text = string_of(view);
    if (!text) return std::nullopt;
    request.view = *text;
  }
  return request;
}

// Takes the same two shapes as the open request but without a view: ["map-editor", "routes"] and
// an object with a "view" member both give none, so a view sent with tool.state, tool.install or
// tool.update fails the whole request.
std::optional<ToolTarget> read_tool_target(const json::Value& value) {
  if (value.is_array()) {
    const auto& items = value.as_array();
    if (items.size() != 1) return std::nullopt;
    auto id = string_of(&items[0]);
    if (!id) return std::nullopt;
    return ToolTarget{*id};
  }
  if (!value.is_object()) return std::nullopt;
  const auto& object = value.as_object();
  if (!exact_members(object, {"toolId"})) return std::nullopt;
  auto id = string_of(object.find("toolId"));
  if (!id) return std::nullopt;
  return ToolTarget{*id};
}

std::optional<ToolRequest> read_tool_request(const json::Value& value) {
  const json::Value* name = nullptr;
  const json::Value* args = nullptr;
  if (value.is_array()) {
    const auto& items = value.as_array();
    if (items.size() != 2) return std::nullopt;
    name = &items[0];
    args = &items[1];
  } else if (value.is_object()) {
    const auto& object = value.as_object();
    if (!exact_members(object, {"name", "args"})) return std::nullopt;
    name = object.find("name");
    args = object.find("args");
  }
  if (name == nullptr || args == nullptr || !name->is_string()) return std::nullopt;
  const std::string& word = name->as_string();
  if (word == "tool.open") {
    auto open = read_tool_open_request(*args);
    if (!open) return std::nullopt;
    // The variant alternative must match the name: run_tool_block_call reads open with
    // std::get<ToolOpenRequest> and the other three with std::get<ToolTarget>, which throws on a
    // mismatch.
    return ToolRequest{ToolRequestName::open, std::move(*open)};
  }
  ToolRequestName kind;
  if (word == "tool.state") {
    kind = ToolRequestName::state;
  } else if (word == "tool.install") {
    kind = ToolRequestName::install;
  } else if (word == "tool.update") {
    kind = ToolRequestName::update;
  } else {
    return std::nullopt;
  }
  auto target = read_tool_target(*args);
  if (!target) return std::nullopt;
  return ToolRequest{kind, std::move(*target)};
}

namespace {

// Two signed-out identities count as equal whatever else they hold; two signed-in ones must be
// equal in full, so a switch from one account to another is a change.
bool identity_unchanged(const SignInIdentity& now, const SignInIdentity& snapshot) {
  if (!now.signed_in) return !snapshot.signed_in;
  return snapshot.signed_in && now == snapshot;
}

}  // namespace

bool session_unchanged(const SignInState& sessions, const SignInIdentity& snapshot) {
  return identity_unchanged(sessions.read(), snapshot);
}

// The page's generation is compared before its permit is looked at, so a remount with generation 8
// during a call begun at 7 gives cancelled. The digest must agree in three places: the signed
// release, the permit and the call. `mount` stays locked until the function returns, so the page
// handed to the operation cannot be swapped while it runs.
Result<json::Value, ToolOpenError> admit_tool_call(
    const BlockApp& app, const ToolCallContext& context,
    const std::function<Result<json::Value, ToolOpenError>(const BlockMount&)>& operation, Instant now) {
  if (!app.preview) return fail(tool_error(C::unavailable, "block host unavailable"));
  auto mount = app.preview->mount.lock();
  if (!mount) return fail(tool_error(C::failed, "block mount lock failed"));
  const auto& page = **mount;
  if (!page || page->generation != context.generation) return fail(tool_error(C::cancelled, "the block mount changed"));
  const auto result = verify_block_permit_current(*page, app, now);
  const auto* permit = std::get_if<BlockPermit>(&result);
  if (!permit) return fail(tool_error(C::unavailable, "block permit no longer current"));
  const auto& groups = permit->primary.permission_groups;
  if (std::find(groups.begin(), groups.end(), "tool") == groups.end())
    return fail(tool_error(C::not_permitted, "tool permission required"));
  // The package's digest is the digest of the page the permit names.
  if (!page->signed_release || page->signed_release->release.page.sha256 != context.page_sha256 ||
      permit->primary.page.sha256 != context.page_sha256)
    return fail(tool_error(C::unavailable, "no current signed tool declarations"));
  if (!app.sessions) return fail(tool_error(C::unavailable, "account session unavailable"));
  // The operation runs with the sign-in held as checked: a sign-out waits
  // until it has answered.
  return app.sessions->while_held([&](const SignInIdentity& now) -> Result<json::Value, ToolOpenError> {
    // `now` here is the held identity and hides the Instant parameter. It is compared directly
    // rather than through session_unchanged, which would read the sign-in again while it is held.
    if (!identity_unchanged(now, context.session)) return fail(tool_error(C::cancelled, "the account changed"));
    return operation(*page);
  });
}

Result<void, ToolOpenError> admit_tool_preparation(const BlockApp& app, const ToolCallContext& context,
                                                   ToolPreparationNeeds needs,
                                                   const std::function<bool()>& agreement_accepted, Instant now) {
  const auto nothing = [](const BlockMount&) -> Result<json::Value, ToolOpenError> { return json::Value(); };
  RIDOD_TRY_VOID(admit_tool_call(app, context, nothing, now));
  if (needs == ToolPreparationNeeds::sign_in_and_agreement) {
    // The snapshot is enough here, since the pass above has just found the sign-in equal to it. A
    // missing callback counts as not accepted.
    if (!context.session.signed_in || !agreement_accepted || !agreement_accepted())
      return fail(tool_error(C::not_logged_in, "tool preparation requires sign-in and agreement"));
  }
  // The agreement callback runs outside the guard, so the page, permit or account may have changed
  // meanwhile; the second pass catches that. With needs set to nothing the two passes follow each
  // other directly.
  RIDOD_TRY_VOID(admit_tool_call(app, context, nothing, now));
  return ok;
}

Result<json::Value, ToolOpenError> run_tool_block_call(const BlockApp& app, ToolsState* tools,
                                                       const CallerView& caller, std::uint32_t generation,
                                                       std::string_view page_sha256, bool online,
                                                       const json::Value& request, Instant now) {
  if (!is_main_app_origin_caller(app, caller)) return fail(tool_error(C::not_permitted, "tools require the main host"));
  const auto parsed = read_tool_request(request);
  if (!parsed) return fail(tool_error(C::invalid_params, "invalid tool action arguments"));
  ToolCallContext context;
  context.session = app.sessions ? app.sessions->read() : SignInIdentity{};
  context.page_sha256 = std::string(page_sha256);
  context.generation = generation;
  context.online = online;
  const auto session_only = [](const BlockMount&) -> Result<json::Value, ToolOpenError> { return json::Value(); };
  RIDOD_TRY_VOID(admit_tool_call(app, context, session_only, now));
  if (tools == nullptr) return fail(tool_error(C::unavailable, "tool catalog unavailable"));
  tools->warm_manifest();
  // The callbacks capture app, context and now by reference, so the step is valid only during this
  // call and must not be kept by the tools state.
  const ToolCallStep step{context,
                          [&](const ToolMountOperation& operation) {
                            return admit_tool_call(app, context, operation, now);
                          },
                          [&](ToolPreparationNeeds needs, const std::function<bool()>& agreement_accepted) {
                            return admit_tool_preparation(app, context, needs, agreement_accepted, now);
                          }};
  switch (parsed->name) {
    case ToolRequestName::open: {
      const auto& open = std::get<ToolOpenRequest>(parsed->args);
      // CatalogueToolsState::open_tool does not check the ID and view itself, whereas its state
      // and install methods check their ID on their own.
      if (!is_valid_tool_id(open.tool_id) || (open.view && !is_valid_tool_view(*open.view)))
        return fail(tool_error(C::invalid_params, "invalid tool ID or view"));
      auto outcome = tools->open_tool(step, open);
      if (!outcome) return fail(outcome.error());
      json::Object reply;
      reply.insert_or_assign("outcome", json::Value(*outcome == ToolOpenOutcome::running ? "running" : "handedOff"));
      return json::Value(std::move(reply));
    }
    case ToolRequestName::state:
      return tools->read_tool_state(step, std::get<ToolTarget>(parsed->args));
    case ToolRequestName::install:
      return tools->install_or_update_tool(step, std::get<ToolTarget>(parsed->args), ToolInstallMode::install);
    case ToolRequestName::update:
      return tools->install_or_update_tool(step, std::get<ToolTarget>(parsed->args), ToolInstallMode::update);
  }
  return fail(tool_error(C::invalid_params, "invalid tool action arguments"));
}

}  // namespace ridod::blocks
