/* The translated codec module, compiled with its vector operations in the
 * same unit so that the compiler inlines them (see ooz_module_vectors.h).
 * The translated code is the build's output, included as it is: its memory
 * accesses keep their bounds checks, made against each function's local
 * view of the memory, and its 64-bit loads are free of the register pin
 * that only a runtime checking by guard pages needs. */
#include "games/poe_bundle/ooz_module_vectors.h"

#include "ooz_module_viewed.c"
