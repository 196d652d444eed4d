// A program whose copies are known, for the libcopytrace.so test and bench.
//
//   copytrace_program calls ROUNDS THREADS   ROUNDS rounds of the calls of
//                                            copytrace_test.h, in the main
//                                            thread (THREADS 0) or in each of
//                                            THREADS threads
//   copytrace_program early                  one round before any library's
//                                            constructor has run
//   copytrace_program tree                   one round, one in a forked child,
//                                            one in a spawned copy of itself
//   copytrace_program together               one round, and one in each of 32
//                                            forked children that then exit
//                                            at the same moment
//   copytrace_program overflow NAME          NAME (a _chk function) with a
//   copytrace_program early-overflow NAME    destination one byte too small
//   copytrace_program bench CALLS [THREADS]  CALLS memcpy calls of 0..255 bytes
//                                            in each of THREADS threads (1)
//
// Every copy is checked against a byte loop; a wrong one exits 3.  Built with
// -fno-builtin and without loop pattern recognition, so that every call is a
// real call and no loop here becomes one.
#define _GNU_SOURCE
#include <pthread.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "copytrace_test.h"

extern char** environ;

void* __memcpy_chk(void*, const void*, size_t, size_t);
void* __memmove_chk(void*, const void*, size_t, size_t);
void* __mempcpy_chk(void*, const void*, size_t, size_t);

typedef void* CopyFn(void*, const void*, size_t);
typedef void* CheckedCopyFn(void*, const void*, size_t, size_t);

// Through pointers, as far from the compiler's view as a library call gets.
static CopyFn* volatile Plain[3] = {memcpy, memmove, mempcpy};
static CheckedCopyFn* volatile Checked[3] = {__memcpy_chk, __memmove_chk, __mempcpy_chk};

#define BUFFER (COPYTRACE_LARGEST + 64)

static void Fail(const char* name, size_t n, const char* what) {
  fprintf(stderr, "copytrace_program: %s of %zu bytes: %s\n", name, n, what);
  exit(3);
}

// One call of function k, checked: memmove and __memmove_chk copy within one
// buffer, one byte up or down by turns; the others between two buffers.
static void Call(int k, size_t n, int turn, unsigned char* a, unsigned char* b,
                 unsigned char* before) {
  const int moves = k == 1 || k == 4;
  unsigned char* dst = moves ? a + 1 - (turn & 1) : b;
  const unsigned char* src = moves ? a + (turn & 1) : a;
  unsigned char* region = moves ? a : b;
  for (size_t i = 0; i < n + 2; ++i) before[i] = region[i];
  const size_t destLength = n + (size_t)(turn & 1) * 7;  // the exact length by turns
  void* r = k < 3 ? Plain[k](dst, src, n) : Checked[k - 3](dst, src, n, destLength);
  const int returnsEnd = k == 2 || k == 5;
  if (r != (returnsEnd ? dst + n : dst)) Fail(CopytraceFunctionNames[k], n, "wrong return value");
  // The region as a byte loop would have left it: the source as it was
  // before the call, the bytes around the destination unchanged.
  const unsigned char* source = moves ? before + (src - region) : src;
  const size_t to = (size_t)(dst - region);
  for (size_t i = 0; i < n + 2; ++i) {
    const unsigned char expected = i >= to && i < to + n ? source[i - to] : before[i];
    if (region[i] != expected) Fail(CopytraceFunctionNames[k], n, "wrong bytes");
  }
}

static void Round(unsigned char* a, unsigned char* b, unsigned char* before, unsigned seed) {
  for (int k = 0; k < COPYTRACE_FUNCTIONS; ++k)
    for (int j = 0; j < COPYTRACE_CLASSES; ++j)
      for (unsigned r = 0; r < CopytraceRepeats[j]; ++r) {
        for (size_t i = 0; i < 8; ++i) a[(seed + r + i * 977) % BUFFER] = (unsigned char)(seed + r);
        Call(k, CopytraceSizes[k][j], (int)(j + r), a, b, before);
      }
}

static void* Rounds(void* arg) {
  const long rounds = (long)(intptr_t)arg;
  unsigned char* a = malloc(BUFFER);
  unsigned char* b = malloc(BUFFER);
  unsigned char* before = malloc(BUFFER);
  if (!a || !b || !before) Fail("malloc", BUFFER, "no memory");
  for (size_t i = 0; i < BUFFER; ++i) a[i] = (unsigned char)(i * 131 + 7), b[i] = (unsigned char)i;
  for (long r = 0; r < rounds; ++r) Round(a, b, before, (unsigned)r);
  free(a);
  free(b);
  free(before);
  return 0;
}

