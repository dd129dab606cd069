// The upload's settings.
#include "settings.h"

#include <algorithm>

namespace zrp::upload {

namespace {
constexpr int kMinBitrate = 64;
constexpr int kMaxPiece = 1484;
}  // namespace

// A packetLen of 0 or less yields 1, and 2000 yields 1484.
int XRUTuning::pieceLen() const { return std::clamp(packetLen, 1, kMaxPiece); }
int XRUTuning::maxSend() const { return std::max(maxSendBitrate, kMinBitrate); }
int XRUTuning::initSend() const { return std::max(initSendBitrate, kMinBitrate); }
// cbRate 50 yields 100 and 900 yields 500; the default 105 passes unchanged.
int XRUTuning::growth() const { return std::clamp(cbRate, 100, 500); }

}  // namespace zrp::upload
