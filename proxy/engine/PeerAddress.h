#pragma once
// The address at the other end of an accepted connection.

#include <QtGlobal>

#include "proxy/rules/ClientPolicy.h"

namespace pellix::proxy {

// The peer's address; the unspecified address (::) when the system cannot
// say, which no range but "any" holds.
IpAddress PeerAddress(qintptr descriptor);

}  // namespace pellix::proxy
