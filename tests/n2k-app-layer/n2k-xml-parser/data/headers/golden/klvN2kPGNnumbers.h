/**
 ******************************************************************************
 * @file    klvN2kPGNnumbers.h
 * @author  corvane
 * @version 1.4
 * @date    Mon Dec 14 2026
 * @brief   This file contain the NMEA2000 PGN definition
 ******************************************************************************
 * @note    !!!! Don't Modify, This file is auto generated using 'n2k-xml-parser' !!!!
 *
 */

#ifndef KLVN2KPGNNUMBERS_H
#define KLVN2KPGNNUMBERS_H

#include "klvN2kProfile.h"
#include <stdint.h>

/** @addtogroup KALVOS_N2k_Database
  * @{
  */

/** @defgroup N2k_Database_General N2k Database General
  * @brief NMEA2000 Database : General definition
  * @{
  */

/** @defgroup N2k_Database_General_Exported_Constants N2k_Database General Exported Constants
  * @{
  */

/** Define Constants ------------------------------------------------------------------------- */

#define NMEA_2000_VERSION 		1210    				/*!< NMEA2000 version 1.210 */
#define TX_ON_DEMAND				0						/*!< Use in message structure */
#define RX_ONLY_PGN				65535					/*!< Use in message structure */

/**
  * @}
  */

/**
  * @}
  */

/** @defgroup N2k_Database_Messages N2k Database Messages
  * @brief NMEA2000 Database : Messages definition
  * @{
  */

/** @defgroup N2k_Database_Messages_Exported_Types N2k Database Messages Exported Types
  * @{
  */

/** Define Messages Structures ----------------------------------------------------------------- */

/**
  * @brief  Messages constants definition structure in flash
  */

#ifdef STM32F405xx
    typedef struct n2kMessageDef		n2kMessageDef_t;

    struct n2kMessageDef {
        uint32_t		pgn;		/*!< pgn number */
        uint8_t			priority;	/*!< Transmit priority */
        uint8_t			msgLenght;	/*!< Message length in bytes */
        uint16_t		cycleTime;	/*!< Transmit cycleTime in ms : 0 = TX_ON_DEMAND, 65535 = RX_ONLY_PGN */
        void 			*pSignals;	/*!< Pointer on signals structure */
    };
#endif

/**
  * @brief  Messages variables definition structure in RAM
  */

typedef struct n2kMessage		n2kMessage_t;

struct n2kMessage {
uint16_t		TimeCount : 14;			/*!< cycleTime counter in ms : Transmit period XOR Receive Time-out */
uint16_t		ReadyToTransmit : 1;	/*!< must be set by the application for an automatic periodic transmission */
uint16_t		Received : 1;			/*!< set on a PGN reception, must be watched and eventually reset by the application */
};

/**
  * @}
  */

/**
  * @}
  */

/** @defgroup N2k_Database_Enum N2k Database Enum
  * @brief NMEA2000 Database : Enum definition
  * @{
  */

/** Enum --------------------------------------------------------------------------- */

typedef enum {
     CONTROL_ACK=0,
     CONTROL_NAK=1,
     CONTROL_ACCESS_DENIED=2,
     CONTROL_ADDRESS_BUSY=3,
     CONTROL_MAX_DONT_USE=255 // Don't use, force the enum size to avoid a compilation error
} Control_e;

typedef enum {
     DEVICEFUNCTION_DIAGNOSTIC=130,
     DEVICEFUNCTION_BUS_TRAFFIC_LOGGER=140,
     DEVICEFUNCTION_BEYOND=300,
     DEVICEFUNCTION_MAX_DONT_USE=255 // Don't use, force the enum size to avoid a compilation error
} DeviceFunction_e;

typedef enum {
     DEVICE_CLASS_RESERVED_FOR_2000_USE=0,
     DEVICE_CLASS_SYSTEM_TOOLS=10,
     DEVICE_CLASS_INTER_INTRANETWORK_DEVICE=25,
     DEVICE_CLASS_MAX_DONT_USE=127 // Don't use, force the enum size to avoid a compilation error
} Device_Class_e;

typedef enum {
     ARBITRARY_ADDRESS_CAPABLE_NO=0,
     ARBITRARY_ADDRESS_CAPABLE_YES=1
} Arbitrary_Address_Capable_e;

typedef enum {
     REFERENCE_TRUE_NORTH=0,
     REFERENCE_MAGNETIC_NORTH=1,
     REFERENCE_APPARENT=2,
     REFERENCE_TRUE_BOAT=3,
     REFERENCE_TRUE_WATER=4,
     REFERENCE_MAX_DONT_USE=7 // Don't use, force the enum size to avoid a compilation error
} Reference_e;

