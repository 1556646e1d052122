#include "devtools/LiveLink.h"

namespace kx {

void LiveLinkServer::Stop() {
    // The server only listens once the live link's protocol is in the engine; no socket
    // is ever opened before that, so there is nothing to close.
    clients.clear();
    listen_socket = kInvalidSocket;
}

} // namespace kx
