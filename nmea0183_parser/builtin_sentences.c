/* Parse tables of the sentence kinds that have no plug-in. */
#include "nmea0183_parser/builtin_sentences.h"

/* R stands for the record type in the rules and in the sizeof of the kind below. It is undefined
   after each block so that the next one can set it to its own record. */
#define R nmea_bwc_s
/* The first argument is the index of the field, counted from 0 after the sentence name; fields
   without a rule, here 6, 8 and 10, are not stored. Value and hemisphere are separate fields, so
   two rules name the same member, with the position ahead of its hemisphere. */
static const nmea_field_rule BWC_RULES[] = {
    NMEA_TEXT(0, R, time),
    NMEA_POSITION(1, R, latitude),
    NMEA_SOUTH(2, R, latitude),
    NMEA_POSITION(3, R, longitude),
    NMEA_WEST(4, R, longitude),
    NMEA_NUMBER(5, R, bearingTrue),
    NMEA_NUMBER(7, R, bearingMag),
    NMEA_NUMBER(9, R, distance),
    NMEA_POINTER(11, R, waypointId),
    NMEA_CHAR(12, R, mode),
};
/* The record size and the rule count are taken from the type and the table, so a new rule needs no
   change here. */
static const nmea_sentence_kind BWC = { "BWC", sizeof(R), BWC_RULES, NMEA_COUNT(BWC_RULES), NULL, 0, NULL };
#undef R

#define R nmea_dbt_s
/* The same depth comes in three units, each number followed by its unit letter:
   "32.8,f,10.0,M,5.5,F" stores 32.8, 10.0 and 5.5 from fields 0, 2 and 4. */
static const nmea_field_rule DBT_RULES[] = {
    NMEA_NUMBER(0, R, depthFeet),
    NMEA_NUMBER(2, R, depthMeters),
    NMEA_NUMBER(4, R, depthFathoms),
};
static const nmea_sentence_kind DBT = { "DBT", sizeof(R), DBT_RULES, NMEA_COUNT(DBT_RULES), NULL, 0, NULL };
#undef R

#define R nmea_dpt_s
static const nmea_field_rule DPT_RULES[] = {
    NMEA_NUMBER(0, R, depth),
    NMEA_NUMBER(1, R, offset),
    NMEA_NUMBER(2, R, range),
};
static const nmea_sentence_kind DPT = { "DPT", sizeof(R), DPT_RULES, NMEA_COUNT(DPT_RULES), NULL, 0, NULL };
#undef R

#define R nmea_hchdm_s
static const nmea_field_rule HDM_RULES[] = {
    NMEA_NUMBER(0, R, heading),
};
static const nmea_sentence_kind HDM = { "HDM", sizeof(R), HDM_RULES, NMEA_COUNT(HDM_RULES), NULL, 0, NULL };
#undef R

#define R nmea_kalvo_s
/* The timestamp is read as a number here, whereas BWC keeps its time as text. */
static const nmea_field_rule KALVO_RULES[] = {
    NMEA_NUMBER(0, R, altitude),
    NMEA_NUMBER(1, R, signalStrength),
    NMEA_NUMBER(2, R, timestamp),
};
static const nmea_sentence_kind KALVO = { "KALVO", sizeof(R), KALVO_RULES, NMEA_COUNT(KALVO_RULES), NULL, 0, NULL };
#undef R

#define R nmea_osd_s
/* Every index from 0 to 8 has a rule, as the status, reference and unit letters are stored too. */
static const nmea_field_rule OSD_RULES[] = {
    NMEA_NUMBER(0, R, heading),
    NMEA_CHAR(1, R, heading_status),
    NMEA_NUMBER(2, R, vessel_course),
    NMEA_CHAR(3, R, course_reference),
    NMEA_NUMBER(4, R, vessel_speed),
    NMEA_CHAR(5, R, speed_reference),
    NMEA_NUMBER(6, R, vessel_set),
    NMEA_NUMBER(7, R, vessel_drift),
    NMEA_CHAR(8, R, speed_unit),
};
static const nmea_sentence_kind OSD = { "OSD", sizeof(R), OSD_RULES, NMEA_COUNT(OSD_RULES), NULL, 0, NULL };
#undef R

#define R nmea_phlin_s
static const nmea_field_rule PHLIN_RULES[] = {
    NMEA_NUMBER(0, R, surge),
    NMEA_NUMBER(1, R, sway),
    NMEA_NUMBER(2, R, heave),
};
static const nmea_sentence_kind PHLIN = { "PHLIN", sizeof(R), PHLIN_RULES, NMEA_COUNT(PHLIN_RULES), NULL, 0, NULL };
#undef R

#define R nmea_phspd_s
static const nmea_field_rule PHSPD_RULES[] = {
    NMEA_NUMBER(0, R, surge_speed),
    NMEA_NUMBER(1, R, sway_speed),
    NMEA_NUMBER(2, R, heave_speed),
};
static const nmea_sentence_kind PHSPD = { "PHSPD", sizeof(R), PHSPD_RULES, NMEA_COUNT(PHSPD_RULES), NULL, 0, NULL };
#undef R

/* Pitch, roll, heading: the record calls them trim and heel. */
#define R nmea_prdid_s
/* For example, "-1.5,3.0,270.0" gives trim -1.5, heel 3.0 and heading 270.0. */
static const nmea_field_rule PRDID_RULES[] = {
    NMEA_NUMBER(0, R, trim),
    NMEA_NUMBER(1, R, heel),
    NMEA_NUMBER(2, R, heading),
};
static const nmea_sentence_kind PRDID = { "PRDID", sizeof(R), PRDID_RULES, NMEA_COUNT(PRDID_RULES), NULL, 0, NULL };
#undef R

#define R nmea_vhw_s
/* Letters stand between the numbers, hence the even indices: "120.0,T,118.0,M,5.0,N,9.3,K" gives
   120.0, 118.0, 5.0 and 9.3. */
static const nmea_field_rule VHW_RULES[] = {
    NMEA_NUMBER(0, R, headingTrue),
    NMEA_NUMBER(2, R, headingMag),
    NMEA_NUMBER(4, R, speedKn),
    NMEA_NUMBER(6, R, speedKmh),
};
static const nmea_sentence_kind VHW = { "VHW", sizeof(R), VHW_RULES, NMEA_COUNT(VHW_RULES), NULL, 0, NULL };
#undef R

#define R nmea_gpvtg_s
static const nmea_field_rule VTG_RULES[] = {
    NMEA_NUMBER(0, R, courseTrue),
    NMEA_NUMBER(2, R, courseMagnetic),
    NMEA_NUMBER(4, R, speedKnots),
    NMEA_NUMBER(6, R, speedKmh),
    NMEA_CHAR(8, R, mode),
};
static const nmea_sentence_kind VTG = { "VTG", sizeof(R), VTG_RULES, NMEA_COUNT(VTG_RULES), NULL, 0, NULL };
#undef R

/* The kinds above are static, so other files reach them only through this list, and a new kind
   must be entered here. NMEA_VDO_KIND is defined elsewhere. The entries stand in alphabetical
   order. */
const nmea_sentence_kind* const NMEA_BUILTIN_KINDS[] = {
    &BWC, &DBT, &DPT, &HDM, &KALVO, &OSD, &PHLIN, &PHSPD, &PRDID, &NMEA_VDO_KIND, &VHW, &VTG,
};
/* Computed where the whole array is visible, 12 at present, so it follows when an entry is added. */
const size_t NMEA_BUILTIN_KIND_COUNT = NMEA_COUNT(NMEA_BUILTIN_KINDS);
