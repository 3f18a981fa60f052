// Turns the compiled PCRE patterns of a loaded older storage into this machine's byte
// order, so that a storage written on a machine of the other byte order runs here.
#pragma once

// Argument patterns (root slot 0), every rule's trace pattern, regular-expression
// conditions and own false-positive patterns, and the global false-positive patterns.
void storage_to_host_order(const void* root);
