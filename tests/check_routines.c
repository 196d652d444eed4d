/* Routines of memcpy's signature for copysweep's --routine and --check:
 * one right, and the others wrong in one way each.  Built as a shared
 * object by the tests, without loop pattern recognition, so that no loop
 * here becomes a call to the C library. */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

void* good_bytes(void* dest, const void* source, size_t count) {
  unsigned char* d = dest;
  const unsigned char* s = source;
  for (size_t i = 0; i < count; ++i) d[i] = s[i];
  return dest;
}

/* As good_bytes, but also correct over any overlap. */
void* good_move(void* dest, const void* source, size_t count) {
  unsigned char* d = dest;
  const unsigned char* s = source;
  if (d > s)
    for (size_t i = count; i > 0; --i) d[i - 1] = s[i - 1];
  else
    for (size_t i = 0; i < count; ++i) d[i] = s[i];
  return dest;
}

void* one_byte_long(void* dest, const void* source, size_t count) {
  good_bytes(dest, source, count + 1);
  return dest;
}

void* short_by_one(void* dest, const void* source, size_t count) {
  return good_bytes(dest, source, count > 0 ? count - 1 : 0);
}

void* writes_before(void* dest, const void* source, size_t count) {
  good_bytes(dest, source, count);
  ((volatile unsigned char*)dest)[-1] = 0;
  return dest;
}

void* reads_past(void* dest, const void* source, size_t count) {
  good_bytes(dest, source, count);
  (void)((const volatile unsigned char*)source)[count];
  return dest;
}

void* wrong_return(void* dest, const void* source, size_t count) {
  good_bytes(dest, source, count);
  return (unsigned char*)dest + 1;
}

/* good_bytes forwards only: wrong where the destination overlaps the
 * source from above. */
void* forward_move(void* dest, const void* source, size_t count) {
  volatile unsigned char* d = dest;
  const volatile unsigned char* s = source;
  for (size_t i = 0; i < count; ++i) d[i] = s[i];
  return dest;
}

/* Writes a byte 64 past the destination, beyond the bytes checked around
 * it: only a no-access page after the destination shows it. */
void* writes_far_past(void* dest, const void* source, size_t count) {
  good_bytes(dest, source, count);
  ((volatile unsigned char*)dest)[count + 64] = 0;
  return dest;
}

/* rep movsb, then a callee-saved register cleared, the direction flag left
 * set, or a YMM register's upper half left in use (no vzeroupper). */
#define CLOBBERS(reg)                    \
  ".globl clobbers_" #reg "\n"           \
  ".type clobbers_" #reg ", @function\n" \
  "clobbers_" #reg ":\n"                 \
  "  mov %rdi, %rax\n"                   \
  "  mov %rdx, %rcx\n"                   \
  "  rep movsb\n"                        \
  "  xor %" #reg ", %" #reg "\n"          \
  "  ret\n"                              \
  ".size clobbers_" #reg ", .-clobbers_" #reg "\n"
__asm__(
    ".text\n"
    CLOBBERS(rbx) CLOBBERS(rbp) CLOBBERS(r12) CLOBBERS(r13) CLOBBERS(r14) CLOBBERS(r15)
    ".globl leaves_direction_flag\n"
    ".type leaves_direction_flag, @function\n"
    "leaves_direction_flag:\n"
    "  mov %rdi, %rax\n"
    "  mov %rdx, %rcx\n"
    "  rep movsb\n"
    "  std\n"
    "  ret\n"
    ".size leaves_direction_flag, .-leaves_direction_flag\n"
    ".globl leaves_upper_ymm\n"
    ".type leaves_upper_ymm, @function\n"
    "leaves_upper_ymm:\n"
    "  mov %rdi, %rax\n"
    "  mov %rdx, %rcx\n"
    "  rep movsb\n"
    "  vpcmpeqd %ymm0, %ymm0, %ymm0\n"
    "  ret\n"
    ".size leaves_upper_ymm, .-leaves_upper_ymm\n");

/* rep movsb, then MXCSR set to its power-on value (0x1f80), as a routine
 * that resets the control words on its way out would: seen only by a
 * caller whose MXCSR was not that value. */
__asm__(
    ".text\n"
    ".globl resets_mxcsr\n"
    ".type resets_mxcsr, @function\n"
    "resets_mxcsr:\n"
    "  mov %rdi, %rax\n"
    "  mov %rdx, %rcx\n"
    "  rep movsb\n"
    "  movl $0x1f80, -4(%rsp)\n"
    "  ldmxcsr -4(%rsp)\n"
    "  ret\n"
    ".size resets_mxcsr, .-resets_mxcsr\n");

/* Right but for one count: exit(0), abort(), or a loop that never ends. */
void* exits_at_300(void* dest, const void* source, size_t count) {
  if (count == 300) exit(0);
  return good_bytes(dest, source, count);
}

void* aborts_at_17(void* dest, const void* source, size_t count) {
  if (count == 17) abort();
  return good_bytes(dest, source, count);
}

void* hangs_at_5(void* dest, const void* source, size_t count) {
  if (count == 5)
    for (volatile int forever = 1; forever;) {
    }
  return good_bytes(dest, source, count);
}

