// The link that the refused-open warning ends with, on the documentation_link_host
// setting's host.
#pragma once

#include <cstddef>

constexpr char kDocumentationLinkPath[] = "/dashboard/#move-file-to-ignore-list-ignore-all-rules";

// "https://" + host + the path into out and its length; the empty text (0) when the
// host is missing or empty or the link does not fit. out must hold at least one byte.
size_t documentation_link(const char* host, char* out, size_t size);
