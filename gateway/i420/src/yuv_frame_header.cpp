#include "gwi420/yuv_frame_header.h"

#include "media/bytes.h"

namespace gw {

void write_yuv_frame_header(std::uint8_t* out, const YuvFrameHeader& head) {
  using namespace media::bytes;
  put_le32(out + 0, YuvFrameHeader::kTag);  // "###2"
  put_le16(out + 4, head.width);            // picture width
  put_le16(out + 6, head.height);           // picture height
  put_le32(out + 8, head.length);           // bytes of I420 that follow
}

}  // namespace gw
