#pragma once
// Crash report for fatal signals (SIGABRT, SIGBUS, SIGSEGV, SIGFPE): the
// failing thread's name, a backtrace, then exit with 128 + the signal number
// so that the supervising parent can tell what happened.
//
// Everything run from the handler is async-signal-safe (write(2) on standard
// error, backtrace_symbols_fd, _exit): a crash inside malloc or while the
// logger holds a lock must still end the process instead of hanging it.
// Symbol lines are therefore written raw (mangled); `demangle` serves readers
// of such lines outside the handler.

#include <csignal>

// "SIGHUP", "SIGINT", ... for 1..31, "None" for 0, "UNKNOWN" otherwise.
const char* signalName(int sig);

// Installs sigXXX_handler for SIGABRT, SIGBUS, SIGSEGV and SIGFPE (inherited
// by a forked child). Also loads what backtrace() needs, so that its first
// use is not inside the handler.
void installCrashHandler();

// The handler: "SIGNAL <name>(<n>), current thread is <thread> (<tid>)", the
// backtrace, and _exit(128 + sig) for the four fatal signals; it returns for
// any other signal.
void sigXXX_handler(int sig);

// Up to 256 frames: "backtrace size is N", one "#i: <address>, <symbol line>"
// per frame, "no more symbols", then 1 s for a collector to take the lines.
void dump_backtrace();

// The readable name of one backtrace symbol line
// ("file(_ZN3Foo3barEv+0x1c) [0x...]" -> "Foo::bar()"), or a copy of the
// line's first word when it holds no mangled name; null when neither exists.
// The caller frees the result with free().
char* demangle(const char* symbol);
