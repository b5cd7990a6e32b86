#pragma once
// Connection latency: the time of one TCP connection set-up to a peer.

#include <chrono>
#include <string>
#include <string_view>

#include "util/error.h"

namespace agent::network {

// "host:port", an IPv6 literal in brackets ("[::1]:22").
std::string joinHostPort(std::string_view host, int port);

// Opens one TCP connection to "host:port" within `limit` (name resolution
// included) and closes it without sending anything. The result is the time
// from just before the attempt to the established connection, in whole
// microseconds divided by 1000.
Result<double> measureTCP_RTT(const std::string& address, std::chrono::milliseconds limit);

}  // namespace agent::network
