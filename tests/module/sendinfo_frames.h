// Decoding of framed SendInfo events for the reporting tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "module/proto/sendmessage.pb-c.h"

struct SendInfoDeleter {
    void operator()(Vexaparcel__SendInfo* m) const { vexaparcel__send_info__free_unpacked(m, nullptr); }
};
using SendInfoPtr = std::unique_ptr<Vexaparcel__SendInfo, SendInfoDeleter>;

// Checks the frame length against the message and unpacks it.
inline SendInfoPtr unpack_event(const unsigned char* frame, size_t length) {
    EXPECT_GE(length, 2u);
    if (length < 2) return nullptr;
    size_t declared = (size_t{frame[0]} << 8) | frame[1];
    EXPECT_EQ(declared, length - 2);
    return SendInfoPtr(vexaparcel__send_info__unpack(nullptr, declared, frame + 2));
}

// Unpacks a frame payload (the bytes after the length).
inline SendInfoPtr unpack_payload(const std::string& payload) {
    return SendInfoPtr(vexaparcel__send_info__unpack(nullptr, payload.size(),
                                                     reinterpret_cast<const uint8_t*>(payload.data())));
}

inline std::vector<std::string> env_of(const Vexaparcel__SendInfo* info) {
    std::vector<std::string> out;
    for (size_t i = 0; i < info->tavrin->n_env; ++i) out.emplace_back(info->tavrin->env[i]);
    return out;
}
