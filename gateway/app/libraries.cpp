#include "app/libraries.h"

#include "dremon/dremon.h"

namespace gw {

// Started after the data channel and the signalling client, in the order decode-and-play,
// capture-and-encode, recording writer, render library; cleaned up in the order render
// library, decode-and-play, capture-and-encode, recording writer. Only the recording writer
// is part of the program so far. No plug-in directory is given; results are not looked at.
void start_libraries() { Dremon_Startup(nullptr); }
void cleanup_libraries() { Dremon_Cleanup(); }

}  // namespace gw
