/* The stream stubs, alone in the section vexa_stream_inject: 100 close stubs (slots 99
   down to 0), then 100 write stubs (slots 99 down to 0), 16 bytes apart. A write stub
   adds its slot as the fourth argument (ecx) of stream_write_hook, a close stub as the
   third (edx) of stream_close_hook. An operation table whose write entry lies inside
   the section is already patched. */
#include "module/php/stream_stub_layout.h"

    .hidden stream_write_hook
    .hidden stream_close_hook

    .section vexa_stream_inject,"ax",@progbits
    .balign VEXA_STREAM_STUB_STRIDE
    .globl stream_close_trampoline
    .hidden stream_close_trampoline
stream_close_trampoline:
    .set vexa_stream_slot, VEXA_STREAM_SLOTS-1
    .rept VEXA_STREAM_SLOTS
    .balign VEXA_STREAM_STUB_STRIDE
    movl $vexa_stream_slot, %edx
    jmp stream_close_hook
    .set vexa_stream_slot, vexa_stream_slot-1
    .endr

    .balign VEXA_STREAM_STUB_STRIDE
    .globl stream_write_trampoline
    .hidden stream_write_trampoline
stream_write_trampoline:
    .set vexa_stream_slot, VEXA_STREAM_SLOTS-1
    .rept VEXA_STREAM_SLOTS
    .balign VEXA_STREAM_STUB_STRIDE
    movl $vexa_stream_slot, %ecx
    jmp stream_write_hook
    .set vexa_stream_slot, vexa_stream_slot-1
    .endr

    .section .note.GNU-stack,"",@progbits
