// The video decoder plug-in loader (CSVD): the decoder service loaded once per process, and
// one decoder object per render instance that loads the OEM_VD plug-in of the frames'
// producer, loads it again when the producer or the picture size changes, and decodes
// through it. The plug-in interface is plugin/oem_vd.h.
//
// Codes: -101 the plug-in directory cannot be listed; -102 no folder for the producer, or
// its plug-in cannot be loaded or is not trusted; -103 an entry point is missing; -104 the
// plug-in refused to create a decoder; -105 the frame holds no access unit, the plug-in
// threw, or its picture cannot be used; -200 a plug-in is loaded already (load_plugin);
// other values are the plug-in's own.
#pragma once

#include <memory>
#include <string>

#include "framedec/frame_decoder.h"
#include "plugin/oem_vd.h"

namespace csvd {

// Counted: only the first call works. 0; -1 tz_common.so cannot be loaded (or is not
// trusted) from DIR/P00001_VY/; -2 it lacks an entry point or its TZC_GlobalInit failed.
int CSVD_GlobalInit(const char* plugin_dir);
void CSVD_GlobalClose();

class Csvd : public framedec::FrameDecoder {
 public:
  explicit Csvd(int hw_accel) : hw_accel_(hw_accel) {}
  ~Csvd() override;

  int decode(const std::uint8_t* data, std::size_t length, framedec::PictureView& out, int& producer,
             std::string& text) override;
  void unlock() override;

  // Loads the plug-in for a producer and picture size (CSVD_LoadPlugin).
  int load_plugin(int producer, int width, int height);
  void unload();
  int loaded_producer() const { return producer_; }

 private:
  int hw_accel_;
  int producer_ = 0;  // 0: none loaded
  int width_ = 0;
  int height_ = 0;
  void* module_ = nullptr;
  OEM_VD_Create_fn create_ = nullptr;
  OEM_VD_Delete_fn delete_ = nullptr;
  OEM_VD_DecFrm_fn decfrm_ = nullptr;
  OEM_VD_Unlock_fn unlock_ = nullptr;
  void* handle_ = nullptr;
  OEM_VD_Picture picture_{};
  bool locked_ = false;  // a picture is the caller's until unlock()
};

// A decoder object (CSVD_Create): 0, or -1 out of memory.
int CSVD_Create(std::unique_ptr<framedec::FrameDecoder>& out, int hw_accel);

}  // namespace csvd
