// Pumps a script of frames into libDremon.so and prints every result, for the Python
// checks: "open RC", one "V|A|C RC" line per frame, "close RC". A 'D' record makes the
// directory named by its bytes (a folder that appears during a recording).
//   dremon_pump OUT SCRIPT [--split SECONDS] [--audio-only] [--callback PATTERN]
// PATTERN names split files through the naming callback ("%d" is 1, 2, ...).
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "dremon/dremon.h"
#include "records.h"

namespace {

struct Naming {
  std::string pattern;
  int next = 1;
};

int name_file(hDremon, char* buffer, void* user) {
  auto* n = static_cast<Naming*>(user);
  std::snprintf(buffer, 1024, n->pattern.c_str(), n->next++);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: dremon_pump OUT SCRIPT [--split S] [--audio-only] [--callback PATTERN]\n");
    return 2;
  }
  unsigned split = 0;
  bool audio_only = false;
  Naming naming;
  for (int i = 3; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--split") && i + 1 < argc)
      split = static_cast<unsigned>(std::stoul(argv[++i]));
    else if (!std::strcmp(argv[i], "--audio-only"))
      audio_only = true;
    else if (!std::strcmp(argv[i], "--callback") && i + 1 < argc)
      naming.pattern = argv[++i];
  }
  Dremon_Startup(nullptr);
  hDremon h = nullptr;
  const int opened = Dremon_Open(argv[1], &h);
  std::printf("open %d\n", opened);
  if (opened != 0) {
    Dremon_Cleanup();
    return 0;
  }
  if (split) Dremon_SetMaxFileLength(h, split);
  if (audio_only) std::printf("audio-only %d\n", Dremon_SetAudioOnly(h));
  if (!naming.pattern.empty()) Dremon_SetCreateFilePathCallback(h, name_file, &naming);
  for (const auto& r : testrecords::read(argv[2])) {
    if (r.empty()) continue;
    const void* frame = r.data() + 1;
    const int n = static_cast<int>(r.size() - 1);
    int rc = 0;
    switch (r[0]) {
      case 'V':
        rc = Dremon_PumpVideoFrame(h, frame, n);
        break;
      case 'A':
        rc = Dremon_PumpAudioFrame(h, frame, n);
        break;
      case 'C':
        rc = Dremon_PumpCallAudioFrame(h, frame, n);
        break;
      case 'D':
        ::mkdir(std::string(r.begin() + 1, r.end()).c_str(), 0755);
        continue;
      default:
        continue;
    }
    std::printf("%c %d\n", r[0], rc);
  }
  std::printf("close %d\n", Dremon_Close(h));
  Dremon_Cleanup();
  return 0;
}
