/*
 * Builds a singly linked list whose nodes own heap copies of the texts. An append gathers all its
 * memory before it touches the links, so a failure leaves the chain as it was and only raises a
 * flag, which freeing does not clear. The list struct itself stays the caller's and can be filled
 * again after freeing.
 */
#include "engine/text_list.h"

#include <cstdlib>
#include <cstring>

namespace {

char* copy_text(const char* text, size_t max) {
    size_t n = strnlen(text, max);
    char* copy = static_cast<char*>(malloc(n + 1));
    if (copy == nullptr) return nullptr;
    memcpy(copy, text, n);
    copy[n] = '\0';
    return copy;
}

}  // namespace

int textlist_append(TextList* list, const char* text, const char* second_text, int32_t length) {
    if (list == nullptr) return -1;
    if (text == nullptr) text = "";
    if (length < 0) length = 0;
    if (length > kTextListTextMax) length = kTextListTextMax;
    auto* node = static_cast<TextListNode*>(calloc(1, sizeof(TextListNode)));
    char* copy = node ? copy_text(text, static_cast<size_t>(length)) : nullptr;
    char* second = (copy && second_text) ? copy_text(second_text, strlen(second_text)) : nullptr;
    if (node == nullptr || copy == nullptr || (second_text != nullptr && second == nullptr)) {
        free(second);
        free(copy);
        free(node);
        list->failed = 1;
        return -1;
    }
    node->text = copy;
    node->second_text = second;
    // The length asked for, not the bytes copied: "abc" with length 10 stores 10 beside a 4-byte
    // copy.
    node->length = length;
    node->position = list->count + 1;
    if (list->tail)
        list->tail->next = node;
    else
        list->head = node;
    list->tail = node;
    ++list->count;
    return 0;
}

void textlist_free(TextList* list) {
    if (list == nullptr) return;
    TextListNode* node = list->head;
    while (node != nullptr) {
        // Read before the node that holds it is freed.
        TextListNode* next = node->next;
        free(node->text);
        free(node->second_text);
        free(node);
        node = next;
    }
    list->head = nullptr;
    list->tail = nullptr;
    list->count = 0;
}
