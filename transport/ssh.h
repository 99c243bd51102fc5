// SSH transport over libssh: password login, keep-alives, one exec
// channel per command, and file transfers through the device's own cat.
#pragma once

#include "transport/transport.h"

namespace rq::transport {

// catalogue may be null (then Russian). Does no input or output; never fails.
Result<std::unique_ptr<Transport>> NewSSHTransport(std::shared_ptr<const profile::ConnectionSpec> spec,
                                                   profile::Endpoint endpoint, Journal journal,
                                                   const i18n::Catalogue* catalogue);

}  // namespace rq::transport
