/* Internal records of the stack: instances, buffer pools, queues. */
#ifndef KLVN2KSTACK_H
#define KLVN2KSTACK_H

#include <pthread.h>
#include <semaphore.h>

#include <atomic>

#include "libn2kstack/can_driver.h"
#include "libn2kstack/nmea2000.h"
#include "libn2kstack/nvm_driver.h"

#define N2K_SF_BUFFERS 32
#define N2K_FP_BUFFERS 16
#define N2K_TP_BUFFERS 4
#define N2K_FP_MAX_BYTES 223
#define N2K_TP_MAX_BYTES 500

/* curState bits */
#define N2K_STATE_OPEN 0x01
#define N2K_STATE_CLAIMING 0x10

/* PGNs of the protocol machinery */
#define PGN_ACKNOWLEDGE 59392u
#define PGN_ISO_REQUEST 59904u
#define PGN_TP_DT 60160u
#define PGN_TP_CM 60416u
#define PGN_ADDRESS_CLAIM 60928u
#define PGN_COMMANDED_ADDRESS 65240u
#define PGN_NVM_READ_REQUEST 65408u
#define PGN_NVM_WRITE_REQUEST 65409u
#define PGN_NVM_READ_REPLY 65410u
#define PGN_NVM_WRITE_REPLY 65411u
#define PGN_GROUP_FUNCTION 126208u
#define PGN_PGN_LIST 126464u
#define PGN_PRODUCT_INFO 126996u
#define PGN_CONFIG_INFO 126998u

struct rcvCallBackNode {
    PGN_RCV_FUNCPTR rcvCallBack;
    void* rcvCallBackArg;
    rcvCallBackNode* next;
};

/* Flag bits of n2kMessage::flags */
#define N2K_FLAG_READY_TO_TRANSMIT 0x01
#define N2K_FLAG_RECEIVED 0x02
#define N2K_FLAG_RECEIVED_TIMEOUT 0x04

struct n2kMessage {
    uint32_t lastRecvDateUsec;
    uint32_t lastSentDateUsec;
    std::atomic<uint8_t> flags;
    rcvCallBackNode* rcvCallBackHead;
    pthread_mutex_t rcvCallBackMutex;
};

struct internalMsgType {
    klvNmea2KMsg msg; /* first, so a klvNmea2KMsg* is the buffer itself */
    uint8_t nmeaType;
    internalMsgType* next;
};
typedef internalMsgType nmea2KMsgInt;

struct nmea2KFPMsgInt {
    internalMsgType base;
    uint8_t sequence;
    uint8_t bytesExpected;
    uint16_t timeout;
};

struct nmea2KTPMsgInt {
    internalMsgType base;
    uint16_t timeout;
    klvNmeaStatus* state;
    uint8_t tpState;
    uint8_t nextSeqId;
    uint8_t dataFrameCount;
    uint8_t maxPerCts; // receiving: most packets the sender takes per CTS (its RTS byte 4)
};

struct singleFrameMem {
    uint8_t data[N2K_SF_BUFFERS][8];
    nmea2KMsgInt msg[N2K_SF_BUFFERS];
    internalMsgType* free;
};

struct fastPacketMem {
    uint8_t data[N2K_FP_BUFFERS][N2K_FP_MAX_BYTES];
    nmea2KFPMsgInt msg[N2K_FP_BUFFERS];
    internalMsgType* free;
    uint32_t count;
};

struct transProtMem {
    uint8_t data[N2K_TP_BUFFERS][N2K_TP_MAX_BYTES];
    nmea2KTPMsgInt msg[N2K_TP_BUFFERS];
    internalMsgType* free;
};

struct nmea2KStack {
    uint8_t handle;
    std::atomic<klvNad> sa;
    can_dev_t* can_dev;
    nvm_dev_t* nvm_dev;
    n2kMessageDef* usedMessagesDef;
    std::atomic<uint8_t> curState;

