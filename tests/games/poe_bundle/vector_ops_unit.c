/* The translated vector operations module with the codec's vector
 * operations inlined into it, exactly as the codec module is built. */
#include "games/poe_bundle/ooz_module_vectors.h"

#include "vector_ops.c"
