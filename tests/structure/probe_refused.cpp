// Must not compile: this library depends on ridod_base alone, so the JSON
// library's folder is not among its include roots.
#include "core/base/result.hpp"
#include "core/json/value.hpp"

int ridod_structure_probe_refused() { return 0; }
