/* The translated vector operations module with the codec's vector
 * operations inlined into it and each function's local view of its memory,
 * exactly as the codec module is built. */
#include "games/poe_bundle/ooz_module_vectors.h"

#include "vector_ops_viewed.c"
