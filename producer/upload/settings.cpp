// Process-wide settings of the upload.
#include "settings.h"

#include <algorithm>

namespace zrp::upload {

std::atomic<int> g_XRU_iFlowctrlMode{0};
std::atomic<int> g_XRU_iTargetDelay{1};
std::atomic<int> g_XRU_iMinDelay{300};
std::atomic<int> g_XRU_iDropRate{10};
std::atomic<int> g_XRU_iInitSendBitrate{64};
std::atomic<int> g_XRU_iMaxSendBitrate{4000};
std::atomic<int> g_XRU_iXRUPacketLen{1024};
std::atomic<int> g_XRU_iCBRate{105};
std::atomic<int> g_XRU_iLocalFlag{0};
std::atomic<int> g_XRU_bSaveMoneyMode{0};

std::atomic<int> g_initTransBitrate{512};
std::atomic<int> g_videoTransDelay{32000};

namespace {
constexpr int kMinBitrate = 64;
constexpr int kMaxPiece = 1484;
}  // namespace

int xruPieceLen() { return std::clamp(g_XRU_iXRUPacketLen.load(), 1, kMaxPiece); }
int xruMaxSendBitrate() { return std::max(g_XRU_iMaxSendBitrate.load(), kMinBitrate); }
int xruInitSendBitrate() { return std::max(g_XRU_iInitSendBitrate.load(), kMinBitrate); }
int xruCBRate() { return std::clamp(g_XRU_iCBRate.load(), 100, 500); }

}  // namespace zrp::upload
