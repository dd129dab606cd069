// Small helpers of the guard service: path pieces, and the two process calls of the watch
// loop (look a program up, start one).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace Utils {

// After turning '\\' into '/', the text after the last '/' (the whole text without one).
std::string getFileName(const std::string& path);

// The text before the last '/'; "/" for a file directly under the root; the whole path
// when it holds no '/'.
std::string getDirName(const std::string& path);

// Replaces every occurrence of `from`, left to right, continuing after each replacement.
std::string replaceAll(std::string text, const std::string& from, const std::string& to);

// A copy with every '\\' turned into '/' (settings written the Windows way keep working).
std::string toSlash(const std::string& path);

// The `path` of a settings entry as the guard runs it: separators turned into '/', and a
// relative path joined to `program_dir` with a separator (so "../x" and ".hidden/app"
// name what they say).
std::string resolvePath(const std::string& path, const std::string& program_dir);

// Process id of a running process of the executable named like getFileName(path)
// (exact, letter case counts); zombies are not running. 0 when there is none or the
// process list cannot be read.
pid_t findProcessId(const std::string& path);

// Starts `path` with the arguments of `arg` in the directory of `path`, its standard
// streams on /dev/null when `silence` is set. True with the new process id in `pid`.
bool startProgram(const std::string& path, const std::string& arg, bool silence, pid_t& pid);

}  // namespace Utils
