#include "app/libraries.h"

namespace gw {

// The libraries join here as they become part of the program; none is linked yet.
void start_libraries() {}
void cleanup_libraries() {}

}  // namespace gw
