// The shared-memory decoder client. Started once per process with the shared-memory name,
// it creates or opens the control block; each render instance's client object claims one
// of its 256 slots and decodes through the server that serves the slot. The layout is in
// shm/layout.h.
//
// Every value the server writes is checked before use: the data mapping's name
// (NUL-terminated within 256 bytes, no '/'), its size (88 bytes to 256 MiB, and no larger
// than the object really is), the input's offset and length, every plane's offset +
// stride x rows, and the picture's size (at most 16 above the frame head's). Counters are
// read and written with acquire and release ordering.
//
// Codes: -200 no slot, or the server has not made the slot's data mapping; -201 the
// control block cannot be made or opened; -203 out of memory; -204 all 256 slots taken;
// -205 the server did not name a data mapping within 2 s; -206 no memory to map it; -207
// it cannot be opened or mapped, or a value the server wrote is out of bounds; -208 the
// server is still busy, or did not answer within 2 s; -209 the frame does not fit the
// input room; any other value is the server's result.
#pragma once

#include <memory>

#include "framedec/frame_decoder.h"

namespace shmdec {

// Counted: only the first call works. 0; -201 the control block cannot be made or opened
// (the name must be a file name: no '/').
int SHM_CSVD_GlobalInit(const char* name);
// The last call unmaps the control block; the process that created it removes its name.
void SHM_CSVD_GlobalClose();

// A client object that claims a slot: 0; -203 out of memory; -204 no slot free; -201 the
// client is not started.
int SHM_CSVD_Create(std::unique_ptr<framedec::FrameDecoder>& out, int hw_accel);

}  // namespace shmdec
