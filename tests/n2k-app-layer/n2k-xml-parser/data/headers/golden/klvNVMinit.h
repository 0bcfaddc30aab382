/**
 ******************************************************************************
 * @file    klvNVMinit.h
 * @author  corvane
 * @version 1.4
 * @date    Mon Dec 14 2026
 * @brief   This file contain the non volatile memory initialization
 ******************************************************************************
 * @note    !!!! Don't Modify, This file is auto generated using 'n2k-xml-parser'  !!!!!
 *
 */

#ifndef KLVNVMINIT_H
#define KLVNVMINIT_H

#include "klvN2kPGNnumbers.h"
#include "klvNVMmapping.h"

/** @addtogroup KALVO_N2k_Database
  * @{
  */

/** @defgroup N2k_Database_NVM N2k Database NVM
  * @brief NMEA2000 Database : Non Volatile Memory definition
  * @{
  */

/** Product : Mast-------------------------- */

#ifdef NVM_MAPPING_Mast

/** @defgroup N2k_Database_NVM_Mast_Private_Constants N2k Database NVM Mast Private Constants
  * @{
  */

/** Ram copy of the Non Volatile Memory structure */

nvm_t nvm;

/** Non Volatile Memory Structure initialization constants stored in FLASH */

const nvm_t nvmInit={
0.1,    /* Init nvm address=0, label=Gain(GainValue) */
{5,-2,0},    /* Init nvm address=1, label=Limits(A, B, Spare) */
0,    /* Init nvm address=2, label=FreeToUse */
1234567,    /* Init nvm address=3, label=Count(CountValue) */
0,    /* Init nvm address=4, label=Blank() */
4000000000,    /* Init nvm address=5, label=Big(BigValue) */
-100000,    /* Init nvm address=6, label=Offset(OffsetValue) */
1.2345678,    /* Init nvm address=7, label=Ratio(RatioValue) */
{7,-1}    /* Init nvm address=8, label=Order(Lo, Hi) */
};

/**
  * @}
  */

#endif

/** End of Mast non volatile memory initialization definition ---------------------- */

/** Product : Empty-------------------------- */

#ifdef NVM_MAPPING_Empty

/** @defgroup N2k_Database_NVM_Empty_Private_Constants N2k Database NVM Empty Private Constants
  * @{
  */

/** Ram copy of the Non Volatile Memory structure */

nvm_t nvm;

/** Non Volatile Memory Structure initialization constants stored in FLASH */

const nvm_t nvmInit={
0,    /* Init nvm address=0, label=FreeToUse */
};

/**
  * @}
  */

#endif

/** End of Empty non volatile memory initialization definition ---------------------- */

#endif /* KLVNVMINIT_H */

/**
  * @}
  */

/**
  * @}
  */

