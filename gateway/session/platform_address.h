// The platform host a login names, as the per-platform share counts it: by address, so that
// other spellings of one host (127.0.0.1, 127.1, 0x7f000001, localhost) and other ports on it
// count together. Found without waiting on the network: the login is taken on the HTTP
// thread, which a name server must never hold up.
#pragma once

#include <string>

namespace gw {

// The key of the host `address` names: its address (dotted IPv4, or IPv6 text) when it is a
// numeric form (any form inet_aton takes: 127.1, 0x7f000001, 2130706433, ...; or IPv6) or a
// name that the hosts file `hosts_path` gives an IPv4 address; otherwise "name:" and the name
// in lower case, which the session manager replaces by the address the session connects to
// once it knows it (peer_host_key).
std::string platform_host_key(const std::string& address, const std::string& hosts_path = "/etc/hosts");

// The key of the address that the connected socket `fd` reaches, in the same form; empty
// while it is not connected (or is no socket).
std::string peer_host_key(int fd);

}  // namespace gw
