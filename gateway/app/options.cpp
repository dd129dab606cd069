#include "app/options.h"

#include <getopt.h>
#include <unistd.h>

#include <cstdio>

namespace gw {

namespace {

// Decimal digits only, 1..65535; -1 otherwise.
int parse_port(const char* text) {
  if (!text || !*text) return -1;
  long v = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return -1;
    v = v * 10 + (*p - '0');
    if (v > 65535) return -1;
  }
  return v >= 1 ? static_cast<int>(v) : -1;
}

}  // namespace

int parse_options(int argc, char** argv, Options& options) {
  // Our own messages name the parser, as pages of this program have always shown; glibc
  // would name the program. '+' stops at the first non-option instead of permuting.
  opterr = 0;
  optind = 0;  // full reset, so that the parser can be run more than once
  int c;
  while ((c = getopt(argc, argv, "+:i:p:")) != -1) {
    switch (c) {
      case 'i':
        options.address = optarg;
        break;
      case 'p': {
        int port = parse_port(optarg);
        if (port < 0) {
          std::fprintf(stderr, "Tarnway: invalid port \"%s\": expected a number from 1 to 65535\n", optarg);
          return -1;
        }
        options.port = port;
        break;
      }
      case ':':
        std::fprintf(stderr, "%s: option requires an argument -- %c\n", "getopt", optopt);
        break;
      default:
        std::fprintf(stderr, "%s: illegal option -- %c\n", "getopt", optopt);
        break;
    }
    std::printf("optind: %d\n", optind);
  }
  return 0;
}

std::string listen_url(const Options& options) {
  return "http://" + options.address + ":" + std::to_string(options.port);
}

}  // namespace gw
