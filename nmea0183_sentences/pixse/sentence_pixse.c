/*
 * PIXSE: field 0 names the group ("SUBGP1", "SUBGP2", "SUBGP3") that decides
 * the meaning of the following fields; the groups share the record's data.
 */
#include <stdlib.h>
#include <string.h>

#include "nmea0183_sentences/common/sentence_table.h"

/* Parses a sentence whose layout depends on its own first field. parsePixse() stores the group
   name from field 0, prepares the data for that group, then looks the group up again for the later
   fields and applies its rule table. Field 0 must therefore arrive before the others, and the
   record itself carries the state between calls. */
#define R nmea_pixse_s

/* Rule indexes count from the start of the sentence, so the tables begin at 1, after the group
   name. */
static const nmea_field_rule SUBGP1[] = {
    NMEA_TEXT(1, R, data.subgp1.time),
    NMEA_NUMBER(2, R, data.subgp1.latitude),
    NMEA_NUMBER(3, R, data.subgp1.longitude),
    NMEA_NUMBER(4, R, data.subgp1.range_to_bottom),
    NMEA_NUMBER(5, R, data.subgp1.altitude),
    NMEA_NUMBER(6, R, data.subgp1.east_speed),
    NMEA_NUMBER(7, R, data.subgp1.north_speed),
    NMEA_NUMBER(8, R, data.subgp1.vertical_speed),
    NMEA_NUMBER(9, R, data.subgp1.speed_through_water),
    NMEA_NUMBER(10, R, data.subgp1.heading_true),
    NMEA_NUMBER(11, R, data.subgp1.roll),
    NMEA_NUMBER(12, R, data.subgp1.pitch),
    NMEA_NUMBER(13, R, data.subgp1.xv1_long_velocity),
    NMEA_NUMBER(14, R, data.subgp1.xv2_trans_velocity),
    NMEA_TEXT(15, R, data.subgp1.ins_algo_status_1),
    NMEA_TEXT(16, R, data.subgp1.ins_algo_status_2),
};

static const nmea_field_rule SUBGP2[] = {
    NMEA_NUMBER(1, R, data.subgp2.lat_std_dev),
    NMEA_NUMBER(2, R, data.subgp2.long_std_dev),
    NMEA_NUMBER(3, R, data.subgp2.r_to_b_std_dev),
    NMEA_NUMBER(4, R, data.subgp2.depth_std_dev),
    NMEA_NUMBER(5, R, data.subgp2.e_speed_std_dev),
    NMEA_NUMBER(6, R, data.subgp2.n_speed_std_dev),
    NMEA_NUMBER(7, R, data.subgp2.v_speed_std_dev),
    NMEA_NUMBER(8, R, data.subgp2.s_th_w_std_dev),
    NMEA_NUMBER(9, R, data.subgp2.heading_std_dev),
    NMEA_NUMBER(10, R, data.subgp2.roll_std_dev),
    NMEA_NUMBER(11, R, data.subgp2.pitch_std_dev),
    NMEA_NUMBER(12, R, data.subgp2.xv1_long_vel_std_dev),
    NMEA_NUMBER(13, R, data.subgp2.xv2_trans_vel_std_dev),
};

static const nmea_field_rule SUBGP3[] = {
    NMEA_NUMBER(1, R, data.subgp3.heading_rate),
    NMEA_NUMBER(2, R, data.subgp3.roll_rate),
    NMEA_NUMBER(3, R, data.subgp3.pitch_rate),
    NMEA_NUMBER(4, R, data.subgp3.xv1_long_acc),
    NMEA_NUMBER(5, R, data.subgp3.xv2_trans_acc),
    NMEA_NUMBER(6, R, data.subgp3.xv3_vert_acc),
};

typedef struct Group {
    const char* name;
    const nmea_field_rule* rules;
    size_t count;
} Group;

/* A new group needs its rule table and a row here; the parser finds it by name without further
   change. */
static const Group GROUPS[] = {
    { "SUBGP1", SUBGP1, NMEA_COUNT(SUBGP1) },
    { "SUBGP2", SUBGP2, NMEA_COUNT(SUBGP2) },
    { "SUBGP3", SUBGP3, NMEA_COUNT(SUBGP3) },
};

/* Compares the stored name exactly, case included, and gives NULL for a name that is not in
   GROUPS. */
static const Group* groupOf(const R* pixse)
{
    for (size_t i = 0; i < NMEA_COUNT(GROUPS); ++i) {
        if (strcmp(pixse->subgp, GROUPS[i].name) == 0) {
            return &GROUPS[i];
        }
    }
    return NULL;
}

static void parsePixse(void* record, char* text, int index)
{
    R* pixse = (R*)record;
    if (index == 0) {
        /* The name is stored first because groupOf() reads it from the record, here and for the
           later fields. */
        nmea_text_copy(pixse->subgp, sizeof(pixse->subgp), text);
        /* The group is known now: its numbers start as "not received". */
        memset(&pixse->data, 0, sizeof(pixse->data));
        const Group* group = groupOf(pixse);
        /* An unknown group leaves the data zeroed, and its later fields are ignored. */
        if (group != NULL) {
            nmea_rules_set_nan(group->rules, group->count, record);
        }
        return;
    }
    const Group* group = groupOf(pixse);
    if (group != NULL) {
        /* The same index lands in different members by group: field 1 is lat_std_dev for SUBGP2
           but heading_rate for SUBGP3. */
        nmea_rules_apply(group->rules, group->count, record, text, index);
    }
}

static const nmea_field_rule RULES[] = {
    NMEA_TEXT(0, R, subgp),
};
/* The parser function is set here, as field 0 does more than its rule in RULES says: it also
   resets the data. */
static const nmea_sentence_kind KIND = { "PIXSE", sizeof(R), RULES, NMEA_COUNT(RULES), NULL, 0, parsePixse };
NMEA_SENTENCE_PLUGIN(KIND)
