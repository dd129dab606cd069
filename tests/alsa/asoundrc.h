// Sound cards for tests: writes an asoundrc and points ALSA at it (ALSA_CONFIG_PATH = ALSA's
// own alsa.conf, then this file), so that the real ALSA code runs on devices the test
// defines. See README.md.
#pragma once

#include <filesystem>
#include <string>

namespace alsatest {

// The test sound card plugin: output into a file and input from a file at the clock's pace.
struct PacedPcm {
  std::string playback_file;  // appended as the clock plays; empty: discarded
  std::string capture_file;   // read as the clock records; empty: silence
  std::string log;            // one line per transfer; empty: none
  unsigned rate = 0;          // 0: any
  unsigned channels = 0;      // 0: any
  std::string open_log = {};  // one line per open of the device; empty: none
};

class Asoundrc {
 public:
  // pcm.NAME: ALSA's file plugin over its null device. Output bytes go to out_file exactly
  // (ALSA expands %r to the rate and %c to the channel count); input bytes come from
  // in_file exactly. Neither paces: the device is always ready.
  Asoundrc& file_pcm(const std::string& name, const std::string& out_file, const std::string& in_file = "");
  // pcm.NAME: the paced test sound card.
  Asoundrc& paced_pcm(const std::string& name, const PacedPcm& pcm);
  // The default device plays and records through pcm.NAME with ALSA's plug conversions.
  Asoundrc& default_pcm(const std::string& name);
  // Neither the default device nor any card's plughw device opens.
  Asoundrc& no_sound_card();
  Asoundrc& raw(const std::string& text);

  const std::string& text() const { return text_; }
  // Writes the file in dir under a name not used before in this process (ALSA reloads its
  // configuration when the list of files changes), sets ALSA_CONFIG_PATH, returns the path.
  std::string install(const std::filesystem::path& dir) const;

 private:
  std::string text_;
};

// Path of the plugin library built with the tests.
std::string paced_plugin_path();

}  // namespace alsatest