static void Overflow(const char* name) {
  static unsigned char a[64], b[64];
  for (int k = 3; k < 6; ++k)
    if (strcmp(name, CopytraceFunctionNames[k]) == 0) Checked[k - 3](b, a, 17, 16);
  printf("%s returned\n", name);
}

// Before the libraries' constructors: the executable's pre-initialisation.
static void Early(int argc, char** argv, char** envp) {
  (void)envp;
  if (argc == 2 && strcmp(argv[1], "early") == 0) Rounds((void*)1);
  if (argc == 3 && strcmp(argv[1], "early-overflow") == 0) Overflow(argv[2]);
}
__attribute__((section(".preinit_array"), used)) static void (*const EarlyCalls)(int, char**, char**) = Early;

static int Tree(void) {
  Rounds((void*)1);
  const pid_t child = fork();
  if (child == 0) {
    Rounds((void*)1);
    exit(0);
  }
  int status;
  if (child < 0 || waitpid(child, &status, 0) != child || status != 0) return 4;
  char* args[] = {"copytrace_program", "calls", "1", "0", 0};
  pid_t copy;
  if (posix_spawn(&copy, "/proc/self/exe", 0, 0, args, environ) != 0) return 4;
  if (waitpid(copy, &status, 0) != copy || status != 0) return 4;
  return 0;
}

// The children wait on a pipe that the parent closes once all are there, so
// that their recorders add to the file all at once.
static int Together(void) {
  enum { Children = 32 };
  Rounds((void*)1);
  int gate[2];
  if (pipe(gate) != 0) return 4;
  pid_t children[Children];
  for (int i = 0; i < Children; ++i) {
    children[i] = fork();
    if (children[i] < 0) return 4;
    if (children[i] == 0) {
      close(gate[1]);
      Rounds((void*)1);
      char byte;
      while (read(gate[0], &byte, 1) > 0) {
      }
      exit(0);
    }
  }
  close(gate[0]);
  usleep(100000);  // all of them at the gate
  close(gate[1]);
  for (int i = 0; i < Children; ++i) {
    int status;
    if (waitpid(children[i], &status, 0) != children[i] || status != 0) return 4;
  }
  return 0;
}

static void* BenchCalls(void* arg) {
  const long calls = (long)(intptr_t)arg;
  unsigned char a[256 + 64], b[256 + 64];
  for (size_t i = 0; i < sizeof a; ++i) a[i] = (unsigned char)(i * 131 + 7);
  uint32_t x = 12345, sum = 0;
  for (long i = 0; i < calls; ++i) {
    x = x * 1664525u + 1013904223u;
    const size_t n = x >> 24;
    Plain[0](b + (x & 15), a + ((x >> 4) & 15), n);
    sum += b[(x & 15) + n / 2];
  }
  return (void*)(uintptr_t)sum;
}

static int Bench(long calls, long threads) {
  pthread_t t[64];
  if (threads < 1 || threads > 64) return 2;
  for (long i = 0; i < threads; ++i)
    if (pthread_create(&t[i], 0, BenchCalls, (void*)(intptr_t)calls) != 0) return 4;
  uintptr_t sum = 0;
  for (long i = 0; i < threads; ++i) {
    void* r;
    pthread_join(t[i], &r);
    sum += (uintptr_t)r;
  }
  printf("%lu\n", (unsigned long)sum);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "calls") == 0) {
    const long rounds = atol(argv[2]), threads = atol(argv[3]);
    if (threads == 0) {
      Rounds((void*)(intptr_t)rounds);
      return 0;
    }
    pthread_t t[64];
    if (threads > 64) return 2;
    for (long i = 0; i < threads; ++i)
      if (pthread_create(&t[i], 0, Rounds, (void*)(intptr_t)rounds) != 0) return 4;
    for (long i = 0; i < threads; ++i) pthread_join(t[i], 0);
    return 0;
  }
  if (argc == 2 && strcmp(argv[1], "early") == 0) return 0;  // done before main
  if (argc == 2 && strcmp(argv[1], "tree") == 0) return Tree();
  if (argc == 2 && strcmp(argv[1], "together") == 0) return Together();
  if (argc == 3 && strcmp(argv[1], "overflow") == 0) {
    Overflow(argv[2]);
    return 0;
  }
  if (argc == 3 && strcmp(argv[1], "early-overflow") == 0) return 0;
  if ((argc == 3 || argc == 4) && strcmp(argv[1], "bench") == 0)
    return Bench(atol(argv[2]), argc == 4 ? atol(argv[3]) : 1);
  fprintf(stderr, "usage: copytrace_program calls ROUNDS THREADS | early | tree | together | "
                  "overflow NAME | early-overflow NAME | bench CALLS [THREADS]\n");
  return 2;
}
