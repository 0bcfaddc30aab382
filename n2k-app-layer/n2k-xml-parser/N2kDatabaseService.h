#pragma once
// Plugs the NMEA 2000 database into Application's start-up and shut-down:
// the one N2kXmlParser is made and parsed before the topology is deployed and
// deleted after the nodes are gone. A deletion hook installed before (the
// codec's) is kept and called for the codec once the database is deleted.

namespace N2kDatabaseService {

void install();

} // namespace N2kDatabaseService
