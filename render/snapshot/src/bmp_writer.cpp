// The BMP file of a snapshot: BITMAPFILEHEADER and BITMAPINFOHEADER written field by field,
// then the rows from the last to the first.
#include <cstring>

#include "file_out.h"
#include "media/bytes.h"
#include "renderpaths/name_ext.h"
#include "snapshot/snapshot.h"

namespace snapshot {

namespace {
constexpr std::uint32_t kHeadersSize = 14 + 40;
constexpr std::int32_t kPixelsPerMetre = 3780;  // 96 dots per inch
}  // namespace

Kind kind_of(std::string_view path) {
  if (renderpaths::find_in_file_name(path, ".bmp") != std::string_view::npos) return Kind::kBmp;
  if (renderpaths::find_in_file_name(path, ".jpg") != std::string_view::npos) return Kind::kJpeg;
  return Kind::kNone;
}

std::string_view base_of(std::string_view path) {
  const std::string_view ext = kind_of(path) == Kind::kBmp ? ".bmp" : ".jpg";
  return path.substr(0, renderpaths::find_in_file_name(path, ext));
}

std::vector<std::uint8_t> bmp_bytes(const std::uint8_t* bgr, int width, int height) {
  if (!bgr || width <= 0 || height <= 0) return {};
  const std::size_t line = static_cast<std::size_t>(width) * 3;
  const std::size_t row_size = (line + 3) & ~static_cast<std::size_t>(3);
  const std::size_t image = row_size * static_cast<std::size_t>(height);
  std::vector<std::uint8_t> out(kHeadersSize + image, 0);
  media::bytes::Writer w(out);
  // BITMAPFILEHEADER
  w.u8('B');
  w.u8('M');
  w.le32(static_cast<std::uint32_t>(kHeadersSize + image));  // file size
  w.le16(0);                                                 // reserved
  w.le16(0);                                                 // reserved
  w.le32(kHeadersSize);                                      // offset of the pixel data
  // BITMAPINFOHEADER
  w.le32(40);                                  // its size
  w.le32(static_cast<std::uint32_t>(width));   // width
  w.le32(static_cast<std::uint32_t>(height));  // height, positive: rows stored bottom-up
  w.le16(1);                                   // planes
  w.le16(24);                                  // bits per pixel
  w.le32(0);                                   // BI_RGB, no compression
  w.le32(static_cast<std::uint32_t>(image));   // image size
  w.le32(kPixelsPerMetre);                     // horizontal resolution
  w.le32(kPixelsPerMetre);                     // vertical resolution
  w.le32(0);                                   // colours used
  w.le32(0);                                   // important colours
  std::uint8_t* pixels = out.data() + kHeadersSize;
  for (int row = 0; row < height; ++row)
    std::memcpy(pixels + static_cast<std::size_t>(row) * row_size,
                bgr + static_cast<std::size_t>(height - 1 - row) * line, line);
  return out;
}

int Snapshot_SaveToFileBMP(const char* path, const std::uint8_t* bgr, int width, int height) {
  const std::vector<std::uint8_t> bytes = bmp_bytes(bgr, width, height);
  if (bytes.empty()) return -1;
  std::FILE* f = create_file(path);
  if (!f) return -1;
  return write_and_close(f, bytes.data(), bytes.size()) ? 0 : -1;
}

}  // namespace snapshot
