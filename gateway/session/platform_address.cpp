/*
 * Turns a login's host text or a connected socket into one comparable key. Numeric forms are
 * normalised through the socket parsers, and names are looked up only in the hosts file.
 * IPv4-mapped IPv6 addresses come out as dotted IPv4, so both entry points give the same text for
 * one host.
 */
#include "session/platform_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "text/compare.h"

namespace gw {

namespace {

std::string v4_text(in_addr a) {
  char buf[INET_ADDRSTRLEN] = {};
  return inet_ntop(AF_INET, &a, buf, sizeof buf) ? std::string(buf) : std::string();
}

std::string v6_text(const in6_addr& a) {
  // A peer on an IPv6 socket can appear as ::ffff:a.b.c.d. Its last four bytes give the dotted
  // text, which matches a key taken from the login.
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    in_addr v4;
    std::memcpy(&v4, a.s6_addr + 12, 4);
    return v4_text(v4);
  }
  char buf[INET6_ADDRSTRLEN] = {};
  return inet_ntop(AF_INET6, &a, buf, sizeof buf) ? std::string(buf) : std::string();
}

// The numeric forms only: never a lookup.
std::string numeric_key(const std::string& address) {
  in_addr v4;
  // inet_aton comes first because it accepts the short, hex and plain-number forms that inet_pton
  // refuses. For example, 127.1 becomes 127.0.0.1.
  if (inet_aton(address.c_str(), &v4) != 0) return v4_text(v4);
  in6_addr v6;
  if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) return v6_text(v6);
  return {};
}

// The first IPv4 address that the hosts file gives `name` (the platform libraries connect
// over IPv4), or empty.
std::string hosts_file_key(const std::string& name, const std::string& hosts_path) {
  std::ifstream in(hosts_path);
  std::string line;
  while (std::getline(in, line)) {
    // Text after a '#' is dropped. The first field is the address and the others are aliases,
    // matched without regard to case; lines with a non-IPv4 address are skipped.
    line = line.substr(0, line.find('#'));
    std::istringstream fields(line);
    std::string address, alias;
    if (!(fields >> address)) continue;
    in_addr v4;
    if (inet_pton(AF_INET, address.c_str(), &v4) != 1) continue;
    while (fields >> alias) {
      if (text::iequals(alias, name)) return v4_text(v4);
    }
  }
  return {};
}

}  // namespace

std::string platform_host_key(const std::string& address, const std::string& hosts_path) {
  if (std::string key = numeric_key(address); !key.empty()) return key;
  if (!address.empty()) {
    if (std::string key = hosts_file_key(address, hosts_path); !key.empty()) return key;
  }
  std::string name = "name:" + address;
  for (char& c : name) c = text::ascii_lower(c);
  return name;
}

std::string peer_host_key(int fd) {
  if (fd < 0) return {};
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return {};
  if (peer.ss_family == AF_INET) return v4_text(reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr);
  if (peer.ss_family == AF_INET6) return v6_text(reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr);
  return {};
}

}  // namespace gw
