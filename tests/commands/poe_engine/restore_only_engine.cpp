// An engine that offers only the restore: looking up any other function
// fails.
#include <cstdint>

extern "C" __attribute__((visibility("default"))) std::int32_t poe_restore(const char*, void*) { return 0; }
