#pragma once
// Pushed media and talk: what the producer core, the request service and the configuration
// service call, and what the files of this folder share. Everything runs under the
// instance lock.
#include <mxml.h>

#include <cstdint>
#include <span>
#include <string>

#include "core/instance.h"

namespace zrp::push {

inline constexpr int kFrameVideo = 1;
inline constexpr int kFrameAudio = 2;
inline constexpr int kFrameGPS = 4;
inline constexpr int kFrameEcho = 9;  // received talk audio sent back on the audio output

// The channel probe at the start of every serving run step (WBTM_Run): completes
// connections, fires the start callbacks once per start flag, steps connected channels and
// forgets the ones that fail.
void WBTM_Run(Instance* in);

// Control commands of pushed media and talk (the C_*_PushMode starts, C_OA_StopTalk,
// C_OA_StopTeamTalk): the answer code, or kNotPushCommand for any other command.
inline constexpr int kNotPushCommand = -1;
int onPushCommand(Instance* in, const std::string& cmd, const std::string& resType, int idx, mxml_node_t* param);

// The Wired side of the video/audio transport switch: every IV data channel is closed.
void closeIvChannels(Instance* in);

TalkSlot& slotOf(Instance* in, TalkKind kind);
const char* nameOf(TalkKind kind);
// Makes the talk or team-talk channel (never the call channel): 0, -11 one exists, -12 it
// could not be made. The address is the access server's when the fixed-address flag is set.
int createTalk(Instance* in, TalkKind kind, const char* ip, uint16_t port, const char* token);
// One probe of a talk or team-talk channel that is not connected yet: 0 connected (start
// callbacks fired), 1 not yet, or the channel's error (closed and forgotten, no disconnect
// callback).
int talkProbe(Instance* in, TalkKind kind);

// The audio send step for index idx (ZRP_WriteAudioFrameWithHead without the lock).
int audioSendStep(Instance* in, int idx, std::span<const uint8_t> frame);

// Where the media go under Wireless and Adaptive transports (upload_road.cpp).
int uploadVideo(Instance* in, int idx, std::span<const uint8_t> frame, int key, uint16_t frameNo);
int uploadAudio(Instance* in, int idx, std::span<const uint8_t> frame, uint16_t frameNo);
void uploadResolution(Instance* in, int idx, int pixels);
void uploadStopVideo(Instance* in, int idx);
int uploadStartStream(Instance* in, const std::string& type, int idx, const std::string& addr, const std::string& port,
                      const std::string& token);

// The scratch buffer holding a copy of frame.
std::span<uint8_t> copyToScratch(Instance* in, std::span<const uint8_t> frame);

}  // namespace zrp::push
