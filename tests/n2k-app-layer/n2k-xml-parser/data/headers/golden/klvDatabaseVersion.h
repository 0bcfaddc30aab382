/**
 ******************************************************************************
 * @file    klvDatabaseVersion.h
 * @author  corvane
 * @version 1.4
 * @date    Mon Dec 14 2026
 * @brief   This file contain the NMEA2000 database project information
 ******************************************************************************
 * @note    !!!! Don't Modify, This file is auto generated using 'n2k-xml-parser'  !!!!
 *
 */

#ifndef __INC_DATABASE_VERSION_H
#define __INC_DATABASE_VERSION_H

#define    KLVDATABASE_NAME       "Header test"
#define    KLVDATABASE_CUSTOMER   "Talune"
#define    KLVDATABASE_USER       "corvane"
#define    KLVDATABASEVERSION     "1.4"
#define    KLVDATABASE_DATE       "Mon Dec 14 2026"
#define    KLVDATABASE_DEFMSGTYPE 3
#define    KLVDATABASE_IDBITS     29
#define    KLVDATABASE_DATABITS   64

/* Database of the header generator test */
#endif /*__INC_DATABASE_VERSION_H */
/* ******* END OF FILE **********/

