#pragma once
// Plugs the one codec and its device registry into Application's start-up
// and shut-down: made on the main thread right after the database (the
// registry's save timer then runs on the main event loop) and deleted after
// the nodes. Install it before N2kDatabaseService, whose deletion hook hands
// the codec on to this one.

namespace N2kCodecService {

void install();

} // namespace N2kCodecService