typedef enum {
     SWITCH_OFF=0,
     SWITCH_ON=1,
     SWITCH_ERROR=2,
     SWITCH_UNAVAILABLE=3
} Switch_e;

/**
  * @}
  */

/** @defgroup N2k_Database_Signals N2k Database Signals
  * @brief NMEA2000 Database : Signals definition
  * @{
  */

/** @defgroup N2k_Database_Signals_Private_TypesDefinitions N2k Database Signals Private TypesDefinitions
  * @{
  */

/** Define Signals Structures ----------------------------------------------------------------- */

//--------------------------ISO_Acknowledgment--------------------------

#ifdef USE_PGN_ISO_Acknowledgment
    #define PGN_ISO_Acknowledgment	59392

    #include "klvN2kPshpack1.h"
    typedef struct  ATTRIBUTE_PACKED_ALIGNED {
        Control_e Control:8;
        uint32_t Group_Function:8;
        uint32_t Reserved:24;
        uint32_t PGN:24;
    } ISO_Acknowledgment_t;
    #include "klvN2kPoppack.h"

    #include "klvN2kPshpack1.h"
    typedef uint8_t ISO_Acknowledgment_b[8];    /*!< Data into bytes */

    typedef union  ATTRIBUTE_PACKED_ALIGNED {
        ISO_Acknowledgment_t s;     /*!< Data into bitfields structures */
        ISO_Acknowledgment_b b;     /*!< Or data into bytes */
        } ISO_Acknowledgment_u;
    #include "klvN2kPoppack.h"

    #define ISO_Acknowledgment_Priority 6
    extern	ISO_Acknowledgment_u ISO_Acknowledgment;
#endif

//--------------------------ISO_Address_Claim--------------------------

#ifdef USE_PGN_ISO_Address_Claim
    #define PGN_ISO_Address_Claim	60928

    #include "klvN2kPshpack1.h"
    typedef struct  ATTRIBUTE_PACKED_ALIGNED {
        uint32_t Unique_Number:21;
        ManufacturerCode_e _ManufacturerCode:11;
        uint32_t Device_Instance_Lower:3;
        uint32_t Device_Instance_Upper:5;
        uint32_t DeviceFunction:8;
        uint32_t Reserved:1;
        Device_Class_e Device_Class:7;
        uint32_t System_Instance:4;
        IndustryGroup_e _IndustryGroup:3;
        Arbitrary_Address_Capable_e Arbitrary_Address_Capable:1;
    } ISO_Address_Claim_t;
    #include "klvN2kPoppack.h"

    #include "klvN2kPshpack1.h"
    typedef uint8_t ISO_Address_Claim_b[8];    /*!< Data into bytes */

    typedef union  ATTRIBUTE_PACKED_ALIGNED {
        ISO_Address_Claim_t s;     /*!< Data into bitfields structures */
        ISO_Address_Claim_b b;     /*!< Or data into bytes */
        } ISO_Address_Claim_u;
    #include "klvN2kPoppack.h"

    #define ISO_Address_Claim_Priority 6
    extern	ISO_Address_Claim_u ISO_Address_Claim;
#endif

//--------------------------Empty_Request--------------------------

#ifdef USE_PGN_Empty_Request
    #define PGN_Empty_Request	65280

#endif

//--------------------------NVM_Word--------------------------

