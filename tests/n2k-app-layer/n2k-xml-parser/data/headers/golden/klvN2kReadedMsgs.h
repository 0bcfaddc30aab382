/**
 ******************************************************************************
 * @file    klvN2kReadedMsgs.h
 * @author  corvane
 * @version 1.4
 * @date    Mon Dec 14 2026
 * @brief   This file contain the NMEA2000 messages declaration
 ******************************************************************************
 * @note    !!!! Don't Modify, This file is auto generated using 'n2k-xml-parser' !!!!
 *
 *    This file allows the NMEA 2000 stack to be configured to process only
 *    the messages that the application is concerned with.  This file should
 *    contain the initialization contents for an array of structures composed
 *    of a klvUnt32 field and a klvBool field.  This means a series of:
 *             {Message Id, klvTrue/klvFalse}
 *    Separated by commas.  The last structure should not be followed by a
 *    comma nor should the entire series be surrounded by {}.  Comments are
 *    allowed within the file.  No other structure definitions or macros are
 *    allowed.  The message ids should represent the combination of data page,
 *    parameter group, and parameter specific fields.  If the parameter
 *    specific field would represent a destination address, use a value of 0
 *    for the parameter specific portion of the id.  The message ids must be
 *    placed in numerical order from smallest numerical value to largest.
 *    This list includes the mandatory NMEA messages as well as application
 *    specific messages.  Removing a mandatory message will prevent the
 *    protocol stack from processing the message appropriately.  The klvBool
 *    portion of the structure should be set to klvTrue when the associated
 *    message id represents a non-single frame message (more than 8 data
 *    bytes).  If the message id represents a single frame message, the
 *    klvBool portion of the structure should be set to klvFalse.
 *
 */

#include "klvN2kPGNnumbers.h"
#include "klvN2kGendef.h"

/** @addtogroup KALVO_N2k_Database
  * @{
  */

/** @defgroup N2k_Database_Messages N2k Database Messages
  * @brief NMEA2000 Database : Messages definition
  * @{
  */

/** @defgroup N2k_Database_Messages_Exported_Constants N2k Database Messages Exported Constants
  * @{
  */

/**
  * @brief   structure used for determining which messages should be
  *         used when received and which ones should be ignored.  Since the stack
  *         is not responsible for understanding how to breakout every message,
  *         the stack must know which messages have greater than 8 bytes of data
  *         to handle fast packet unpacking.
  * @note   !!!!! The PGNs must be declared in increasing order !!!!!!!!!
  */

const msgTable watchFor[] = {
     {59392,  klvFalse}       /* ISO Acknowledgment */

    ,{60928,  klvFalse}       /* ISO Address Claim */

#ifdef RX_PGN_Empty_Request
    ,{PGN_Empty_Request, klvTrue}
#endif

#ifdef RX_PGN_NVM_Word
    ,{PGN_NVM_Word, klvFalse}
#endif

    ,{126996, klvTrue}        /* NMEA 2000 Product Information(used to be 130585) */

#ifdef RX_PGN_Wind_Data
    ,{PGN_Wind_Data, klvFalse}
#endif

#ifdef RX_PGN_Mode_Test
    ,{PGN_Mode_Test, klvFalse}
#endif

#ifdef RX_PGN_All_Kinds
    ,{PGN_All_Kinds, klvTrue}
#endif

};

klvUnt8 klvKNOWN_MESSAGE_COUNT=(sizeof(watchFor) / sizeof(watchFor[0])); /*!< The number of message id  These ids represent the messages that will be recognized when received. */
/**
  * @}
  */

/**
  * @}
  */

/**
  * @}
  */

