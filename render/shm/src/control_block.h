// The process's control block: started by SHM_CSVD_GlobalInit, slots claimed and released
// by client objects.
#pragma once

#include <cstdint>

namespace shmdec {

// Claims the first free slot with the hardware-acceleration flag: 0 with its index; -201
// the client is not started; -204 every slot is taken. The claim is an atomic exchange in
// the shared block, so client processes sharing it never take the same slot.
int claim_slot(int hw_accel, int& slot);
void release_slot(int slot);
// The slot's 296 bytes; valid while the client is started.
std::uint8_t* slot_base(int slot);

}  // namespace shmdec
