// Settings of the recording writer: "verbose = 1" in Dremon.conf beside the program, or
// DREMON_VERBOSE=1 in the environment (which wins), turns on the per-frame console lines.
#pragma once

namespace dremon {

bool verbose();

}  // namespace dremon
