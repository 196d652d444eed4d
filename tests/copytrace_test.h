// The calls copytrace_program makes in one round, for it and for the test
// that checks what libcopytrace.so recorded of them.  Each intercepted
// function copies its own sizes (function k: k, 16 + k, 200 + k, 4096 - k,
// 4097 + k, 65536 + k), so that a function that is not intercepted, or
// counted twice, shows at sizes of its own.  The first class is repeated,
// so that threads increment the same counters at once.
#pragma once

#include <stddef.h>

#define COPYTRACE_FUNCTIONS 6
#define COPYTRACE_CLASSES 6

static const char* const CopytraceFunctionNames[COPYTRACE_FUNCTIONS] = {
    "memcpy", "memmove", "mempcpy", "__memcpy_chk", "__memmove_chk", "__mempcpy_chk"};

static const size_t CopytraceSizes[COPYTRACE_FUNCTIONS][COPYTRACE_CLASSES] = {
    {0, 16, 200, 4096, 4097, 65536}, {1, 17, 201, 4095, 4098, 65537},
    {2, 18, 202, 4094, 4099, 65538}, {3, 19, 203, 4093, 4100, 65539},
    {4, 20, 204, 4092, 4101, 65540}, {5, 21, 205, 4091, 4102, 65541},
};

static const unsigned CopytraceRepeats[COPYTRACE_CLASSES] = {500, 1, 1, 1, 1, 1};

#define COPYTRACE_LARGEST 65541
