// A list of heap texts: the server-variable list of an event and the argument lists
// written to the debug log.
#pragma once

#include <cstdint>

constexpr int32_t kTextListTextMax = 1024;  // a node keeps at most this many bytes

struct TextListNode {
    char* text;         // heap copy, terminated
    char* second_text;  // heap copy, or null when not given
    int32_t position;   // 1 for the first node
    TextListNode* next;
    int32_t length;  // length given at append, capped at kTextListTextMax
};

struct TextList {
    TextListNode* head;
    TextListNode* tail;
    int32_t count;
    uint32_t failed;  // 1 once an append failed; never cleared by the list operations
};

// Appends a copy of at most 1,024 bytes of text (null reads as empty). 0, or -1 with
// failed = 1 when an allocation fails (nothing is appended then).
int textlist_append(TextList* list, const char* text, const char* second_text, int32_t length);

// Frees every node and its texts; head, tail = null, count = 0.
void textlist_free(TextList* list);
