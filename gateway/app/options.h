// The gateway's command line: -i ADDRESS and -p PORT.
#pragma once

#include <string>

namespace gw {

struct Options {
  std::string address = "127.0.0.1";
  int port = 9585;
};

// getopt over "i:p:" (parsing stops at the first non-option); prints "optind: N" after
// each option and getopt's own complaints. 0, or -1 after a message on standard error
// when a -p value is no port number (1..65535 in decimal).
int parse_options(int argc, char** argv, Options& options);
// The listen URL the options name.
std::string listen_url(const Options& options);

}  // namespace gw
