#pragma once
// Plugs the web services (graph pages, HTTP server, probes, websocket server)
// into the application's start and stop sequence. Call once before
// Application::start(); hooks of other services are kept.

namespace WebServices {

void install();

} // namespace WebServices
