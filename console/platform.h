// The operating-system calls of copybench, one small layer per system.
//
// Everything the benchmark needs from its host goes through these few
// procedures; platform_linux.cpp provides them for Linux.  None of them
// reports an error: a refused call simply has no effect.
#pragma once

#include <cstdint>

// One write of count bytes to standard output, as they are.  Returns the
// number of bytes the system reports written (0 when the write failed).
uint32_t PlatformWrite(const char* bytes, uint32_t count);

// Sleeps for the given number of milliseconds.
void PlatformSleep(uint32_t milliseconds);

// Raises the process's scheduling priority as far as the system allows, and
// puts back the priority the process started with.
void PlatformRaisePriority();
void PlatformNormalPriority();

// Keyboard: OpenKeyboard discards pending input and prepares unechoed,
// one-key reads; KeyWaiting tests for a key without blocking; ReadKey takes
// one key; CloseKeyboard puts the input back as OpenKeyboard found it.
void PlatformOpenKeyboard();
bool PlatformKeyWaiting();
void PlatformReadKey();
void PlatformCloseKeyboard();

// Ends the process with the given exit code.
[[noreturn]] void PlatformExit(int code);
