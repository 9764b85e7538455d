// A managed block request as a page sends it: {"name", "args"}.
#pragma once

#include <string>
#include <string_view>

#include "core/json/json.hpp"

namespace ridod::managed {

inline json::Value managed_request(std::string_view name, json::Object args) {
  json::Object request;
  request.insert_or_assign("name", json::Value(std::string(name)));
  request.insert_or_assign("args", json::Value(std::move(args)));
  return json::Value(std::move(request));
}

}  // namespace ridod::managed
