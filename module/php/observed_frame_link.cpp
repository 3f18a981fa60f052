#include "module/php/observed_frame_link.h"

namespace {

// The end of the VM stack page that holds the frame, or null: a frame the engine ends
// after a bailout may sit in an older page than the current one.
const zval* page_end_of(const zend_execute_data* frame) {
    for (zend_vm_stack page = EG(vm_stack); page != nullptr; page = page->prev) {
        const zval* end = page == EG(vm_stack) ? EG(vm_stack_end) : page->end;
        if (reinterpret_cast<const void*>(frame) > reinterpret_cast<const void*>(page) &&
            reinterpret_cast<const zval*>(frame) < end)
            return end;
    }
    return nullptr;
}

}  // namespace

// The function changed its argument count during the call. The marked slot is found by
// the count it was marked with; the slots before it are the call's arguments, never
// marked. A smaller count: the link is copied to the slot the engine will read, which is
// past the arguments the function now says it has (the engine neither frees nor reads it
// as an argument), so the frame stays as the function left it. A larger count would send
// the engine past the frame: the count the call was made with is put back.
void observed_frame_link_mend_moved(zend_execute_data* frame) {
    if (frame->func->common.T == 0) return;
    const zval* end = page_end_of(frame);
    if (end == nullptr) return;
    const uint32_t count = ZEND_CALL_NUM_ARGS(frame);
    for (uint32_t marked = 0;; ++marked) {
        const zval* slot = vexa_observed_frame_link_slot(frame, marked);
        if (slot + 1 > end) return;
        if (Z_TYPE_INFO_P(slot) != IS_PTR || Z_EXTRA_P(slot) != marked) continue;
        if (count > marked) {
            ZEND_CALL_NUM_ARGS(frame) = marked;
            return;
        }
        zval* read = vexa_observed_frame_link_slot(frame, count);
        ZVAL_PTR(read, Z_PTR_P(slot));
        Z_EXTRA_P(read) = count;
        return;
    }
}
