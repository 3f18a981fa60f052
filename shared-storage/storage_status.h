// Result codes of the storage file and dump readers and writer: the public readers give
// null, and the *_status forms also say why, so a caller can log a clear reason.
#ifndef VEXA_SHARED_STORAGE_STORAGE_STATUS_H
#define VEXA_SHARED_STORAGE_STORAGE_STATUS_H

enum StorageStatus {
    STORAGE_OK = 0,
    STORAGE_ERR_OPEN = -1,            // the file cannot be opened or created
    STORAGE_ERR_WRITE = -2,           // a write failed: no whole file was written
    STORAGE_ERR_NOT_REGION = -3,      // the image to write is not an initialised region
    STORAGE_ERR_FORMAT = -4,          // format is not 28
    STORAGE_ERR_SIZE = -5,            // image size below the smallest region or above 2^31-1
    STORAGE_ERR_ZERO_CRC = -6,        // a CRC of 0 is never valid
    STORAGE_ERR_TRUNCATED = -7,       // the file ends before what its header announces
    STORAGE_ERR_ALLOC = -8,           // the allocation callback gave nothing
    STORAGE_ERR_CRC = -9,             // the plain image does not match its CRC
    STORAGE_ERR_ENTRY = -10,          // a pointer entry lies outside the image
    STORAGE_ERR_IMAGE_HEADER = -11,   // the image's own region header is wrong
    STORAGE_ERR_POINTER_TABLE = -12,  // cursor, pointer table or root pointer outside the image
    STORAGE_ERR_DUMP_HEADER = -13,    // dump header: format, address or header size wrong
    STORAGE_ERR_MAP = -14,            // mmap failed
    STORAGE_ERR_ADDRESS_TAKEN = -15,  // the dump's address range is in use in this process
};

const char* storage_status_text(int status);

#endif
