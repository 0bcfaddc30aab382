/**
 ******************************************************************************
 * @file    klvNVMmapping.h
 * @author  corvane
 * @version 1.4
 * @date    Mon Dec 14 2026
 * @brief   This file contain the non volatile memory mapping
 ******************************************************************************
 * @note    !!!! Don't Modify, This file is auto generated using 'n2k-xml-parser' !!!!!
 *
 */

#ifndef KLVNVMMAPPING_H                      /* only include once */
#define KLVNVMMAPPING_H

#include "klvN2kProfile.h"
#include <stdint.h>

/** @addtogroup KALVO_N2k_Database
  * @{
  */

/** @defgroup N2k_Database_NVM N2k Database NVM
  * @brief NMEA2000 Database : Non Volatile Memory definition
  * @{
  */

/** @defgroup N2k_Database_NVM_Exported_Types N2k Database NVM Exported Types
  * @{
  */

/** Product Mast non volatile memory structure definition ---------------------- */

#ifdef NVM_MAPPING_Mast

#include "klvN2kPshpack1.h"
/**
  * @brief  Non Volatile Memory 32 bits structure definition : Limits
  */
typedef struct ATTRIBUTE_PACKED_ALIGNED {
      uint32_t    A:8;  /*!< A */
      int32_t    B:16;  /*!< B */
      uint32_t    Spare:8;  /*!< Spare */
} nvmLimits_t;
#include "klvN2kPoppack.h"

#include "klvN2kPshpack1.h"
/**
  * @brief  Non Volatile Memory 32 bits structure definition : Order
  */
typedef struct ATTRIBUTE_PACKED_ALIGNED {
      uint32_t    Lo:16;  /*!< Lo */
      int32_t    Hi:16;  /*!< Hi */
} nvmOrder_t;
#include "klvN2kPoppack.h"

/** Product : Mast NVM page -------------------------- */

#include "klvN2kPshpack1.h"
/**
   * @brief  Non Volatile Memory structure definition : NVM Mapping
   */
typedef struct  ATTRIBUTE_PACKED_ALIGNED {
   float  Gain;   /* Address=0 */
   nvmLimits_t  Limits;   /* Address=1 */
   uint32_t  FreeToUse2;   /* Address=2 */
   uint32_t  Count;   /* Address=3 */
   uint32_t  Blank;   /* Address=4 */
   uint32_t  Big;   /* Address=5 */
   int32_t  Offset;   /* Address=6 */
   float  Ratio;   /* Address=7 */
   nvmOrder_t  Order;   /* Address=8 */
   } nvm_t;
#include "klvN2kPoppack.h"

#endif

/** End of product Mast non volatile memory structure definition ---------------------- */

/** Product Empty non volatile memory structure definition ---------------------- */

#ifdef NVM_MAPPING_Empty

/** Product : Empty NVM page -------------------------- */

#include "klvN2kPshpack1.h"
/**
   * @brief  Non Volatile Memory structure definition : NVM Mapping
   */
typedef struct  ATTRIBUTE_PACKED_ALIGNED {
   uint32_t  FreeToUse0;   /* Address=0 */
   } nvm_t;
#include "klvN2kPoppack.h"

#endif

/** End of product Empty non volatile memory structure definition ---------------------- */

/**
  * @}
  */

/** Extern ----------------------------------------------------------------- */

/** @defgroup N2k_Database_NVM_Exported_Constants N2k Database NVM Exported Constants
  * @{
  */

extern	const nvm_t nvmInit;

/**
  * @}
  */

/** @defgroup N2k_Database_NVM_Exported_Types N2k Database NVM Exported Types
  * @{
  */

extern nvm_t nvm;

/**
  * @}
  */

#endif /* KLVNVMMAPPING_H */

/**
  * @}
  */

/**
  * @}
  */

