/*
 * Asks the system for a socket's peer and converts an IPv4 or IPv6 address, leaving the default
 * IpAddress when the call fails or the family is neither.
 */
#include "proxy/engine/PeerAddress.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace pellix::proxy {

IpAddress PeerAddress(qintptr descriptor) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  IpAddress address;
  if (::getpeername(static_cast<int>(descriptor), reinterpret_cast<sockaddr*>(&peer), &length) !=
      0) {
    return address;
  }
  if (peer.ss_family == AF_INET) {
    // The IPv4 address is put in host byte order for IpV4.
    return IpV4(ntohl(reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr.s_addr));
  }
  if (peer.ss_family == AF_INET6) {
    // IPv6 bytes are copied as they are, in network order.
    std::memcpy(address.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr,
                address.bytes.size());
  }
  return address;
}

}  // namespace pellix::proxy
