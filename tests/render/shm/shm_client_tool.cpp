// A second client process for the shared-memory checks: starts the client with NAME,
// claims a slot, decodes the frames of a records file and prints "decoded M of K", then
// holds its slot until its standard input closes.
//   shm_client_tool NAME FRAMES.records
#include <cstdio>
#include <memory>
#include <string>

#include "records.h"
#include "shm/shm_client.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  if (shmdec::SHM_CSVD_GlobalInit(argv[1]) != 0) return 3;
  std::unique_ptr<framedec::FrameDecoder> d;
  if (shmdec::SHM_CSVD_Create(d, 0) != 0) return 4;
  int decoded = 0;
  const auto frames = testrecords::read(argv[2]);
  for (const auto& f : frames) {
    framedec::PictureView p;
    int producer = 0;
    std::string text;
    if (d->decode(f.data() + 12, f.size() - 12, p, producer, text) == 0 && p.width > 0) ++decoded;
  }
  std::printf("decoded %d of %zu\n", decoded, frames.size());
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
  d.reset();
  shmdec::SHM_CSVD_GlobalClose();
  return 0;
}
