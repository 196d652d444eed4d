// The operating-system calls of copybench, one small layer per system.
//
// Everything the benchmark needs from its host goes through these few
// procedures; platform_linux.cpp provides them for Linux and
// platform_windows.cpp for Windows.
#pragma once

#include <cstdint>

// Writes count bytes to standard output, as they are, continuing a short or
// interrupted write where it stopped; returns count.  When standard output
// refuses them, writes one line naming the error to standard error and ends
// the process with exit code 1.
uint32_t PlatformWrite(const char* bytes, uint32_t count);

// Writes count bytes to standard error, as they are; what it refuses is
// lost, with nothing left to report it to.
void PlatformWriteError(const char* bytes, uint32_t count);

// Sleeps for the given number of milliseconds.
void PlatformSleep(uint32_t milliseconds);

// Raises the process's scheduling priority as far as the system allows, and
// puts back the priority the process started with.
void PlatformRaisePriority();
void PlatformNormalPriority();

// Keyboard: OpenKeyboard discards pending input and prepares unechoed,
// one-key reads; AwaitKey returns once a key (or, for input that is not a
// keyboard, a byte, its end or an error) is there; ReadKey takes that one
// key; CloseKeyboard puts the input back as OpenKeyboard found it.
void PlatformOpenKeyboard();
void PlatformAwaitKey();
void PlatformReadKey();
void PlatformCloseKeyboard();

// Appends the NUL-terminated text to the NUL-terminated text at to.
void PlatformAppendText(char* to, const char* text);

// Ends the process with the given exit code.
[[noreturn]] void PlatformExit(int code);
