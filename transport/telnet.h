// Telnet transport: the device's login dialogue over a ShellBuffer, commands
// ended by an exit-status marker line, file transfers over netcat.
#pragma once

#include "transport/transport.h"

namespace rq::transport {

// catalogue may be null (then Russian). Fails when spec's prompt_regex does
// not compile. Opens nothing.
Result<std::unique_ptr<Transport>> NewTelnetTransport(std::shared_ptr<const profile::ConnectionSpec> spec,
                                                      profile::Endpoint endpoint, Journal journal,
                                                      const i18n::Catalogue* catalogue);

}  // namespace rq::transport