#ifdef USE_PGN_NVM_Word
    #define PGN_NVM_Word	65410

    //---- NVM_Word Mux Level 3 ----

    #include "klvN2kPshpack1.h"
    typedef struct  ATTRIBUTE_PACKED_ALIGNED {
        float GainValue;
    } NVM_Word_Talune_Mast_Gain_t;
    #include "klvN2kPoppack.h"

    #include "klvN2kPshpack1.h"
    typedef struct  ATTRIBUTE_PACKED_ALIGNED {
        uint32_t A:8;
        int32_t B:16;
        uint32_t Spare:8;
    } NVM_Word_Talune_Mast_Limits_t;
    #include "klvN2kPoppack.h"

    #include "klvN2kPshpack1.h"
    typedef struct  ATTRIBUTE_PACKED_ALIGNED {
        uint32_t CountValue:32;
    } NVM_Word_Talune_Mast_Count_t;
    #include "klvN2kPoppack.h"

    #include "klvN2kPshpack1.h"
    typedef struct  ATTRIBUTE_PACKED_ALIGNED {
        uint32_t CopyValue:32;
    } NVM_Word_Talune_Mast_CountCopy_t;
    #include "klvN2kPoppack.h"

    #include "klvN2kPshpack1.h"
    typedef struct  ATTRIBUTE_PACKED_ALIGNED {
    } NVM_Word_Talune_Mast_Blank_t;
    #include "klvN2kPoppack.h"

    #include "klvN2kPshpack1.h"
    typedef struct  ATTRIBUTE_PACKED_ALIGNED {
        uint32_t BigValue:32;
    } NVM_Word_Talune_Mast_Big_t;
    #include "klvN2kPoppack.h"

    #include "klvN2kPshpack1.h"
    typedef struct  ATTRIBUTE_PACKED_ALIGNED {
        int32_t OffsetValue:32;
    } NVM_Word_Talune_Mast_Offset_t;
    #include "klvN2kPoppack.h"

    #include "klvN2kPshpack1.h"
    typedef struct  ATTRIBUTE_PACKED_ALIGNED {
        float RatioValue;
    } NVM_Word_Talune_Mast_Ratio_t;
    #include "klvN2kPoppack.h"

    #include "klvN2kPshpack1.h"
    typedef struct  ATTRIBUTE_PACKED_ALIGNED {
        int32_t Hi:16;
        uint32_t Lo:16;
    } NVM_Word_Talune_Mast_Order_t;
    #include "klvN2kPoppack.h"

    //---- NVM_Word Mux Level 2 ----

    typedef enum {
        NVM_Word_Talune_Mast_Gain=0,
        NVM_Word_Talune_Mast_Limits=1,
        NVM_Word_Talune_Mast_Count=3,
        NVM_Word_Talune_Mast_CountCopy=3,
        NVM_Word_Talune_Mast_Blank=4,
        NVM_Word_Talune_Mast_Big=5,
        NVM_Word_Talune_Mast_Offset=6,
        NVM_Word_Talune_Mast_Ratio=7,
        NVM_Word_Talune_Mast_Order=8,
        NVM_Word_Talune_Mast_MAX_DONT_USE=255
    } NVM_Word_Talune_Mast_Address_e;

    typedef union  ATTRIBUTE_PACKED_ALIGNED {
        NVM_Word_Talune_Mast_Gain_t Gain;
        NVM_Word_Talune_Mast_Limits_t Limits;
        NVM_Word_Talune_Mast_Count_t Count;
        NVM_Word_Talune_Mast_CountCopy_t CountCopy;
        NVM_Word_Talune_Mast_Blank_t Blank;
        NVM_Word_Talune_Mast_Big_t Big;
        NVM_Word_Talune_Mast_Offset_t Offset;
        NVM_Word_Talune_Mast_Ratio_t Ratio;
        NVM_Word_Talune_Mast_Order_t Order;
    } NVM_Word_Talune_Mast_Address_u;

    #include "klvN2kPshpack1.h"
    typedef struct  ATTRIBUTE_PACKED_ALIGNED {
        NVM_Word_Talune_Mast_Address_e Address:8;
        NVM_Word_Talune_Mast_Address_u m;
    } NVM_Word_Talune_Mast_t;
    #include "klvN2kPoppack.h"

    #include "klvN2kPshpack1.h"
    typedef struct  ATTRIBUTE_PACKED_ALIGNED {
    } NVM_Word_Talune_Empty_t;
    #include "klvN2kPoppack.h"

    //---- NVM_Word Mux Level 1 ----

    #include "klvN2kPshpack1.h"
    typedef struct  ATTRIBUTE_PACKED_ALIGNED {
        uint64_t Data:48;
    } NVM_Word_Other_t;
    #include "klvN2kPoppack.h"

    typedef enum {
        NVM_Word_Talune_Mast=1,
        NVM_Word_Talune_Empty=2,
        NVM_Word_Talune_MAX_DONT_USE=255
    } NVM_Word_Talune_Product_e;

    typedef union  ATTRIBUTE_PACKED_ALIGNED {
        NVM_Word_Talune_Mast_t Mast;
        NVM_Word_Talune_Empty_t Empty;
    } NVM_Word_Talune_Product_u;

    #include "klvN2kPshpack1.h"
    typedef struct  ATTRIBUTE_PACKED_ALIGNED {
        NVM_Word_Talune_Product_e Product:8;
        NVM_Word_Talune_Product_u m;
    } NVM_Word_Talune_t;
    #include "klvN2kPoppack.h"

    //---- NVM_Word Mux Level 0 ----

    typedef union  ATTRIBUTE_PACKED_ALIGNED {
        NVM_Word_Other_t Other;
        NVM_Word_Talune_t Talune;
    } NVM_Word_ManufacturerCode_u;

    #include "klvN2kPshpack1.h"
    typedef struct  ATTRIBUTE_PACKED_ALIGNED {
        ManufacturerCode_e ManufacturerCode:11;
        uint32_t _ReservedMC:2;
        IndustryGroup_e _IndustryGroup:3;
        NVM_Word_ManufacturerCode_u m;
    } NVM_Word_t;
    #include "klvN2kPoppack.h"

    #include "klvN2kPshpack1.h"
    typedef uint8_t NVM_Word_b[8];    /*!< Data into bytes */

    typedef union  ATTRIBUTE_PACKED_ALIGNED {
        NVM_Word_t s;     /*!< Data into bitfields structures */
        NVM_Word_b b;     /*!< Or data into bytes */
        } NVM_Word_u;
    #include "klvN2kPoppack.h"

    #define NVM_Word_Priority 7
    extern	NVM_Word_u NVM_Word;
