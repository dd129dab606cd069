// The start-up state of one side (decoder or encoder) of the audio codec library: the
// start-up count and the plug-in mode. Every library that carries this code has its own
// copy (the symbols stay hidden), as each of the original libraries had.
#pragma once

#include <atomic>

#include "lifetime/start_count.h"

namespace audiocodec {

class PluginSide {
 public:
  using DirectoryInit = int (*)(const char* dir);

  // The count goes up in every case; the first start-up that names an existing directory
  // accepted by `init` switches plug-in mode on for good.
  void startup(const char* dir, DirectoryInit init, const char* who);
  // The count goes down while above 0. Plug-in mode stays on.
  void cleanup();
  bool plugin_mode() const { return plugin_mode_.load(std::memory_order_acquire); }
  int count() const { return count_.count(); }

 private:
  // Start-up and clean-up run on the consumers' start-up threads; the count's lock orders
  // them and is held while `init` runs. Decoders and encoders read the mode from any thread.
  lifetime::StartCount count_;
  std::atomic<bool> plugin_mode_{false};
};

PluginSide& decoder_side();
PluginSide& encoder_side();

}  // namespace audiocodec
