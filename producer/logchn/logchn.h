#pragma once
// LogChn, the network log channel: the platform takes over the log console through a media
// relay. The channel registers like a media channel ("POST /VTDU" with the token, no NUL
// after the document, answer byte 0) and then attaches to the log console as its remote
// end: console texts leave as type-10 packets (a 20-byte frame head on each text's first
// piece, at most 1024 bytes a packet), command lines arrive the same way.
//
// One channel per process. It is opened across the run steps of the producer that was asked
// (opening.h), so that a relay that is slow or silent holds up no run step; the two hooks
// run on the log console's thread (input) and on any printing thread (output), always under
// the console's rx/tx lock. Nothing here logs while the channel's lock is held, and the
// hooks never log: they run inside the log system's own output.
#include <cstdint>

namespace zrp::logchn {

inline constexpr int kHeartbeatMs = 3000;
inline constexpr int kMaxPacket = 1024;
inline constexpr int kFrameHeadBytes = 20;  // WBTFrameHeader + MediaFrameHead
inline constexpr int kRecvBuffer = 1400;
inline constexpr int kAssembly = 153600;

void LogChn_Close();
bool LogChn_IsOpen();

// The channel held for one opening at a time, by its ticket: 0 when the channel is open or
// being opened already.
uint64_t LogChn_Reserve();
// The opening with that ticket connected and was accepted: the channel takes the socket
// (closing it when the ticket is no longer the holder, after a close) and attaches to the
// log console. 1 open, 0 not (the console has a client or another remote).
int LogChn_Install(uint64_t ticket, int sock);
// The opening with that ticket ended without the channel: it is free again.
void LogChn_Release(uint64_t ticket);

// The console's remote functions.
int LogChn_OnLogOutput(const char* text);               // 0 sent, -1 channel closed
int LogChn_OnLogInput(char* buffer, int bufferLength);  // 0 a line, 1 nothing yet, -1 closed

}  // namespace zrp::logchn
