// Readiness and stopping reports to systemd (the service manager's side of a service),
// sent to the datagram socket that systemd names in NOTIFY_SOCKET.
#pragma once

#include <string>

namespace guard {

// Takes NOTIFY_SOCKET out of the environment (so the watched programs do not report to
// the guard's unit) and returns it; empty when the guard does not run under systemd.
std::string take_notify_socket();

// Sends `state` ("READY=1", "STOPPING=1") to `socket_path` ('@' starts an abstract
// name). True when sent; nothing is done for an empty path.
bool notify_systemd(const std::string& socket_path, const std::string& state);

}  // namespace guard
