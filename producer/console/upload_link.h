#pragma once
// What the console's commands reach of the upload: its reports, the producer's sender tuning
// and its transmit mode. Called in a run step, under the instance lock.
#include <string>

#include "core/instance.h"

namespace zrp::console::upload {

enum class Setting { FlowctrlMode, TargetDelay, MinDelay, DropRate, MaxSendBitrate, PacketLen, CBRate };

void reportKRUC(Instance* in);
void reportUploader(Instance* in);
// Sets a value already checked against its range in the producer's tuning, which its
// current and later upload sessions use.
void set(Instance* in, Setting s, int value);
// "stm": the mode and the command's words (the mode's own first).
void setTransMode(Instance* in, int mode, int argc, const char* const* argv);
// The raw send test's destination when "stm 1" names none; empty when none is set.
std::string rawSendDestination();

}  // namespace zrp::console::upload
