// The signalling client's registration, fed what an access server answers to "POST /CAS":
// a redirect (HTTP head, Content-Length, the Redirect document with its server address) or
// a challenge (kind, status, 32 bytes), then the result, the extension length and the
// extension; a registration that gets through goes on to read packets in the header form
// the extension chose.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "nk/NK.h"
#include "nksession/engine.h"
#include "obl/obl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const bool started = NK_Startup() == 0;
  if (!started) return 0;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  if (size > 0 && write(fds[1], data, size) != static_cast<ssize_t>(size)) {
    close(fds[0]);
    close(fds[1]);
    return 0;
  }
  shutdown(fds[1], SHUT_WR);
  OBL_SetNonBlock(fds[0], 1);

  unsigned char hash[16];
  NK_Md5(hash, "pw");
  nk::CreateArgs args{"127.0.0.1",         9000,    "user", hash,    "EP-1",  "0551", "CU-test", nullptr,
                      data[0] & 1 ? 1 : 0, nullptr, false,  nullptr, nullptr, 0,      nullptr,   nullptr};
  nk::Instance* in = nullptr;
  if (nk::doCreate(args, &in) != 0 || !in) {
    close(fds[0]);
    close(fds[1]);
    return 0;
  }
  // Connected: the request is built and sent, and the answers are read from the stream.
  in->sock = fds[0];
  in->status = nk::kRegister;
  if (nk::buildRegisterRequest(in)) {
    for (int i = 0; i < 32 && in->error == 0 && in->status == nk::kRegister; ++i) nk::registerStep(in);
    for (int i = 0; i < 32 && in->error == 0 && in->status == nk::kOnline; ++i) nk::recvPump(in);
  }
  nk::destroy(in);  // closes the socket unless a redirect has already
  close(fds[1]);
  return 0;
}
