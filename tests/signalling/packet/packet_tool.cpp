// Builds and reads packets with our code for the cross-check against the Python peer.
//   build <form> <crypt> <key hex> <msg type> <trans> <peer type> <peer id|-> <message hex>
//     -> packet hex
// One command per line on stdin, one answer line on stdout ("ERR <code>" on failure).
//   parse <form> <key hex> <packet hex>
//     -> "<code> <crypt> <msg type> <trans> <peer type> <peer id|-> <body length> <body hex>"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "nkpacket/llNKPacket.h"

namespace {

std::vector<uint8_t> unhex(const std::string& s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

std::string hex(const uint8_t* p, size_t n) {
  std::string out;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    out += b;
  }
  return out.empty() ? "-" : out;
}

}  // namespace

int run(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string cmd = argv[1];
  llNKCipher cipher;
  if (cmd == "build" && argc == 10) {
    const int form = std::atoi(argv[2]);
    std::vector<uint8_t> key = unhex(argv[4]);
    if (key.size() != 16 || !llNKCipher_Init(&cipher, key.data())) return 3;
    std::vector<uint8_t> msg = std::string(argv[9]) == "-" ? std::vector<uint8_t>() : unhex(argv[9]);
    const char* peer = std::string(argv[8]) == "-" ? "" : argv[8];
    llNKPacket* p = llNKPacket_Build(form, &cipher, std::atoi(argv[3]), std::atoi(argv[5]),
                                     static_cast<uint32_t>(std::strtoul(argv[6], nullptr, 10)), msg.data(),
                                     static_cast<uint32_t>(msg.size()), std::atoi(argv[7]), peer, 0);
    if (!p) return 4;
    std::printf("%s\n", hex(p->buffer, llNKPacket_GetTotalLen(p)).c_str());
    llNKPacket_Free(p);
    llNKCipher_Free(&cipher);
    return 0;
  }
  if (cmd == "parse" && argc == 5) {
    const int form = std::atoi(argv[2]);
    std::vector<uint8_t> key = unhex(argv[3]);
    if (key.size() != 16 || !llNKCipher_Init(&cipher, key.data())) return 3;
    std::vector<uint8_t> pkt = unhex(argv[4]);
    if (pkt.size() < static_cast<size_t>(form)) return 5;
    llNKPacketHeader h;
    int code = llNKPacket_ParseHeader(pkt.data(), form, &h);
    std::string body = "-";
    uint32_t blen = 0;
    if (code == 0 && h.packetType == NKPKT_TYPE_MESSAGE) {
      if (pkt.size() != form + static_cast<size_t>(h.bodyLen)) return 6;
      llNKPacket* p = llNKPacket_Create(form, h.bodyLen);
      std::memcpy(p->buffer, pkt.data(), pkt.size());
      code = llNKCipher_Decrypt(&cipher, h.ctrlFlag, p->body, p->bodyLen);
      if (code == 0) {
        uint8_t* b = llNKPacket_DetachBody(p, &blen);
        body = hex(b, blen);
        llNKPacket_FreeBody(b, form);
      }
      llNKPacket_Free(p);
    }
    std::printf("%d %d %d %u %d %s %u %s\n", code, h.ctrlFlag, h.msgType, h.transId, h.peerType,
                h.peerId[0] ? h.peerId : "-", blen, body.c_str());
    llNKCipher_Free(&cipher);
    return 0;
  }
  return 2;
}

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::vector<std::string> words{"tool"};
    for (std::string w; in >> w;) words.push_back(w);
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    int rc = run(static_cast<int>(argv.size()), argv.data());
    if (rc != 0) std::printf("ERR %d\n", rc);
    std::fflush(stdout);
  }
  return 0;
}
