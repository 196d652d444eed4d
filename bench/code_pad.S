// COPYBENCH_CODE_PAD bytes of filler, linked ahead of the harness and the
// copy routines, to show whether a cell's number depends on where other
// code ends.
    .text
    .fill COPYBENCH_CODE_PAD, 1, 0x90
#ifdef __ELF__
    .section .note.GNU-stack, "", @progbits
#endif
