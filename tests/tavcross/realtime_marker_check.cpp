// Compiled, never run: a clang build of ours must refuse a TAVC_REALTIME function that calls the
// system allocator, and accept it once the call is marked as an allowed step.
#include "tavcross/tavc_realtime.h"

#include <cstdlib>

void* realtime_marker_site() TAVC_REALTIME {
#if defined(REALTIME_MARKER_UNMARKED_STEP)
    return std::malloc(16);
#else
    return TAVC_ALLOWED_BLOCKING(std::malloc(16));
#endif
}
