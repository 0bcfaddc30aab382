/**
 ******************************************************************************
 * @file    klvN2kMessages.h
 * @author  corvane
 * @version 1.4
 * @date    Mon Dec 14 2026
 * @brief   This file contain the NMEA2000 messages declaration
 ******************************************************************************
 * @note    !!!! Don't Modify, This file is auto generated using 'n2k-xml-parser'  !!!!
 *
 */

#ifndef KLVN2KMESSAGES_H 
#define KLVN2KMESSAGES_H

/* External Definitions */

#include "klvN2kProfile.h"
#include "klvN2kPGNnumbers.h"

/** @addtogroup KALVO_N2k_Database
  * @{
  */

/** @defgroup N2k_Database_Messages N2k Database Messages
  * @brief NMEA2000 Database : Messages definition
  * @{
  */

/** @defgroup N2k_Database_Messages_Private_Constants N2k Database Messages Private Constants
  * @{
  */

/**
  * @brief   This structure define messages constants stored in flash
  * @note   Define PGN, Priority, Period, Type Rx or TX, Signal definition Structure Address
  */
const n2kMessageDef_t	usedMessagesDef[]={
   #ifdef TX_PGN_ISO_Acknowledgment
       {PGN_ISO_Acknowledgment,6,8,0,&ISO_Acknowledgment},
   #elif defined USE_PGN_ISO_Acknowledgment
       {PGN_ISO_Acknowledgment,6,8,RX_ONLY_PGN,&ISO_Acknowledgment},
   #endif

   #ifdef TX_PGN_ISO_Address_Claim
       {PGN_ISO_Address_Claim,6,8,0,&ISO_Address_Claim},
   #elif defined USE_PGN_ISO_Address_Claim
       {PGN_ISO_Address_Claim,6,8,RX_ONLY_PGN,&ISO_Address_Claim},
   #endif

   #ifdef TX_PGN_Empty_Request
       {PGN_Empty_Request,3,0,0,&Empty_Request},
   #elif defined USE_PGN_Empty_Request
       {PGN_Empty_Request,3,0,RX_ONLY_PGN,&Empty_Request},
   #endif

   #ifdef TX_PGN_NVM_Word
       {PGN_NVM_Word,7,8,0,&NVM_Word},
   #elif defined USE_PGN_NVM_Word
       {PGN_NVM_Word,7,8,RX_ONLY_PGN,&NVM_Word},
   #endif

   #ifdef TX_PGN_Product_Information
       {PGN_Product_Information,6,134,0,&Product_Information},
   #elif defined USE_PGN_Product_Information
       {PGN_Product_Information,6,134,RX_ONLY_PGN,&Product_Information},
   #endif

   #ifdef TX_PGN_Wind_Data
       {PGN_Wind_Data,2,8,0,&Wind_Data},
   #elif defined USE_PGN_Wind_Data
       {PGN_Wind_Data,2,8,RX_ONLY_PGN,&Wind_Data},
   #endif

   #ifdef TX_PGN_Mode_Test
       {PGN_Mode_Test,3,4,0,&Mode_Test},
   #elif defined USE_PGN_Mode_Test
       {PGN_Mode_Test,3,4,RX_ONLY_PGN,&Mode_Test},
   #endif

   #ifdef TX_PGN_All_Kinds
       {PGN_All_Kinds,7,73,0,&All_Kinds},
   #elif defined USE_PGN_All_Kinds
       {PGN_All_Kinds,7,73,RX_ONLY_PGN,&All_Kinds},
   #endif

   {0,0,0,0,0}			/* end of list */
};

/**
  * @}
  */

/** @defgroup N2k_Database_Messages_Private_Types N2k Database Messages Private Types
  * @{
  */

/**
 * @brief   This structure define messages parameters stored in RAM
 * @note   Define for each PGN a Time counter and a validity status
 */

/** Define messages parameters in RAM ------------------------------------------------------------ */

