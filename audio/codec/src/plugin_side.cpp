#include "plugin_side.h"

#include <cstring>

#include "diag.h"
#include "plugin/plugin_dir.h"

namespace audiocodec {

void PluginSide::startup(const char* dir, DirectoryInit init, const char* who) {
  std::lock_guard lock(mutex_);
  if (count_ < 1 && dir && isDirectory(dir)) {
    if (init(dir) == 0)
      plugin_mode_.store(true, std::memory_order_release);
    else
      diag_print("%s: plug-in directory refused (longer than %zu characters or unreadable).\r\n", who,
                 plugin::kMaxDirLength);
  }
  ++count_;
}

void PluginSide::cleanup() {
  std::lock_guard lock(mutex_);
  if (count_ > 0) --count_;
}

int PluginSide::count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

PluginSide& decoder_side() {
  static PluginSide side;
  return side;
}

PluginSide& encoder_side() {
  static PluginSide side;
  return side;
}

}  // namespace audiocodec
