/* Shared by the entry stubs (assembler) and the function hook records (C++): how many
   stubs there are, how far apart, and the size of one record the stubs address. */
#ifndef VEXA_ENTRY_STUB_LAYOUT_H
#define VEXA_ENTRY_STUB_LAYOUT_H

#define VEXA_STUB_COUNT 3000
#define VEXA_STUB_STRIDE 16
#define VEXA_HOOK_SLOT_SIZE 128

#endif
