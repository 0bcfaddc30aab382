// Fast-packet transmit queue: one thread per instance writes queued messages as
// bursts of frames, at most one message every 5.12 ms.
#include <time.h>

#include <cstring>

#include "libn2kstack/klvN2kStack.h"

namespace {

void* fpTxWorker(void* arg)
{
    auto* s = static_cast<nmea2KStack*>(arg);
    const struct timespec pause = {0, 5120000};
    for (;;) {
        // sem_wait also returns when a signal interrupts it, so it is retried until a post is
        // really taken.
        while (sem_wait(&s->fpTxQueueSem) != 0) {
        }
        // Tested after each wake-up, because n2k_fpTxQueueStop posts the semaphore just to get the
        // worker here.
        if (s->fpTxStop)
            break;
        n2k_popMsgFromFpTxQueue(s);
        nanosleep(&pause, nullptr);
    }
    return nullptr;
}

} // namespace

int n2k_fpTxQueueInit(nmea2KStack* s)
{
    if (sem_init(&s->fpTxQueueSem, 0, 0) != 0)
        return -1;
    s->fpTxStop = false;
    // Joinable, so that n2kResetStack can wait for it; the program never
    // stops it and it ends with the process.
    if (pthread_create(&s->fpTxQueueThread, nullptr, fpTxWorker, s) != 0) {
        // Undone here because fpTxRunning is still false, so n2k_fpTxQueueStop would return
        // without destroying it.
        sem_destroy(&s->fpTxQueueSem);
        return -1;
    }
    s->fpTxRunning = true;
    pthread_setname_np(s->fpTxQueueThread, "n2kFpTx");
    return 0;
}

// Order matters: set the flag, wake the worker, join it, and only then destroy the semaphore it
// waits on. Does nothing when no worker runs.
void n2k_fpTxQueueStop(nmea2KStack* s)
{
    if (!s->fpTxRunning)
        return;
    s->fpTxStop = true;
    sem_post(&s->fpTxQueueSem);
    pthread_join(s->fpTxQueueThread, nullptr);
    s->fpTxRunning = false;
    sem_destroy(&s->fpTxQueueSem);
    // Messages still queued are dropped with the instance.
    s->startFPTxQueue = s->endFPTxQueue = nullptr;
}

void n2k_pushMsgOnFpTxQueue(nmea2KStack* s, internalMsgType* message)
{
    pthread_mutex_lock(&s->fpTxQueueMutex);
    message->next = nullptr;
    if (s->endFPTxQueue)
        s->endFPTxQueue->next = message;
    else
        s->startFPTxQueue = message;
    s->endFPTxQueue = message;
    pthread_mutex_unlock(&s->fpTxQueueMutex);
    // One post per message, made after the message is linked, so the woken worker finds it in the
    // list.
    sem_post(&s->fpTxQueueSem);
}

void n2k_popMsgFromFpTxQueue(nmea2KStack* s)
{
    pthread_mutex_lock(&s->fpTxQueueMutex);
    internalMsgType* head = s->startFPTxQueue;
    if (head) {
        // Sent with the queue mutex held, so a push waits until the whole burst is written. The
        // send status is dropped and the buffer freed either way.
        PackageFPSend(s, reinterpret_cast<nmea2KFPMsgInt*>(head));
        s->startFPTxQueue = head->next;
        if (!s->startFPTxQueue)
            s->endFPTxQueue = nullptr;
        head->next = nullptr;
        n2kFreeBuffer(s, head);
    }
    pthread_mutex_unlock(&s->fpTxQueueMutex);
}

klvNmeaStatus PackageFPSend(nmea2KStack* s, nmea2KFPMsgInt* message)
{
    if (n2kCannotSend(s))
        return N2K_OK; // dropped: a new claim started meanwhile
    const klvNmea2KMsg& m = message->base.msg;
    const int length = m.lengthUsed > N2K_FP_MAX_BYTES ? N2K_FP_MAX_BYTES : m.lengthUsed;
    klvRawCanMsg frame;
    memset(&frame, 0, sizeof(frame));
    frame.msgID = n2kFrameId(m.msgId.pgn, m.priority, s->sa);
    frame.dlc = 8;
    klvNmeaStatus rc = N2K_OK;
    // The sequence sits in the top three bits and the frame number in the low five: sequence 2
    // gives 0x40, 0x41, 0x42.
    uint8_t counter = static_cast<uint8_t>((message->sequence & 7) << 5);
    memset(frame.data, 0xFF, 8);
    frame.data[0] = counter;
    frame.data[1] = static_cast<uint8_t>(length);
    int offset = 0;
    // The first frame carries 6 data bytes and later ones 7, so 20 bytes take 3 frames; unused
    // bytes stay 0xFF.
    for (int i = 2; i < 8 && offset < length; ++i)
        frame.data[i] = m.data[offset++];
    // A failed write does not end the burst; the remaining frames are still tried and the error is
    // returned at the end.
    if (n2kWriteFrame(s, &frame) != N2K_OK)
        rc = N2K_ERR_CAN_WRITE;
    while (offset < length) {
        memset(frame.data, 0xFF, 8);
        frame.data[0] = ++counter;
        for (int i = 1; i < 8 && offset < length; ++i)
            frame.data[i] = m.data[offset++];
        if (n2kWriteFrame(s, &frame) != N2K_OK)
            rc = N2K_ERR_CAN_WRITE;
    }
    return rc;
}
