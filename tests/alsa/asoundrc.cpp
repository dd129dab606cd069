/*
 * Builds an ALSA configuration text one stanza at a time: each builder appends to text_ in call
 * order and returns the object so calls chain. install writes the text to a new file and sets
 * ALSA_CONFIG_PATH to ALSA's alsa.conf followed by that file.
 */
#include "asoundrc.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace alsatest {
namespace {

// Wraps the string in double quotes with a backslash before each '"' and '\', so a"b becomes
// "a\"b".
std::string quoted(const std::string& s) {
  std::string q = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return q + "\"";
}

}  // namespace

Asoundrc& Asoundrc::file_pcm(const std::string& name, const std::string& out_file, const std::string& in_file) {
  text_ += "pcm." + name + " {\n  type file\n  slave.pcm \"null\"\n  format \"raw\"\n  file " +
           quoted(out_file.empty() ? "/dev/null" : out_file) + "\n";
  if (!in_file.empty()) text_ += "  infile " + quoted(in_file) + "\n";
  text_ += "}\n";
  return *this;
}

Asoundrc& Asoundrc::paced_pcm(const std::string& name, const PacedPcm& pcm) {
  // The plugin type line is added only once per text, at the first paced device.
  if (text_.find("pcm_type.twpaced") == std::string::npos)
    text_ += "pcm_type.twpaced { lib " + quoted(paced_plugin_path()) + " }\n";
  text_ += "pcm." + name + " {\n  type twpaced\n";
  if (!pcm.playback_file.empty()) text_ += "  playback_file " + quoted(pcm.playback_file) + "\n";
  if (!pcm.capture_file.empty()) text_ += "  capture_file " + quoted(pcm.capture_file) + "\n";
  if (!pcm.log.empty()) text_ += "  log " + quoted(pcm.log) + "\n";
  if (!pcm.open_log.empty()) text_ += "  open_log " + quoted(pcm.open_log) + "\n";
  // A rate or channel count of 0 is left out, so the plugin accepts any.
  if (pcm.rate) text_ += "  rate " + std::to_string(pcm.rate) + "\n";
  if (pcm.channels) text_ += "  channels " + std::to_string(pcm.channels) + "\n";
  text_ += "}\n";
  return *this;
}

Asoundrc& Asoundrc::default_pcm(const std::string& name) {
  // The '!' makes this definition replace ALSA's own default instead of merging into it.
  text_ += "pcm.!default {\n  type plug\n  slave.pcm " + quoted(name) + "\n}\n";
  return *this;
}

Asoundrc& Asoundrc::no_sound_card() {
  // Card 31 never exists on a test machine; plughw:N,M takes the same road for every N.
  text_ +=
      "pcm.!default { type hw card 31 }\n"
      "pcm.!plughw {\n"
      "  @args [ CARD DEV SUBDEV ]\n"
      "  @args.CARD { type string }\n"
      "  @args.DEV { type integer }\n"
      "  @args.SUBDEV { type integer default -1 }\n"
      "  type hw\n  card 31\n"
      "}\n";
  return *this;
}

Asoundrc& Asoundrc::raw(const std::string& text) {
  text_ += text;
  // Adds a newline when missing, so the next stanza starts on its own line; empty text adds
  // nothing.
  if (!text.empty() && text.back() != '\n') text_ += '\n';
  return *this;
}

std::string Asoundrc::install(const std::filesystem::path& dir) const {
  // The counter is shared by every instance, giving asoundrc.0, asoundrc.1 and so on.
  static std::atomic<int> serial{0};
  std::string path = (dir / ("asoundrc." + std::to_string(serial++))).string();
  std::ofstream f(path, std::ios::trunc);
  f << text_;
  f.close();
  // The stream is checked after close so that a failed write or flush also throws.
  if (!f) throw std::runtime_error("cannot write " + path);
  std::string value = "/usr/share/alsa/alsa.conf:" + path;
  // The variable is overwritten for the whole process.
  setenv("ALSA_CONFIG_PATH", value.c_str(), 1);
  return path;
}

std::string paced_plugin_path() { return TW_ALSA_PACED_PLUGIN; }

}  // namespace alsatest
