// JPEG snapshots at quality 80: to a file and to memory.
#include <cstdlib>
#include <memory>
#include <new>

#include "file_out.h"
#include "jpeg_compress.h"
#include "snapshot/snapshot.h"

namespace snapshot {

namespace {

// Lets unique_ptr release the buffer that snapshot_jpeg_compress malloc'd with free(), as its
// contract requires, on every return path.
struct FreeDeleter {
  void operator()(unsigned char* p) const { std::free(p); }
};

}  // namespace

// The file is created before compressing, so an unopenable path costs no compression and is
// reported on stderr; a compression failure closes the still-empty file and answers -1.
int Snapshot_SaveToFileJPG(const char* path, const std::uint8_t* bgr, int width, int height) {
  std::FILE* f = create_file(path);
  if (!f) {
    std::fprintf(stderr, "Snapshot_SaveToFileJPG can't open %s\n", path ? path : "(null)");
    return -1;
  }
  unsigned char* raw = nullptr;
  std::size_t size = 0;
  if (snapshot_jpeg_compress(bgr, width, height, kJpegQuality, &raw, &size) != 0) {
    std::fclose(f);
    return -1;
  }
  const std::unique_ptr<unsigned char, FreeDeleter> jpeg(raw);
  return write_and_close(f, jpeg.get(), size) ? 0 : -1;
}

int Snapshot_SaveToMemJPG(std::vector<std::uint8_t>& out, const std::uint8_t* bgr, int width, int height) {
  out.clear();
  unsigned char* raw = nullptr;
  std::size_t size = 0;
  if (snapshot_jpeg_compress(bgr, width, height, kJpegQuality, &raw, &size) != 0) {
    std::printf("Snapshot_SaveToMemJPG setjmp failed.\r\n");
    std::fflush(stdout);
    return -1;
  }
  const std::unique_ptr<unsigned char, FreeDeleter> jpeg(raw);
  // A failed copy answers -1 instead of letting bad_alloc escape; the compressed buffer is still
  // freed by `jpeg` on that path.
  try {
    out.assign(jpeg.get(), jpeg.get() + size);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return 0;
}

}  // namespace snapshot
