// ITU-T G.711 A-law and mu-law, one sample at a time.
#pragma once

#include <cstdint>

namespace audiocodec::g711 {

std::uint8_t alaw_encode(std::int16_t sample);
std::int16_t alaw_decode(std::uint8_t code);
std::uint8_t ulaw_encode(std::int16_t sample);
std::int16_t ulaw_decode(std::uint8_t code);

}  // namespace audiocodec::g711
