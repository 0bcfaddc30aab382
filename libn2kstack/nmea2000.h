/* Exported interface of libn2kstack: each opened CAN port becomes one NMEA 2000
 * node that claims an address, answers network management and carries single
 * frame, fast packet and transport protocol messages.
 *
 * Status codes are the N2K_* values below (0 done, negative otherwise). */
#ifndef NMEA2000_H
#define NMEA2000_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "libn2kstack/klvN2kCanHw.h"
#include "libn2kstack/n2kmsg.h"

#ifdef __cplusplus
extern "C" {
#endif

#define N2K_MAX_STACKS 32

typedef uint8_t klvN2KHandle;
typedef klvN2KHandle nmea2000_handle;
typedef uint8_t klvNad;
typedef int16_t klvNmeaStatus;
typedef klvNmeaStatus nmea2000_status;

/* Addresses with a meaning of their own. */
#define N2K_ADDR_MAX_CLAIMABLE 251
#define N2K_ADDR_NULL 254   /* no address: cannot claim */
#define N2K_ADDR_GLOBAL 255 /* broadcast */

/* Status codes. */
#define N2K_OK 0
#define N2K_ERR_TX (-1)
#define N2K_ERR_CAN_WRITE (-15)
#define N2K_ERR_NOT_INITIALISED (-64)
#define N2K_ERR_NO_BUFFER (-65)
#define N2K_ERR_BAD_ARG (-66)
#define N2K_ERR_NO_MEMORY (-67)
#define N2K_ERR_NOT_OPEN (-68)
#define N2K_ERR_RX_EMPTY (-70)
#define N2K_TP_IN_PROGRESS (-250)
#define N2K_TP_ABORTED (-253)
#define N2K_ERR_NO_ADDRESS (-254)
#define N2K_ERR_CLAIM_PENDING (-255)

/* Buffer kinds. */
#define N2K_MSG_SINGLE_FRAME 1
#define N2K_MSG_FAST_PACKET 2
#define N2K_MSG_TRANSPORT 3

/* Receive callback: argument, source address, PGN, payload, payload length, reception time. */
typedef void (*PGN_RCV_FUNCPTR)(void* arg, uint8_t sourceAddr, uint32_t pgn, const uint8_t* data, size_t len,
                                struct timespec rcvTime);
typedef void (*PeriodicCallback)(klvN2KHandle handle);

/* Description of the device's ISO NAME. */
typedef struct N2KProfile {
    uint32_t idNumber; /* 21 bits */
    uint16_t manCode;  /* 11 bits */
    uint8_t ecuInst;   /* 3 bits */
    uint8_t funcInst;  /* 5 bits */
    uint8_t function;
    uint8_t devClass;  /* 7 bits */
    uint8_t dcInst;    /* 4 bits */
    uint8_t indGroup;  /* 3 bits */
    bool sca;          /* self-configurable address */
    uint8_t preferredAddress;
} N2KProfile;
typedef N2KProfile nmea2000_profile;

/* The 64-bit ISO NAME, little-endian: byte 0 is the first byte on the wire. */
typedef union klvNmea2KName {
    uint8_t klvADNameChunks[8];
    uint64_t value;
} klvNmea2KName;

/* A PGN as 32 bits or as its bytes (ps is the destination of a PDU1 PGN). */
typedef union klvNmea2KId {
    uint32_t pgn;
    struct {
        uint8_t ps;
        uint8_t pf;
        uint8_t dp;
        uint8_t pad;
    } b;
} klvNmea2KId;

/* A message buffer as seen by its user. */
typedef struct klvNmea2KMsg {
    uint8_t priority;
    klvNmea2KId msgId;  /* 17-bit PGN; a received PDU1 message keeps the destination in the low byte */
    klvNad sourceAddr;  /* for a connection-mode transport buffer: the peer */
    uint16_t lengthUsed;
    uint8_t* data;
} klvNmea2KMsg;

/* ---- entry points of the main program ---- */
nmea2000_status nmea2000_init(nmea2000_handle* pHandle, const char* canPort, const nmea2000_profile* profile);
nmea2000_status nmea2000_pool(nmea2000_handle handle);
klvNad nmea2000_getSA(nmea2000_handle handle);
void nmea2000_set_usedMessagesDef(klvN2KHandle handle, n2kMessageDef* msgDefs);
bool nmea2000_set_rcvCallBack(klvN2KHandle handle, uint32_t pgn, PGN_RCV_FUNCPTR cb, void* arg);
n2kMessageDef* findMsgDef(klvN2KHandle handle, uint32_t pgn);
int16_t IndexInN2kMessages(klvN2KHandle handle, uint32_t pgn);
n2kMessageDef* n2k_get_messageDef(klvN2KHandle handle, uint8_t idx);
int TransmitPGN(klvN2KHandle handle, uint32_t thisPgn, uint8_t msgLength, uint8_t msgPriority, uint8_t destAdd,
                n2kMessageDef* msgDef);

/* ---- product and configuration information ---- */
void nmea2000_set_productCode(klvN2KHandle handle, uint8_t v);
uint8_t nmea2000_get_productCode(klvN2KHandle handle);
void nmea2000_set_databaseVersion(klvN2KHandle handle, uint16_t v);
uint16_t nmea2000_get_databaseVersion(klvN2KHandle handle);
void nmea2000_set_certifLevel(klvN2KHandle handle, uint8_t v);
uint8_t nmea2000_get_certifLevel(klvN2KHandle handle);
void nmea2000_set_loadEqui(klvN2KHandle handle, uint16_t v);
uint16_t nmea2000_get_loadEqui(klvN2KHandle handle);
void nmea2000_set_modelId(klvN2KHandle handle, const char* text);
const char* nmea2000_get_modelId(klvN2KHandle handle);
void nmea2000_set_manufacturerSoftwareVersion(klvN2KHandle handle, const char* text);
const char* nmea2000_get_manufacturerSoftwareVersion(klvN2KHandle handle);
void nmea2000_set_manufacturerModelVersion(klvN2KHandle handle, const char* text);
const char* nmea2000_get_manufacturerModelVersion(klvN2KHandle handle);
void nmea2000_set_manufacturerModelSerialCode(klvN2KHandle handle, const char* text);
const char* nmea2000_get_manufacturerModelSerialCode(klvN2KHandle handle);
void nmea2000_set_installationDescription1(klvN2KHandle handle, const char* text);
const char* nmea2000_get_installationDescription1(klvN2KHandle handle);
void nmea2000_set_installationDescription2(klvN2KHandle handle, const char* text);
const char* nmea2000_get_installationDescription2(klvN2KHandle handle);
void nmea2000_set_manufacturerInfo(klvN2KHandle handle, const char* text);
const char* nmea2000_get_manufacturerInfo(klvN2KHandle handle);

/* ---- periodic machinery ---- */
bool nmea2000_set_cycleTime(klvN2KHandle handle, uint32_t pgn, uint32_t delayMs);
bool SignalsReadyToSend(klvN2KHandle handle, uint32_t thisPgn, bool ready);
bool nmea2000_set_readyToSend(klvN2KHandle handle, uint32_t pgn);
void nmea2000_set_periodicCallback(klvN2KHandle handle, PeriodicCallback cb);
void nmea2000_set_timeTrigger(klvN2KHandle handle, bool v);
bool nmea2000_get_timeTrigger(klvN2KHandle handle);
bool isReceivedSignalsValid(klvN2KHandle handle, uint32_t pgn);
bool isReceivedMessageInTimeOut(klvN2KHandle handle, uint32_t pgn);
n2kMessageDef* ReceivePGN(klvN2KHandle handle, klvNmea2KMsg* canMsg, uint32_t pgn);
void TransmitReceiveTimeoutPeriodicN2K(klvN2KHandle handle);

/* ---- fast-packet sequence counters ---- */
uint8_t* nmea2000_get_pgnListSeq(klvN2KHandle handle);
uint8_t* nmea2000_get_prodInfoSeq(klvN2KHandle handle);
uint8_t* nmea2000_get_pgnTransmitPGNSeq(klvN2KHandle handle);
uint8_t* klvComplexReqAckCmdSequence(klvN2KHandle handle);

/* ---- NVM accessors ---- */
struct nvm_dev;
struct nvm_dev* nmea2000_get_nvm_dev(klvN2KHandle handle);
uint8_t* nmea2000_get_pNvmReadRequest(klvN2KHandle handle);
uint8_t* nmea2000_get_pNvmReadReply(klvN2KHandle handle);
uint8_t* nmea2000_get_pNvmWriteRequest(klvN2KHandle handle);
uint8_t* nmea2000_get_pNvmWriteReply(klvN2KHandle handle);
bool nmea2000_get_allNvmReadInProgress(klvN2KHandle handle);
void nmea2000_set_allNvmReadInProgress(klvN2KHandle handle, bool v);
uint16_t nmea2000_get_allNvmReadCurrentAddress(klvN2KHandle handle);
void nmea2000_set_allNvmReadCurrentAddress(klvN2KHandle handle, uint16_t v);
uint32_t nmea2000_get_lastNVMReadPktSentDate(klvN2KHandle handle);
void nmea2000_set_lastNVMReadPktSentDate(klvN2KHandle handle, uint32_t v);

/* ---- lower layers (buffers, frames, library) ---- */
nmea2000_status klvInitN2k(const nmea2000_profile* profile, const char* canPort, nmea2000_handle* pHandle);
klvNmeaStatus klvInitNmea2K(void);
klvNmeaStatus klvOpenNmea2K(const char* canPort, klvNad startAddress, klvNmea2KName* name, klvN2KHandle* pHandle);
nmea2000_status klvPoolN2k(klvN2KHandle handle);
klvNad klvGetNad(klvN2KHandle handle);
klvNad klvCurrentNmea2KNad(klvN2KHandle handle);
klvNmeaStatus klvGetNmea2KTxMsgObject(klvN2KHandle handle, uint8_t msgSize, klvNmea2KMsg** msg);
klvNmeaStatus klvFreeNmea2KRxMsgObject(klvN2KHandle handle, klvNmea2KMsg** msg);
uint8_t klvMessageType(klvNmea2KMsg* msg);
klvNmeaStatus klvGetNextNmea2KMessage(klvN2KHandle handle, klvNmea2KMsg** msg);
klvNmeaStatus klvSendNmea2KSingleFrame(klvN2KHandle handle, klvNmea2KMsg** msg);
klvNmeaStatus klvSendNmea2KFastPacket(klvN2KHandle handle, klvNmea2KMsg** msg, uint8_t* sequence);
klvNmeaStatus klvSendNmea2KTransport(klvN2KHandle handle, klvNmea2KMsg** msg, klvNad destination,
                                     klvNmeaStatus* msgState);
void klvProcessNmea2KMessages(klvN2KHandle handle);
void klvUpdateNmea2KTimers(void);
void klvChangeUniqueInstance(klvN2KHandle handle, uint8_t NewEcuInstance);

/* ---- debug print ---- */
void __n2kdebug(const char* format, ...) __attribute__((format(printf, 1, 2)));
void bytes2hex(char* buff, const uint8_t* data, size_t size);
void bytes2ascii(char* buff, const uint8_t* data, size_t size);

#ifdef __cplusplus
}
#endif

#endif
