#pragma once
// The engine health probe: one authenticated GET of the operation manifest.
#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>

#include "engine/discovery.h"

namespace vantrel::engine {

// Upper bound of one probe, connection set-up included. A healthy engine on
// the loopback answers the manifest in milliseconds; the bound only keeps an
// engine that accepts and never answers from holding the connect command.
inline constexpr std::chrono::milliseconds probe_time_limit{1000};

// The address with every trailing "/" removed, then "/v1/operations".
std::string probe_url(std::string_view address);

// True when the engine answered with a status from 200 to 299 within
// `time_limit`. Every failure (unparsable URL or one holding a NUL, a token
// that cannot be a header value because it holds a control character other
// than tab, refused connection, time limit, any other status, `stop`
// requested) is false, and nothing is reported: the token never reaches a log
// or message. Never goes through a proxy.
bool probe_engine(const EngineConnection& connection, std::chrono::milliseconds time_limit = probe_time_limit,
                  std::stop_token stop = {});

}  // namespace vantrel::engine
