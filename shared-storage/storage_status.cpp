/*
 * Gives each StorageStatus code a short fixed text for messages.
 */
#include "shared-storage/storage_status.h"

// The texts are string literals: they stay valid for the whole run and must not be freed or
// changed.
const char* storage_status_text(int status) {
    switch (status) {
        case STORAGE_OK:
            return "ok";
        case STORAGE_ERR_OPEN:
            return "cannot open the file";
        case STORAGE_ERR_WRITE:
            return "write failed";
        case STORAGE_ERR_NOT_REGION:
            return "image is not an initialised region";
        case STORAGE_ERR_FORMAT:
            return "unknown format";
        case STORAGE_ERR_SIZE:
            return "image size out of range";
        case STORAGE_ERR_ZERO_CRC:
            return "CRC of 0";
        case STORAGE_ERR_TRUNCATED:
            return "file is truncated";
        case STORAGE_ERR_ALLOC:
            return "cannot allocate the image";
        case STORAGE_ERR_CRC:
            return "CRC mismatch";
        case STORAGE_ERR_ENTRY:
            return "pointer entry outside the image";
        case STORAGE_ERR_IMAGE_HEADER:
            return "bad region header in the image";
        case STORAGE_ERR_POINTER_TABLE:
            return "pointer table or root outside the image";
        case STORAGE_ERR_DUMP_HEADER:
            return "bad dump header";
        case STORAGE_ERR_MAP:
            return "cannot map the dump";
        case STORAGE_ERR_ADDRESS_TAKEN:
            return "dump address range is taken";
    }
    // Reached by values without a case, such as 1 or -16, so the result is never null. A new
    // status code gives this text until it gets a case above.
    return "unknown status";
}
