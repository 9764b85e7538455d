#include "core/payload/save_call.hpp"

#include <array>
#include <string_view>

namespace ridod::payload {

namespace {

// How one argument is read.
enum class ArgRule : std::uint8_t {
  required,          // a string
  optional_or_null,  // a string; absent or null: not given
  optional_no_null,  // a string; absent: not given; null refused
  source,            // a `Source`, required
};

struct ArgDecl {
  std::string_view key;
  ArgRule rule;
};

struct KindDecl {
  SaveCallKind kind;
  std::array<ArgDecl, 3> args;
  std::size_t count;
};

constexpr ArgDecl install{"installId", ArgRule::required};

const KindDecl* save_call_decl(std::string_view name) {
  static const KindDecl reads{SaveCallKind::read, {install}, 1};
  static const KindDecl decls[] = {
      {SaveCallKind::profiles, {install}, 1},
      {SaveCallKind::retry, {install}, 1},
      {SaveCallKind::pick_player, {install, ArgDecl{"choice", ArgRule::optional_or_null}}, 2},
      {SaveCallKind::slots, {install, ArgDecl{"sourceId", ArgRule::optional_no_null}}, 2},
      {SaveCallKind::thumbnail, {install, ArgDecl{"slotId", ArgRule::required}}, 2},
      {SaveCallKind::preview, {install, ArgDecl{"source", ArgRule::source}}, 2},
      {SaveCallKind::import_sources, {install}, 1},
      {SaveCallKind::state, {install, ArgDecl{"operationId", ArgRule::optional_or_null}}, 2},
      {SaveCallKind::snapshot, {install, ArgDecl{"requestId", ArgRule::required}}, 2},
      {SaveCallKind::restore, {ArgDecl{"planId", ArgRule::required}, ArgDecl{"requestId", ArgRule::required}}, 2},
      {SaveCallKind::remove,
       {install, ArgDecl{"snapshotId", ArgRule::required}, ArgDecl{"requestId", ArgRule::required}},
       3},
  };
  static constexpr std::string_view names[] = {"save.profiles", "save.retry",     "save.pickplayer",
                                               "save.slots",    "save.thumbnail", "save.preview",
                                               "save.importsources", "save.state", "save.snapshot",
                                               "save.restore",  "save.delete"};
  if (name == "save.read" || name == "save.list") return &reads;
  for (std::size_t i = 0; i < std::size(names); ++i) {
    if (names[i] == name) return &decls[i];
  }
  return nullptr;
}

std::string* save_call_slot(SaveCall& call, std::string_view key) {
  if (key == "installId") return &call.install_id;
  if (key == "slotId") return &call.slot_id;
  if (key == "requestId") return &call.request_id;
  if (key == "planId") return &call.plan_id;
  if (key == "snapshotId") return &call.snapshot_id;
  return nullptr;
}

std::optional<std::string>* save_call_optional_slot(SaveCall& call, std::string_view key) {
  if (key == "choice") return &call.choice;
  if (key == "sourceId") return &call.source_id;
  if (key == "operationId") return &call.operation_id;
  return nullptr;
}

Result<void, std::string> read_save_call_arg(SaveCall& call, const ArgDecl& decl, const json::Value& value) {
  const std::string key(decl.key);
  switch (decl.rule) {
    case ArgRule::source: {
      auto source = read_source_value(value);
      if (!source) return fail("source refused: " + source.error().display());
      call.source = std::move(*source);
      return ok;
    }
    case ArgRule::optional_or_null:
      if (value.is_null()) return ok;
      if (!value.is_string()) return fail("`" + key + "` is neither a string nor null");
      *save_call_optional_slot(call, decl.key) = value.as_string();
      return ok;
    case ArgRule::optional_no_null:
      if (!value.is_string()) return fail("`" + key + "` is not a string");
      *save_call_optional_slot(call, decl.key) = value.as_string();
      return ok;
    case ArgRule::required:
      if (!value.is_string()) return fail("`" + key + "` is not a string");
      *save_call_slot(call, decl.key) = value.as_string();
      return ok;
  }
  return fail(std::string("unreachable"));
}

}  // namespace

Result<SaveCall, std::string> read_save_call(const json::Value& request) {
  const json::Value* name = nullptr;
  const json::Value* args = nullptr;
  if (request.is_object()) {
    const auto& object = request.as_object();
    for (const auto& [key, value] : object) {
      if (key != "name" && key != "args") return fail("unknown key `" + key + "`");
    }
    name = object.find("name");
    args = object.find("args");
    if (name == nullptr) return fail(std::string("missing `name`"));
    if (args == nullptr) return fail(std::string("missing `args`"));
  } else if (request.is_array()) {
    const auto& array = request.as_array();
    if (array.size() != 2) return fail("a request array holds " + std::to_string(array.size()) + " elements");
    name = &array[0];
    args = &array[1];
  } else {
    return fail(std::string("a request is an object or an array"));
  }
  if (!name->is_string()) return fail(std::string("the name is not a string"));
  const KindDecl* decl = save_call_decl(name->as_string());
  if (decl == nullptr) return fail("unknown request `" + name->as_string() + "`");
  if (!args->is_object()) return fail(std::string("the arguments are not an object"));

  SaveCall call;
  call.kind = decl->kind;
  const auto& given = args->as_object();
  for (const auto& [key, value] : given) {
    bool listed = false;
    for (std::size_t i = 0; i < decl->count; ++i) listed |= decl->args[i].key == key;
    if (!listed) return fail("unknown argument `" + key + "`");
  }
  for (std::size_t i = 0; i < decl->count; ++i) {
    const ArgDecl& arg = decl->args[i];
    const json::Value* value = given.find(arg.key);
    if (value == nullptr) {
      if (arg.rule == ArgRule::required || arg.rule == ArgRule::source)
        return fail("missing argument `" + std::string(arg.key) + "`");
      continue;
    }
    if (auto read = read_save_call_arg(call, arg, *value); !read) return fail(std::move(read).error());
  }
  return call;
}

bool save_call_changes_saves(SaveCallKind kind) {
  return kind == SaveCallKind::retry || kind == SaveCallKind::snapshot || kind == SaveCallKind::restore ||
         kind == SaveCallKind::remove;
}

}  // namespace ridod::payload