    singleFrameMem sf;
    pthread_mutex_t sfMutex;
    fastPacketMem fp;
    pthread_mutex_t fpMutex;
    transProtMem tp;
    pthread_mutex_t tpMutex;

    internalMsgType* startFPTxQueue;
    internalMsgType* endFPTxQueue;
    pthread_mutex_t fpTxQueueMutex;
    pthread_t fpTxQueueThread;
    sem_t fpTxQueueSem;
    bool fpTxRunning;              /* the thread exists and is joinable */
    std::atomic<bool> fpTxStop;    /* asks the thread to end */
    uint8_t fpTimer;
    uint8_t cmplxSeq;

    internalMsgType* fpRxInProgress;
    internalMsgType* startBamTxQue;
    internalMsgType* endBamTxQue;
    internalMsgType* bamRxInProgress;
    internalMsgType* cmTxInProgress;
    internalMsgType* cmRxInProgress;
    internalMsgType* recOut;
    internalMsgType* recIn;

    pthread_mutex_t acMutex;
    uint8_t acTimer;
    uint8_t acState;
    klvNmea2KName name;
    uint32_t acSeed;
    uint8_t saStart;
    bool acWrapped; /* the address search has passed 251 and started again from 0 */

    uint16_t databaseVersion;
    uint8_t productCode;
    char modelId[32];
    char manufacturerSoftwareVersion[32];
    char manufacturerModelVersion[32];
    char manufacturerModelSerialCode[32];
    uint8_t certifLevel;
    uint16_t loadEqui;
    char installationDescription1[69];
    char installationDescription2[69];
    char manufacturerInfo[69];

    bool allNvmReadInProgress;
    uint16_t allNvmReadCurrentAddress;
    uint8_t* pNvmReadRequest;
    uint8_t* pNvmReadReply;
    uint8_t* pNvmWriteRequest;
    uint8_t* pNvmWriteReply;
    uint32_t lastNVMReadPktSentDate;

    uint8_t pgnListSeq;
    uint8_t prodInfoSeq;
    uint8_t pgnTransmitPGNSeq;
    bool timeTrigger;
    std::atomic<bool> activeAutoSend;
    std::atomic<PeriodicCallback> periodicCallback;
};

extern nmea2KStack stacks[N2K_MAX_STACKS];
extern std::atomic<bool> libInitialized;

/* Stops and frees every instance (its threads joined, its CAN and NVM devices
 * closed, the state its definition table got freed), stops the 10 ms timer and
 * forgets the chosen drivers and the open NVM file: the library is then as a
 * fresh process has it, and the next initialisation reads the environment
 * again. For test programs that run many cases in one process; the program
 * itself keeps its instances for the life of the process. No other call may
 * run meanwhile. */
void n2kResetStack();

/* ---- helpers shared by the stack's units ---- */

/* The open instance of a handle, or null. */
nmea2KStack* n2kOpenStack(klvN2KHandle handle);
/* The PGN of a message: its 17-bit id with the destination cleared for PDU1. */
uint32_t n2kMessagePgn(const klvNmea2KMsg* msg);
inline bool n2kIsPdu1(uint32_t pgn) { return ((pgn >> 8) & 0xFF) < 240; }
/* Microsecond clock of the bound clock driver. */
uint32_t n2kClockUs();
/* Writes one frame through the instance's CAN device: 0 or -15. */
klvNmeaStatus n2kWriteFrame(nmea2KStack* s, klvRawCanMsg* frame);
/* Frame id for a PGN (with destination for PDU1), a priority and a source address. */
uint32_t n2kFrameId(uint32_t pgn, uint8_t priority, klvNad sa);
/* Appends a completed message to the receive queue (poll thread only). */
void n2kQueueReceived(nmea2KStack* s, internalMsgType* m);
/* Returns a buffer of any kind to its pool. */
void n2kFreeBuffer(nmea2KStack* s, internalMsgType* m);
/* Returns a buffer to its pool; the caller holds that pool's mutex. */
void n2kReleaseLocked(nmea2KStack* s, internalMsgType* m);
/* Takes a buffer of a kind under the pool's mutex held by the caller, after the
 * same state checks as klvGetNmea2KTxMsgObject; null when refused or none free. */
