/*
 * Writes each named text into a fresh temporary directory, runs the check script once over all the
 * files with python3, and maps the first word of each output line to the rest of that line; the
 * directory is removed before returning.
 */
#include "py_check.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace gwtest {

std::map<std::string, std::string> check_with_python(const std::map<std::string, std::string>& files) {
  char dir_template[] = "/tmp/gwcommands_check_XXXXXX";
  // mkdtemp fills in the XXXXXX inside this array, so it must stay writable.
  if (!mkdtemp(dir_template)) throw std::runtime_error("mkdtemp failed");
  const std::string dir = dir_template;
  std::string command = std::string("/usr/bin/python3 ") + GWCOMMANDS_CHECK_SCRIPT;
  for (const auto& [name, text] : files) {
    const std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    command += " " + path;  // names are the tests' own: letters, digits, '_' and '.'
  }
  std::map<std::string, std::string> results;
  FILE* pipe = popen(command.c_str(), "r");
  // If popen fails, an empty map comes back.
  if (pipe) {
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    pclose(pipe);
    size_t pos = 0;
    while (pos < out.size()) {
      size_t eol = out.find('\n', pos);
      if (eol == std::string::npos) eol = out.size();
      const std::string line = out.substr(pos, eol - pos);
      const size_t space = line.find(' ');
      // Lines without a space are skipped, and a repeated key keeps its last value: "a.xml ok"
      // gives results["a.xml"] == "ok".
      if (space != std::string::npos) results[line.substr(0, space)] = line.substr(space + 1);
      pos = eol + 1;
    }
  }
  std::filesystem::remove_all(dir);
  return results;
}

}  // namespace gwtest
