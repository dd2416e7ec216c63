// Readiness notification for a service manager.
#pragma once

namespace server {

// Tells systemd that the service is ready (the port is bound) when it was started with
// Type=notify; does nothing otherwise.
void notify_ready();

// Tells systemd that the service is stopping, likewise.
void notify_stopping();

}  // namespace server
