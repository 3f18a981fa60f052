// Whether an address lies on a mapped page, without touching it.
#pragma once

// 1 when the page holding the address is mapped, else 0 (page 0 is never mapped).
int is_address_mapped(const void* address);
