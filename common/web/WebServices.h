#pragma once
// Plugs the websocket event server, the graph pages, the live curves and the
// probe thread into the web server's routes and publishing turns
// (WebHooks) and into the application's start and stop sequence
// (ApplicationServices). Called once at start-up, before Application::start.

namespace ApplicationServices { struct Hooks; }

namespace WebServices {

// WebHooks: the websocket server's turns and queued texts, the graph pages
// and the live-curves registry behind their routes.
void installWebHooks();

// Fills the steps this part owns: graph pages, probe thread, websocket server.
void fillApplicationHooks(ApplicationServices::Hooks& hooks);

} // namespace WebServices
