#pragma once
// The pool thread of a handle node: loops nmea2000_pool (each call waits up
// to 10 ms for a frame, reads at most one and dispatches at most one complete
// message) until the application ends or the thread is stopped. A result
// other than "done" or "nothing received" means the stack no longer reads the
// bus: the thread ends and its node goes to ERROR with that result.

#include "nodes/Companion.h"
#include "utils/system/Thread.h"

#include "libn2kstack/nmea2000.h"

#include <string>

class ThreadN2kHandle : public Companion, public Thread
{
public:
    ThreadN2kHandle(const std::string& name, ThreadedNode* owner, nmea2000_handle handle);

protected:
    void exec() override;

private:
    nmea2000_handle m_handle;
};