#endif

//--------------------------Product_Information--------------------------

#ifdef USE_PGN_Product_Information
    #define PGN_Product_Information	126996

    #include "klvN2kPshpack1.h"
    typedef struct  ATTRIBUTE_PACKED_ALIGNED {
        uint32_t NMEA_2000_Version:16; /*!< Scale=0.001 */
        uint32_t Product_Code:16;
        char Model_ID[32];
        char Software_Version_Code[32];
        char Model_Version[32];
        char Model_Serial_Code[32];
        uint32_t Certification_Level:8;
        uint32_t Load_Equivalency:8;
    } Product_Information_t;
    #include "klvN2kPoppack.h"

    #include "klvN2kPshpack1.h"
    typedef uint8_t Product_Information_b[134];    /*!< Data into bytes */

    typedef union  ATTRIBUTE_PACKED_ALIGNED {
        Product_Information_t s;     /*!< Data into bitfields structures */
        Product_Information_b b;     /*!< Or data into bytes */
        } Product_Information_u;
    #include "klvN2kPoppack.h"

    #define Product_Information_Priority 6
    extern	Product_Information_u Product_Information;
#endif

//--------------------------Wind_Data--------------------------

#ifdef USE_PGN_Wind_Data
    #define PGN_Wind_Data	130306

    #include "klvN2kPshpack1.h"
    typedef struct  ATTRIBUTE_PACKED_ALIGNED {
        uint32_t SID:8;
        uint32_t Wind_Speed:16; /*!< Scale=0.01 Unit=m/s */
        uint32_t Wind_Angle:16; /*!< Scale=0.0001 Unit=rad */
        Reference_e Reference:3;
        uint32_t Reserved:21;
    } Wind_Data_t;
    #include "klvN2kPoppack.h"

    #include "klvN2kPshpack1.h"
    typedef uint8_t Wind_Data_b[8];    /*!< Data into bytes */

    typedef union  ATTRIBUTE_PACKED_ALIGNED {
        Wind_Data_t s;     /*!< Data into bitfields structures */
        Wind_Data_b b;     /*!< Or data into bytes */
        } Wind_Data_u;
    #include "klvN2kPoppack.h"

    #define Wind_Data_Priority 2
    extern	Wind_Data_u Wind_Data;
#endif

//--------------------------Mode_Test--------------------------

