/*
 * Entry points that open a named ALSA device as a configured playback or capture stream.
 */
#pragma once

#include "audiodev/audio_device.h"

namespace audiodev::alsa {

int open_playback(const std::string& name, unsigned rate, unsigned channels, std::unique_ptr<PlaybackStream>* out);
int open_capture(const std::string& name, unsigned rate, unsigned channels, std::unique_ptr<CaptureStream>* out);

}  // namespace audiodev::alsa
