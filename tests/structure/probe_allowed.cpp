// Compiles: ridod_json is a dependency, ridod_base one of its dependencies.
#include "core/base/result.hpp"
#include "core/json/value.hpp"

int ridod_structure_probe_allowed() { return ridod::json::Value().is_null() ? 0 : 1; }
