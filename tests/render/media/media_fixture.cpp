/*
 * Builds test media by running Python scripts through std::system into a fresh mkdtemp directory,
 * reads their output back, and removes the directory on both paths. make_clip turns the ClipSpec
 * into command-line options, adding the optional ones only when set. It then loads the frame
 * records and cuts the raw I420 decodes into one picture per frame. make_audio does the same for
 * audio frame records. A failed step yields empty results, with the command printed.
 */
#include "media_fixture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "testsupport/records.h"

namespace rendertest {

namespace {

using testsupport::read_records;

// An unopenable file yields no bytes; the extra parentheses keep the line from parsing as a
// function declaration.
Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Only whole chunks are kept, so a trailing partial chunk is dropped; size 0 yields nothing
// instead of looping forever.
std::vector<Bytes> split(const Bytes& data, std::size_t size) {
  std::vector<Bytes> out;
  for (std::size_t at = 0; size > 0 && at + size <= data.size(); at += size)
    out.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at),
                     data.begin() + static_cast<std::ptrdiff_t>(at + size));
  return out;
}

}  // namespace

Clip make_clip(const ClipSpec& spec) {
  Clip clip;
  char dir_template[] = "/tmp/render_clip_XXXXXX";
  if (!mkdtemp(dir_template)) return clip;
  const std::string dir = dir_template;
  // MAKE_CLIP_SCRIPT is a string-literal macro joined to the literal before it at compile time.
  std::string cmd = "/usr/bin/python3 " MAKE_CLIP_SCRIPT " --out " + dir + " --codec " + spec.codec + " --size " +
                    std::to_string(spec.width) + "x" + std::to_string(spec.height) + " --seconds " +
                    std::to_string(spec.seconds) + " --slices " + std::to_string(spec.slices);
  if (spec.codec_value) cmd += " --codec-value " + std::to_string(spec.codec_value);
  if (spec.head_width)
    cmd += " --head-size " + std::to_string(spec.head_width) + "x" + std::to_string(spec.head_height);
  if (spec.source != "testsrc") cmd += " --source " + spec.source;
  // Single quotes keep a value with spaces as one shell word.
  if (!spec.params.empty()) cmd += " --params '" + spec.params + "'";
  if (!spec.sps.empty()) cmd += " --sps '" + spec.sps + "'";
  if (!spec.turn.empty()) {
    cmd += " --turn";
    for (int i : spec.turn) cmd += " " + std::to_string(i);
  }
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "make_clip failed: %s\n", cmd.c_str());
  } else {
    clip.width = spec.width;
    clip.height = spec.height;
    // One packed I420 picture is w * h * 3 / 2 bytes, e.g. 115200 for 320x240.
    const std::size_t size = static_cast<std::size_t>(spec.width) * spec.height * 3 / 2;
    clip.frames = read_records(dir + "/frames.rec");
    clip.pictures = split(read_file(dir + "/pictures.yuv"), size);
    clip.turned = split(read_file(dir + "/turned.yuv"), size);
  }
  std::filesystem::remove_all(dir);
  return clip;
}

std::vector<Bytes> make_audio(const std::string& codec) {
  char dir_template[] = "/tmp/render_audio_XXXXXX";
  if (!mkdtemp(dir_template)) return {};
  const std::string dir = dir_template;
  // The script's standard output is discarded; its errors still reach the test's output.
  const std::string cmd = "/usr/bin/python3 " AUDIO_CLIPS_SCRIPT " --codec " + codec + " --out " + dir + " >/dev/null";
  std::vector<Bytes> out;
  if (std::system(cmd.c_str()) != 0)
    std::fprintf(stderr, "audio_clips failed: %s\n", cmd.c_str());
  else
    out = read_records(dir + "/" + codec + ".frames");
  std::filesystem::remove_all(dir);
  return out;
}

}  // namespace rendertest
