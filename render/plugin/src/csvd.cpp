// A decoder object: the plug-in of the frames' producer, loaded on the first frame and
// again when the producer or the picture size changes.
#include <dirent.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "media/bytes.h"
#include "plugin/csvd.h"
#include "trust.h"

namespace csvd {

namespace {

constexpr std::size_t kHeadSize = 28;  // the VideoFrameHead the data starts with
constexpr std::size_t kToCodec = 16;   // from the head to its codec byte, where plug-ins start

// "P" or "p", five digits, "_", anything: the producer id of the five digits, or -1.
int folder_producer(const char* name) {
  if ((name[0] != 'P' && name[0] != 'p') || std::strlen(name) < 7 || name[6] != '_') return -1;
  int id = 0;
  for (int i = 1; i <= 5; ++i) {
    if (name[i] < '0' || name[i] > '9') return -1;
    id = id * 10 + (name[i] - '0');
  }
  return id;
}

template <class F>
F symbol(void* module, const char* name) {
  return reinterpret_cast<F>(::dlsym(module, name));
}

}  // namespace

Csvd::~Csvd() { unload(); }

int Csvd::load_plugin(int producer, int width, int height) {
  if (module_) return -200;
  const std::string dir = plugin_dir();
  DIR* d = dir.empty() ? nullptr : ::opendir(dir.c_str());
  if (!d) return -101;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d))
    if (folder_producer(e->d_name) >= 0 &&
        static_cast<std::uint16_t>(folder_producer(e->d_name)) == static_cast<std::uint16_t>(producer))
      names.emplace_back(e->d_name);
  ::closedir(d);
  if (names.empty()) return -102;
  std::sort(names.begin(), names.end());
  const std::string folder = dir + names.front() + "/";
  void* module = load_trusted(dir, folder + "OEM_VD.so");
  if (!module) return -102;
  const bool complete = symbol<OEM_VD_QueryLibInfo_fn>(module, "OEM_VD_QueryLibInfo") &&
                        (create_ = symbol<OEM_VD_Create_fn>(module, "OEM_VD_Create")) &&
                        (delete_ = symbol<OEM_VD_Delete_fn>(module, "OEM_VD_Delete")) &&
                        (decfrm_ = symbol<OEM_VD_DecFrm_fn>(module, "OEM_VD_DecFrm")) &&
                        (unlock_ = symbol<OEM_VD_Unlock_fn>(module, "OEM_VD_Unlock"));
  if (!complete) {
    ::dlclose(module);
    return -103;
  }
  void* handle = nullptr;
  int rv;
  try {
    rv = create_(&handle, hw_accel_, folder.c_str(), width, height);
  } catch (...) {
    rv = -1;
  }
  if (rv != 0) {
    ::dlclose(module);
    return -104;
  }
  module_ = module;
  handle_ = handle;
  producer_ = producer;
  width_ = width;
  height_ = height;
  return 0;
}

void Csvd::unload() {
  if (!module_) return;
  try {
    if (locked_) unlock_(handle_, &picture_);
    delete_(handle_);
  } catch (...) {
  }
  ::dlclose(module_);
  module_ = nullptr;
  handle_ = nullptr;
  locked_ = false;
  producer_ = width_ = height_ = 0;
}

int Csvd::decode(const std::uint8_t* data, std::size_t length, framedec::PictureView& out, int& producer,
                 std::string& text) {
  // A frame must hold its head and at least one byte of access unit.
  if (!data || length <= kHeadSize) return -105;
  const int width = media::bytes::get_le16(data);
  const int height = media::bytes::get_le16(data + 2);
  producer = media::bytes::get_le16(data + 4);
  if (producer != producer_ || width != width_ || height != height_) {
    unload();
    if (const int r = load_plugin(producer, width, height); r != 0) return r;
  }
  OEM_VD_DecRecord rec{};
  rec.data = data + kToCodec;
  rec.length = static_cast<int>(length - kToCodec);
  int rv;
  try {
    rv = decfrm_(handle_, &rec);
  } catch (...) {
    return -105;
  }
  if (rv != 0) return rv;
  picture_ = rec.picture;
  locked_ = true;
  const OEM_VD_Picture& p = rec.picture;
  const bool nv12 = p.format == OEM_VD_FORMAT_NV12;
  // Only pictures the engine can copy are taken: a known format, its planes and a stride
  // that holds a row.
  if ((!nv12 && p.format != OEM_VD_FORMAT_I420) || !p.y || !p.u || (!nv12 && !p.v) || p.stride < p.width) {
    unlock();
    return -105;
  }
  rec.text[sizeof rec.text - 1] = '\0';
  text = rec.text;
  out.width = p.width;
  out.height = p.height;
  out.y = p.y;
  out.u = p.u;
  out.v = nv12 ? nullptr : p.v;
  out.y_stride = p.stride;
  out.uv_stride = nv12 ? p.stride : p.stride / 2;
  out.nv12 = nv12;
  return 0;
}

void Csvd::unlock() {
  if (!module_ || !locked_) return;
  locked_ = false;
  try {
    unlock_(handle_, &picture_);
  } catch (...) {
  }
}

int CSVD_Create(std::unique_ptr<framedec::FrameDecoder>& out, int hw_accel) {
  out.reset(new (std::nothrow) Csvd(hw_accel));
  return out ? 0 : -1;
}

}  // namespace csvd
