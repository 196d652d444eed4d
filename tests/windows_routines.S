// Copy routines for copysweep.exe's tests, a DLL of Windows x64 code
// (dest in rcx, source in rdx, count in r8; rdi, rsi and xmm6 to xmm15 the
// callee's to keep): one that keeps the convention and copies right, and
// one for each fault the check must name.
//
// GoodCopy:        rep movsb, rdi and rsi put back, returns dest
// ChangesXmm6:     GoodCopy, then xmm6 set to all ones
// ChangesRsi:      GoodCopy without putting rsi back
// MissesLastByte:  copies all but the last byte
// WritesPastEnd:   GoodCopy, then a byte written after the destination
// WritesShadow:    GoodCopy, then a store 8 bytes past its shadow space
// ReadsPastSource: GoodCopy, then a read of the byte after the source
// CallsExit:       ExitProcess(3)
// Hangs:           a loop with no end

.macro COPY
    push  %rdi
    push  %rsi
    mov   %rcx, %rdi
    mov   %rdx, %rsi
    mov   %rcx, %rax
    mov   %r8, %rcx
    cld
    rep movsb
    pop   %rsi
    pop   %rdi
.endm

    .text
    .globl GoodCopy
GoodCopy:
    COPY
    ret

    .globl ChangesXmm6
ChangesXmm6:
    COPY
    pcmpeqb %xmm6, %xmm6
    ret

    .globl ChangesRsi
ChangesRsi:
    COPY
    mov   $0x1234, %esi
    ret

    .globl MissesLastByte
MissesLastByte:
    test  %r8, %r8
    jz    1f                        // nothing to copy
    dec   %r8
1:  COPY
    ret

    .globl WritesPastEnd
WritesPastEnd:
    COPY
    movb  $0, (%rax,%r8)
    ret

// The shadow space is the 32 bytes above the return address: [rsp+8,
// rsp+40) at entry.  rsp+40 up is the caller's own frame.
    .globl WritesShadow
WritesShadow:
    COPY
    movq  $0, 40(%rsp)
    ret

// Reads the byte after the source: a fault where the source ends at a
// no-access page.
    .globl ReadsPastSource
ReadsPastSource:
    COPY
    movzbl (%rdx,%r8), %r10d
    ret

// Ends the process: only the check's own process, which copysweep names.
    .globl CallsExit
CallsExit:
    sub   $40, %rsp                 // shadow space, rsp 16-byte aligned
    mov   $3, %ecx
    call  *__imp_ExitProcess(%rip)

// Never returns: the check's watchdog ends it.
    .globl Hangs
Hangs:
    jmp   Hangs
