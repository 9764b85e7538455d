// The floor probe: a real library that links the block foundation and the
// JSON library and includes a header of each. Read as lying in a folder of
// the tree (see check_floor_probes.py), it breaks the floor rules that
// folder is held to, and the check must say so.
#include "blocks/foundation/block_page_manifest.hpp"
#include "core/json/value.hpp"

int ridod_structure_probe_floor() {
  return ridod::blocks::read_manifest("{}").has_value() || !ridod::json::Value().is_null() ? 1 : 0;
}
