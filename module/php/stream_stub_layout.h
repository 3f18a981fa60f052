/* Shared by the stream stubs (assembler) and the stream hooks (C++): how many slots
   there are and how far apart the stubs lie. */
#ifndef VEXA_STREAM_STUB_LAYOUT_H
#define VEXA_STREAM_STUB_LAYOUT_H

#define VEXA_STREAM_SLOTS 100
#define VEXA_STREAM_STUB_STRIDE 16

#endif
