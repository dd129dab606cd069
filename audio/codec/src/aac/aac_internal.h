// What the decoder set asks of the AAC decoder beyond its C interface.
#pragma once

#include "audiocodec/aac_decoder.h"

namespace audiocodec::aac {

// True when another call can give a raw data block of the input already begun: blocks of
// the current ADTS frame are left, or an ADIF stream still has bytes.
bool more_blocks(const AacDecoder* decoder, int bytes_left);

}  // namespace audiocodec::aac