/* Wrong only at offsets that a 64-byte or a 32-byte line decides: one byte
 * past the destination when both offsets lie in the second half of their
 * 64-byte line, the last byte left when both lie in the second half of
 * their 32-byte one. */
void* long_in_upper_half_line(void* dest, const void* source, size_t count) {
  const int upper = (uintptr_t)dest % 64 >= 32 && (uintptr_t)source % 64 >= 32;
  return good_bytes(dest, source, count + (upper ? 1 : 0)), dest;
}

void* short_in_upper_half_32(void* dest, const void* source, size_t count) {
  const int upper = (uintptr_t)dest % 32 >= 16 && (uintptr_t)source % 32 >= 16;
  good_bytes(dest, source, count > 0 && upper ? count - 1 : count);
  return dest;
}

/* Reads the source in whole 64-byte blocks counted from its start: the
 * last block can reach past the end, into the next page. */
void* reads_whole_blocks(void* dest, const void* source, size_t count) {
  good_bytes(dest, source, count);
  if (count > 0) (void)((const volatile unsigned char*)source)[((count + 63) & ~(size_t)63) - 1];
  return dest;
}

/* Drops the last byte of a short copy whose destination crosses a page
 * boundary, as a routine that walks pages one at a time might. */
void* short_across_a_page(void* dest, const void* source, size_t count) {
  const int crosses = (uintptr_t)dest % 4096 + count > 4096;
  good_bytes(dest, source, crosses && count < 1024 ? count - 1 : count);
  return dest;
}

/* Right, but its first eight calls take 0.3 s each (a table built on first
 * use): no case is slow, though the check is seconds old when the later
 * ones begin. */
void* starts_slowly(void* dest, const void* source, size_t count) {
  static int calls;
  if (calls < 8) {
    ++calls;
    const struct timespec pause = {0, 300000000};
    nanosleep(&pause, NULL);
  }
  return good_bytes(dest, source, count);
}

/* Faults only where the check's sampled counts do not reach: r12 cleared
 * above 100000 bytes, the direction flag left set at count 777. */
__asm__(
    ".text\n"
    ".globl clobbers_r12_above_100000\n"
    ".type clobbers_r12_above_100000, @function\n"
    "clobbers_r12_above_100000:\n"
    "  mov %rdi, %rax\n"
    "  mov %rdx, %rcx\n"
    "  rep movsb\n"
    "  cmp $100000, %rdx\n"
    "  jbe 1f\n"                   /* at most 100000 bytes: kept */
    "  xor %r12, %r12\n"
    "1:\n"
    "  ret\n"
    ".size clobbers_r12_above_100000, .-clobbers_r12_above_100000\n"
    ".globl leaves_direction_flag_at_777\n"
    ".type leaves_direction_flag_at_777, @function\n"
    "leaves_direction_flag_at_777:\n"
    "  mov %rdi, %rax\n"
    "  mov %rdx, %rcx\n"
    "  rep movsb\n"
    "  cmp $777, %rdx\n"
    "  jne 1f\n"                   /* any other count: clear */
    "  std\n"
    "1:\n"
    "  ret\n"
    ".size leaves_direction_flag_at_777, .-leaves_direction_flag_at_777\n");

/* Right, but its first call forks a child that outlives it by far, holding
 * whatever its parent had open; the child's pid goes to the file that
 * LINGERING_PID_FILE names. */
void* forks_a_lingering_child(void* dest, const void* source, size_t count) {
  static int forked;
  if (!forked) {
    forked = 1;
    const pid_t child = fork();
    if (child == 0) {
      sleep(20);
      _exit(0);
    }
    const char* file = getenv("LINGERING_PID_FILE");
    FILE* out = file ? fopen(file, "w") : NULL;
    if (out) {
      fprintf(out, "%d\n", (int)child);
      fclose(out);
    }
  }
  return good_bytes(dest, source, count);
}

/* As good_move, but where the ranges overlap it also writes the byte after
 * the destination. */
void* long_when_overlapping(void* dest, const void* source, size_t count) {
  unsigned char* d = dest;
  const unsigned char* s = source;
  good_move(dest, source, count);
  if (d < s + count && s < d + count) ((volatile unsigned char*)d)[count] ^= 0xff;
  return dest;
}

/* Drops the last byte of a 4096-byte copy whose source starts 6 bytes into
 * a page: only the check's copies that start near a page's beginning, at
 * every distance from it, show it. */
void* short_at_a_page_from_its_start(void* dest, const void* source, size_t count) {
  const int near = (uintptr_t)source % 4096 == 6;
  good_bytes(dest, source, count == 4096 && near ? count - 1 : count);
  return dest;
}

/* Right, but a call made with the same arguments as the nine before it
 * crashes: the check never repeats a case so, a timed batch does. */
void* crashes_when_repeated(void* dest, const void* source, size_t count) {
  static void* lastDest;
  static const void* lastSource;
  static size_t lastCount, repeats;
  repeats = dest == lastDest && source == lastSource && count == lastCount ? repeats + 1 : 0;
  lastDest = dest;
  lastSource = source;
  lastCount = count;
  if (repeats >= 9) *(volatile int*)0 = 0;
  return good_bytes(dest, source, count);
}
