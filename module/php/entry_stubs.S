/* 3,000 entry stubs, 16 bytes apart, alone in the section vexa_func_inject. Stub i keeps
   the engine's two handler arguments (rdi, rsi), passes the address of hook record i as
   the third (rdx) and continues in trampoline_entry; it never returns here. The section
   bounds tell every handler address that belongs to a stub. */
#include "module/php/entry_stub_layout.h"

    .hidden vexa_hook_slots
    .hidden trampoline_entry

    .section vexa_func_inject,"ax",@progbits
    .balign VEXA_STUB_STRIDE
    .set vexa_stub_index, 0
    .rept VEXA_STUB_COUNT
    .balign VEXA_STUB_STRIDE
    leaq vexa_hook_slots+vexa_stub_index*VEXA_HOOK_SLOT_SIZE(%rip), %rdx
    jmp trampoline_entry
    .set vexa_stub_index, vexa_stub_index+1
    .endr

    .section .note.GNU-stack,"",@progbits
