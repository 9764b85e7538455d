/* The translated codec module, compiled with its vector operations in the
 * same unit so that the compiler inlines them (see ooz_module_vectors.h).
 * The translated code is the build's output, included as it is: its memory
 * accesses keep their bounds checks, made against each function's local
 * view of the memory. */
#include "games/poe_bundle/ooz_module_vectors.h"

#include "ooz_module_viewed.c"
