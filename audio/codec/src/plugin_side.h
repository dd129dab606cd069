// The start-up state of one side (decoder or encoder) of the audio codec library: the
// start-up count, the plug-in mode and the plug-in directory. Both sides live in the
// library's one state object (codec_library.h), whose lock order covers them.
#pragma once

#include <atomic>

#include "lifetime/start_count.h"
#include "plugin/plugin_dir.h"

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

  // Where this side's plug-in folders are: `init` sets it, loads on any thread read it.
  plugin::DirectorySetting& directory() { return directory_; }

 private:
  // Start-up and clean-up run on the consumers' start-up threads; the count's lock orders
  // them and is held while `init` runs. Decoders and encoders read the mode from any thread.
  lifetime::StartCount count_;
  std::atomic<bool> plugin_mode_{false};
  plugin::DirectorySetting directory_;
};

}  // namespace audiocodec
