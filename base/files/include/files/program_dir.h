// Where the running program's file lies: settings files, plug-ins and the API pages are
// looked for beside it.
#pragma once

#include <string>

namespace files {

// The program file's path (from /proc/self/exe); empty when it cannot be read.
std::string program_path();

// The directory of the program file (from /proc/self/exe), without a trailing '/' ("/" for
// a program in the root); empty when it cannot be read.
std::string program_dir();

}  // namespace files