#ifdef USE_PGN_Mode_Test
    #define PGN_Mode_Test	130816

    //---- Mode_Test Mux Level 2 ----

    #include "klvN2kPshpack1.h"
    typedef struct  ATTRIBUTE_PACKED_ALIGNED {
        uint32_t Xval:16;
    } Mode_Test_A_X_t;
    #include "klvN2kPoppack.h"

    #include "klvN2kPshpack1.h"
    typedef struct  ATTRIBUTE_PACKED_ALIGNED {
        int32_t Yval:8;
    } Mode_Test_A_Y_t;
    #include "klvN2kPoppack.h"

    #include "klvN2kPshpack1.h"
    typedef struct  ATTRIBUTE_PACKED_ALIGNED {
        int32_t Zval:16;
    } Mode_Test_A_Z_t;
    #include "klvN2kPoppack.h"

    #include "klvN2kPshpack1.h"
    typedef struct  ATTRIBUTE_PACKED_ALIGNED {
        uint32_t Wval:16;
    } Mode_Test_A_W_t;
    #include "klvN2kPoppack.h"

    //---- Mode_Test Mux Level 1 ----

    typedef enum {
        Mode_Test_A_X=0,
        Mode_Test_A_Y=1,
        Mode_Test_A_Z=2,
        Mode_Test_A_W=3
    } Mode_Test_A_Sub_e;

    typedef union  ATTRIBUTE_PACKED_ALIGNED {
        Mode_Test_A_X_t X;
        Mode_Test_A_Y_t Y;
        Mode_Test_A_Z_t Z;
        Mode_Test_A_W_t W;
    } Mode_Test_A_Sub_u;

    #include "klvN2kPshpack1.h"
    typedef struct  ATTRIBUTE_PACKED_ALIGNED {
        uint32_t Level:6;
        Mode_Test_A_Sub_e Sub:2;
        Mode_Test_A_Sub_u m;
    } Mode_Test_A_t;
    #include "klvN2kPoppack.h"

    #include "klvN2kPshpack1.h"
    typedef struct  ATTRIBUTE_PACKED_ALIGNED {
        uint32_t Bval:22;
        Switch_e Switch:2;
    } Mode_Test_B_t;
    #include "klvN2kPoppack.h"

    //---- Mode_Test Mux Level 0 ----

    typedef enum {
        Mode_Test_A=0,
        Mode_Test_B=1,
        Mode_Test_MAX_DONT_USE=15
    } Mode_Test_Mode_e;

    typedef union  ATTRIBUTE_PACKED_ALIGNED {
        Mode_Test_A_t A;
        Mode_Test_B_t B;
    } Mode_Test_Mode_u;

    #include "klvN2kPshpack1.h"
    typedef struct  ATTRIBUTE_PACKED_ALIGNED {
        uint32_t Header:4;
        Mode_Test_Mode_e Mode:4;
        Mode_Test_Mode_u m;
    } Mode_Test_t;
    #include "klvN2kPoppack.h"

    #include "klvN2kPshpack1.h"
    typedef uint8_t Mode_Test_b[4];    /*!< Data into bytes */

    typedef union  ATTRIBUTE_PACKED_ALIGNED {
        Mode_Test_t s;     /*!< Data into bitfields structures */
        Mode_Test_b b;     /*!< Or data into bytes */
        } Mode_Test_u;
    #include "klvN2kPoppack.h"

    #define Mode_Test_Priority 3
    extern	Mode_Test_u Mode_Test;
#endif

//--------------------------All_Kinds--------------------------

#ifdef USE_PGN_All_Kinds
    #define PGN_All_Kinds	130817

    #include "klvN2kPshpack1.h"
    typedef struct  ATTRIBUTE_PACKED_ALIGNED {
        int32_t Signed16:16;
        uint64_t Unsigned40:40;
        int64_t Signed48:48;
        int32_t Twos8:8; /*!< Offset=-40 Scale=0.5 */
        ;
        uint32_t SizeAscii_Text:8; /*!< Size of text+2 */
        uint32_t TypeAscii_Text:8; /*!< 0=Unicode, 1=ASCII */
        char Ascii_Text[8];
        uint32_t SizeBinary_Data:8; /*!< Size of text */
        char Binary_Data[9];
        float Float32;
        double Double64;
        char Text[10];
        uint32_t Flag7:7;
        uint32_t Nothing:1;
        uint32_t Pad:1;
        ;
        ;
    } All_Kinds_t;
    #include "klvN2kPoppack.h"

    #include "klvN2kPshpack1.h"
    typedef uint8_t All_Kinds_b[73];    /*!< Data into bytes */

    typedef union  ATTRIBUTE_PACKED_ALIGNED {
        All_Kinds_t s;     /*!< Data into bitfields structures */
        All_Kinds_b b;     /*!< Or data into bytes */
        } All_Kinds_u;
    #include "klvN2kPoppack.h"

    #define All_Kinds_Priority 7
    extern	All_Kinds_u All_Kinds;
#endif

/**
  * @}
  */

/**
  * @}
  */

/** @defgroup N2k_Database_Messages N2k Database Messages
  * @brief NMEA2000 Database : Messages definition
  * @{
  */

/** @defgroup N2k_Database_Messages_Exported_Types N2k Database Messages Exported Types
  * @{
  */

/** Public Declaration --------------------------------------------------------------------------- */

#ifdef STM32F405xx
    extern const n2kMessageDef_t	usedMessagesDef[];
#endif
extern n2kMessage_t 			usedMessages[];

/**
  * @}
  */

/**
  * @}
  */

#endif

/**
  * @}
  */

