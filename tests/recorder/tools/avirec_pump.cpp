// Pumps a script of frames into the AVI recorder and prints every result, for the Python
// checks: "open RC", one "V|A|C RC" line per frame, "close RC".
//   avirec_pump OUT SCRIPT [--audio-only]
#include <cstdio>
#include <cstring>

#include "audiocodec/audio_frame_decoder.h"
#include "avirecorder/avi_recorder.h"
#include "records.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: avirec_pump OUT SCRIPT [--audio-only]\n");
    return 2;
  }
  AviRecorder_Startup(nullptr);
  AudioFrameDecoder_Startup(nullptr);
  AviRecorder* rec = nullptr;
  const int opened = AviRecorder_Open(argv[1], &rec);
  std::printf("open %d\n", opened);
  if (opened == 0) {
    if (argc > 3 && !std::strcmp(argv[3], "--audio-only")) AviRecorder_SetAudioOnly(rec, 1);
    for (const auto& r : testrecords::read(argv[2])) {
      if (r.empty()) continue;
      const void* frame = r.data() + 1;
      const int n = static_cast<int>(r.size() - 1);
      int rc = 0;
      switch (r[0]) {
        case 'V':
          rc = AviRecorder_WriteVideo(rec, frame, n);
          break;
        case 'A':
          rc = AviRecorder_WriteAudio(rec, frame, n);
          break;
        case 'C':
          rc = AviRecorder_WriteCallAudio(rec, frame, n);
          break;
        default:
          continue;
      }
      std::printf("%c %d\n", r[0], rc);
    }
    std::printf("close %d\n", AviRecorder_Close(rec));
  }
  AudioFrameDecoder_Cleanup();
  AviRecorder_Cleanup();
  return 0;
}
