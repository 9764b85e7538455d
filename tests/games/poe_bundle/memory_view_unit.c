/* The translated memory growth module, with each function's local view of
 * its memory, exactly as the codec module is built. */
#include "memory_view_viewed.c"
