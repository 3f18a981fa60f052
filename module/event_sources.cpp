// Holder of the installed event sources.
#include "module/event_sources.h"

namespace {
event_sources g_sources{};
}

void event_sources_install(const event_sources* sources) {
    g_sources = sources != nullptr ? *sources : event_sources{};
}

const event_sources& event_sources_current() {
    return g_sources;
}
