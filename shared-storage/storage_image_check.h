// Consistency of a loaded image's own region header, before anyone follows its pointers.
#ifndef VEXA_SHARED_STORAGE_STORAGE_IMAGE_CHECK_H
#define VEXA_SHARED_STORAGE_STORAGE_IMAGE_CHECK_H

#include <cstdint>

// `image` holds `length` bytes whose addresses are valid for image base `base` (the
// image's own address, or the address a dump was made for). STORAGE_OK or a code of
// storage_status.h.
int storage_check_image(const void* image, uint64_t length, uint64_t base);

#endif