internalMsgType* n2kTakeLocked(nmea2KStack* s, uint8_t kind);
/* True when the instance may not send (claim pending or no address). */
bool n2kCannotSend(const nmea2KStack* s);

/* Address claim */
void PerformAddressClaim(klvN2KHandle handle, const klvRawCanMsg* claimMsg, uint8_t cmndAddress, bool request);
int TransmitAddressClaim(klvN2KHandle handle);
bool WonAddressClaim(klvN2KHandle handle, const klvRawCanMsg* msg);
uint8_t RandomDelay(klvN2KHandle handle);
bool CommandedAddressForMe(klvN2KHandle handle, const klvNmea2KMsg* message);

/* Fast packet transmit queue */
int n2k_fpTxQueueInit(nmea2KStack* s);
/* Ends and joins the queue's thread; what is still queued is dropped. */
void n2k_fpTxQueueStop(nmea2KStack* s);
void n2k_pushMsgOnFpTxQueue(nmea2KStack* s, internalMsgType* message);
void n2k_popMsgFromFpTxQueue(nmea2KStack* s);
klvNmeaStatus PackageFPSend(nmea2KStack* s, nmea2KFPMsgInt* message);

/* Transport protocol */
void ProcessTPRtsReception(nmea2KStack* s, const klvRawCanMsg* frame);
void ProcessTPCtsReception(nmea2KStack* s, const klvRawCanMsg* frame);
void ProcessTPEomAckReception(nmea2KStack* s, const klvRawCanMsg* frame);
void ProcessTPConnAbortReception(nmea2KStack* s, const klvRawCanMsg* frame);
void ProcessTPBamReception(nmea2KStack* s, const klvRawCanMsg* frame);
void ConnectionTPDataReceived(nmea2KStack* s, const klvRawCanMsg* frame);
void BamTPDataReceived(nmea2KStack* s, const klvRawCanMsg* frame);
void TransmitNextBroadcastTP(nmea2KStack* s);
void ClearIncompleteBroadcastTP(nmea2KStack* s);
void PerformTPConnectionUpdate(nmea2KStack* s);
void ClearIncompleteTxConnectionTP(nmea2KStack* s);
void ClearIncompleteRxConnectionTP(nmea2KStack* s);
void n2kTpTimerTick(nmea2KStack* s);

/* Byte helpers of the responders */
void PushBytes(uint32_t data, uint8_t* storage, uint8_t count);
uint8_t* addPgnNumberAt(uint32_t pgn, uint8_t* position);
uint8_t PGNinApplicativeTxList(klvN2KHandle handle, uint32_t pgn);

/* Responders */
void TransmitTxList(klvN2KHandle handle, klvNad destination, uint8_t msgType);
void TransmitRxList(klvN2KHandle handle, klvNad destination, uint8_t msgType);
void TransmitProductInfo(klvN2KHandle handle, klvNad destination, uint8_t msgType);
void TransmitConfigurationInfo(klvN2KHandle handle, klvNad destination, uint8_t msgType);
void TransmitNack(klvN2KHandle handle, uint32_t pgn, klvNad destination);
void TransmitComplexNack(klvN2KHandle handle, uint32_t pgn, klvNad destination, uint8_t pgnError, uint8_t intervalErr,
                         uint8_t paramCount, const uint8_t* params);
void IsoRequestResponder(klvN2KHandle handle, klvNmea2KMsg* canMsg);
void NmeaComplexRCAResponder(klvN2KHandle handle, klvNmea2KMsg* canMsg);
bool ComplexAddressClaimRequestForMe(klvN2KHandle handle, const klvNmea2KMsg* message);
void NVMReadRequestResponder(klvN2KHandle handle);
void NVMWriteRequestResponder(klvN2KHandle handle);

#endif
