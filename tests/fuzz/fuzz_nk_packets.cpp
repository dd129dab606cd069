// The signalling client's packet reader, online, fed a platform's byte stream: headers of
// either form (the first input byte picks the 24- or the 76-byte one), bodies under every
// cipher the CtrlFlag names, keepalives, cut or overlong packets. Everything queued is then
// handed out as the API would, so the body-offset and NUL rules run too.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "nk/NK.h"
#include "nksession/engine.h"
#include "obl/obl.h"

namespace {

void drain(nk::Instance* in, MiniList* q) {
  while (void* node = MiniList_RemoveHead(q)) {
    llNKPacketPtr p(static_cast<llNKPacket*>(node));
    int length = 0, crypt = 0;
    if (char* body = nk::handOut(in, p.get(), &length, &crypt)) {
      volatile std::size_t n = std::strlen(body);  // the body is NUL-terminated
      (void)n;
      llNKPacket_FreeBody(reinterpret_cast<uint8_t*>(body), in->headerSize());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 17) return 0;
  static const bool started = NK_Startup() == 0;
  if (!started) return 0;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  // The whole stream waits in the socket, then its end.
  const std::size_t len = size - 17;
  if (len > 0 && write(fds[1], data + 17, len) != static_cast<ssize_t>(len)) {
    close(fds[0]);
    close(fds[1]);
    return 0;
  }
  shutdown(fds[1], SHUT_WR);
  OBL_SetNonBlock(fds[0], 1);
  nk::Instance* in = nk::createWithoutChat(fds[0], 10000, 30000, data[0] & 1, data + 1, "EP-1");
  if (!in) {
    close(fds[0]);
    close(fds[1]);
    return 0;
  }
  // A request awaiting its answer, so that a response to transaction 0 is kept.
  uint32_t trans = 0;
  nk::doSendRequest(in, 5, "", "<M/>", 5, 0, &trans, true, 0);
  for (int i = 0; i < 64 && in->error == 0; ++i) nk::doRun(in);
  char* body = nullptr;
  int length = 0, crypt = 0;
  if (nk::takeResponse(in, trans, &body, &length, &crypt) == 0 && body)
    llNKPacket_FreeBody(reinterpret_cast<uint8_t*>(body), in->headerSize());
  for (MiniList* q : {&in->notifies, &in->notifiesEx, &in->reports, &in->requests}) drain(in, q);
  nk::destroy(in);
  close(fds[1]);
  return 0;
}
