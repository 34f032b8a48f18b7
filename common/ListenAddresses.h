#pragma once
// LISTEN's value, as both programs read it: local IPv4 and IPv6 addresses
// separated by commas. The settings tool checks a value with it before it
// writes one, and names the choice a value stands for.

#include <string>
#include <string_view>
#include <vector>

#include "common/IpAddress.h"
#include "common/Result.h"

namespace pellix {

// LISTEN's value: addresses separated by commas, blanks around each allowed,
// each once (0.0.0.0 and :: among them). Whether they belong to this machine
// is the listener's to find. The error names LISTEN and the value.
Result<std::vector<IpAddress>> ParseListenValue(std::string_view text);

// What "this computer only" writes: the two loopback addresses.
inline constexpr std::string_view kLoopbackListen = "127.0.0.1,::1";

// Whether a value names exactly the two loopback addresses, in any order or
// spelling ("::1, 127.0.0.1" too).
bool IsLoopbackListen(std::string_view text);

}  // namespace pellix
