// The ALSA back end of the audio device layer.
#pragma once

#include "audiodev/audio_device.h"

namespace audiodev {

// The process's ALSA back end. Its first use routes ALSA's own error lines through the
// diagnostic print (diag.h).
AudioBackend& alsa_backend();

}  // namespace audiodev
