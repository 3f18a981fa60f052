// The link the engine's observer keeps in every internal frame it observes with an end
// handler: the previous observed frame, in a slot past the arguments that the engine finds
// by the frame's argument count, at the call's begin and again at its end. A function
// that changes its own argument count (intl's IntlBreakIterator::next(null) says it has
// none) makes the engine read an argument as the link and walk freed frames at request
// end. The begin handler marks the link's slot with the count it was found by; the end
// handler, before the engine reads the link, puts it back where the engine will look.
#pragma once

#include "module/php/php_compat.h"

// The mark: the slot holds a pointer (the engine writes only the value) and, in the zval's
// spare word, the argument count that found it. No argument of a call is ever IS_PTR.
inline void observed_frame_link_mark(zend_execute_data* frame) {
    if (__builtin_expect(frame->func->common.T == 0, 0)) return;
    const uint32_t count = ZEND_CALL_NUM_ARGS(frame);
    zval* slot = vexa_observed_frame_link_slot(frame, count);
    Z_TYPE_INFO_P(slot) = IS_PTR;
    Z_EXTRA_P(slot) = count;
}

void observed_frame_link_mend_moved(zend_execute_data* frame);

// Runs first in every internal end handler, also on ends after a bailout.
inline void observed_frame_link_mend(zend_execute_data* frame) {
    if (__builtin_expect(frame->func->common.T == 0, 0)) return;
    const uint32_t count = ZEND_CALL_NUM_ARGS(frame);
    const zval* slot = vexa_observed_frame_link_slot(frame, count);
    if (__builtin_expect(Z_TYPE_INFO_P(slot) == IS_PTR && Z_EXTRA_P(slot) == count, 1)) return;
    observed_frame_link_mend_moved(frame);
}
