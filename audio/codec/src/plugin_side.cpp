#include "plugin_side.h"

#include <cstring>

#include "diag.h"

namespace audiocodec {

void PluginSide::startup(const char* dir, DirectoryInit init, const char* who) {
  // A refused directory leaves the built-in codecs in use: the start-up still counts.
  count_.start([&] {
    if (!dir || !isDirectory(dir)) return 0;
    if (init(dir) == 0)
      plugin_mode_.store(true, std::memory_order_release);
    else
      diag_print("%s: plug-in directory refused (longer than %zu characters or unreadable).\r\n", who,
                 plugin::kMaxDirLength);
    return 0;
  });
}

void PluginSide::cleanup() {
  count_.stop([] {});
}

}  // namespace audiocodec
