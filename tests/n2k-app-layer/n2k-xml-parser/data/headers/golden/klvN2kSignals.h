/**
 ******************************************************************************
 * @file    klvN2kSignals.h
 * @author  corvane
 * @version 1.4
 * @date    Mon Dec 14 2026
 * @brief   This file contain the NMEA2000 signals declaration
 ******************************************************************************
 * @note    !!!! Don't Modify, This file is auto generated using 'n2k-xml-parser' !!!!
 *
 */

#ifndef KLVN2KSIGNALS_H
#define KLVN2KSIGNALS_H

/* External Definitions */

#include "klvN2kProfile.h"
#include "klvN2kPGNnumbers.h"

/** @addtogroup KALVO_N2k_Database
  * @{
  */

/** @defgroup N2k_Database_Signals N2k Database Signals
  * @brief NMEA2000 Database : Signals definition
  * @{
  */

/** @defgroup N2k_Database_Signals_Exported_Types N2k Database Signals Exported Types
  * @{
  */

   #ifdef USE_PGN_ISO_Acknowledgment
       ISO_Acknowledgment_u ISO_Acknowledgment;     /*!< Declare Signals Union structures of PGN ISO_Acknowledgment */
   #endif

   #ifdef USE_PGN_ISO_Address_Claim
       ISO_Address_Claim_u ISO_Address_Claim;     /*!< Declare Signals Union structures of PGN ISO_Address_Claim */
   #endif

   #ifdef USE_PGN_Empty_Request
       Empty_Request_u Empty_Request;     /*!< Declare Signals Union structures of PGN Empty_Request */
   #endif

   #ifdef USE_PGN_NVM_Word
       NVM_Word_u NVM_Word;     /*!< Declare Signals Union structures of PGN NVM_Word */
   #endif

   #ifdef USE_PGN_Product_Information
       Product_Information_u Product_Information;     /*!< Declare Signals Union structures of PGN Product_Information */
   #endif

   #ifdef USE_PGN_Wind_Data
       Wind_Data_u Wind_Data;     /*!< Declare Signals Union structures of PGN Wind_Data */
   #endif

   #ifdef USE_PGN_Mode_Test
       Mode_Test_u Mode_Test;     /*!< Declare Signals Union structures of PGN Mode_Test */
   #endif

   #ifdef USE_PGN_All_Kinds
       All_Kinds_u All_Kinds;     /*!< Declare Signals Union structures of PGN All_Kinds */
   #endif

#endif /* KLVN2KSIGNALS_H */

/**
  * @}
  */

/**
  * @}
  */

/**
  * @}
  */

