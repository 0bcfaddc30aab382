/* VDM: AIS message received; the payload stays armoured. Its table is shared with the host's VDO. */
#include <stdlib.h>
#include <string.h>

#include "nmea0183_sentences/common/sentence_table.h"

NMEA_SENTENCE_PLUGIN(NMEA_VDM_KIND)
