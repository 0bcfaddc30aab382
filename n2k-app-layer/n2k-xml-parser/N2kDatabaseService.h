#pragma once
// Plugs the NMEA 2000 database into Application's start-up and shut-down:
// the one N2kXmlParser is made and parsed before the topology is deployed and
// deleted after the nodes are gone.

namespace N2kDatabaseService {

void install();

} // namespace N2kDatabaseService