n2kMessage_t usedMessages[]={
   #ifdef TX_PGN_ISO_Acknowledgment
       {0,0,0},
   #elif defined USE_PGN_ISO_Acknowledgment
       {0,0,0},
   #endif

   #ifdef TX_PGN_ISO_Address_Claim
       {0,0,0},
   #elif defined USE_PGN_ISO_Address_Claim
       {0,0,0},
   #endif

   #ifdef TX_PGN_Empty_Request
       {0,0,0},
   #elif defined USE_PGN_Empty_Request
       {0,0,0},
   #endif

   #ifdef TX_PGN_NVM_Word
       {0,0,0},
   #elif defined USE_PGN_NVM_Word
       {0,0,0},
   #endif

   #ifdef TX_PGN_Product_Information
       {0,0,0},
   #elif defined USE_PGN_Product_Information
       {0,0,0},
   #endif

   #ifdef TX_PGN_Wind_Data
       {0,0,0},
   #elif defined USE_PGN_Wind_Data
       {0,0,0},
   #endif

   #ifdef TX_PGN_Mode_Test
       {0,0,0},
   #elif defined USE_PGN_Mode_Test
       {0,0,0},
   #endif

   #ifdef TX_PGN_All_Kinds
       {0,0,0},
   #elif defined USE_PGN_All_Kinds
       {0,0,0},
   #endif

   {0,0,0}					/* end of list */
};

/**
  * @}
  */

/** @defgroup N2k_Database_Messages_Version_control N2k Database Messages Version control
  * @{
  */

/** Verify Qualified Version for each PGN (123=V1.23) -------------------------------------- */

   #ifdef USE_PGN_ISO_Acknowledgment
       #if 100 != USE_PGN_ISO_Acknowledgment
           #error USE_PGN_ISO_Acknowledgment version as change in database since the last qualification, verify the upward compatibility and change USE_PGN_ISO_Acknowledgment
       #endif
   #endif

   #ifdef USE_PGN_ISO_Address_Claim
       #if 100 != USE_PGN_ISO_Address_Claim
           #error USE_PGN_ISO_Address_Claim version as change in database since the last qualification, verify the upward compatibility and change USE_PGN_ISO_Address_Claim
       #endif
   #endif

   #ifdef USE_PGN_Empty_Request
       #if 100 != USE_PGN_Empty_Request
           #error USE_PGN_Empty_Request version as change in database since the last qualification, verify the upward compatibility and change USE_PGN_Empty_Request
       #endif
   #endif

   #ifdef USE_PGN_NVM_Word
       #if 100 != USE_PGN_NVM_Word
           #error USE_PGN_NVM_Word version as change in database since the last qualification, verify the upward compatibility and change USE_PGN_NVM_Word
       #endif
   #endif

   #ifdef USE_PGN_Product_Information
       #if 100 != USE_PGN_Product_Information
           #error USE_PGN_Product_Information version as change in database since the last qualification, verify the upward compatibility and change USE_PGN_Product_Information
       #endif
   #endif

   #ifdef USE_PGN_Wind_Data
       #if 100 != USE_PGN_Wind_Data
           #error USE_PGN_Wind_Data version as change in database since the last qualification, verify the upward compatibility and change USE_PGN_Wind_Data
       #endif
   #endif

   #ifdef USE_PGN_Mode_Test
       #if 100 != USE_PGN_Mode_Test
           #error USE_PGN_Mode_Test version as change in database since the last qualification, verify the upward compatibility and change USE_PGN_Mode_Test
       #endif
   #endif

   #ifdef USE_PGN_All_Kinds
       #if 100 != USE_PGN_All_Kinds
           #error USE_PGN_All_Kinds version as change in database since the last qualification, verify the upward compatibility and change USE_PGN_All_Kinds
       #endif
   #endif

#endif /* KLVN2KMESSAGES_H */

/**
  * @}
  */

/**
  * @}
  */

/**
  * @}
  */

