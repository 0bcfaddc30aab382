#pragma once
// What the status LEDs and the power supervision need from the node engine
// and the recorder, which plug in here when they exist. Unset entries read as
// "no node in error", "not recording", and do nothing; `halt` defaults to
// SIGTERM to this process.

namespace BoardHooks {

struct Hooks {
    int (*nodesInError)() = nullptr;     // NodeBase::m_nbNodesOnErrorState
    bool (*isRecording)() = nullptr;     // ThreadDataLogger::m_status is recording
    void (*pushLowBatt)() = nullptr;     // ThreadDataLogger::pushLowBatt
    void (*restartRecording)() = nullptr; // ThreadDataLogger::setStatus(Start)
    void (*countLowBatt)() = nullptr;    // NodeSystem::m_lowBatt++
    void (*halt)() = nullptr;            // Application::halt
};

void set(const Hooks& hooks);

int nodesInError();
bool isRecording();
void pushLowBatt();
void restartRecording();
void countLowBatt();
void halt();

} // namespace BoardHooks
