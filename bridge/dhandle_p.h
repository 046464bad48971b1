// The private record of a device handle: the open device and the caches the
// transport and the command layer keep per handle.
#pragma once

#include "platform/deviceio.h"

#include <cstdint>

class dHandle_p
{
public:
    virtual ~dHandle_p() = default;

    platform::NativeHandle handle = platform::kInvalidHandle;
    // The adapter's request-block type, from the first adapter query.
    std::uint8_t srbType = 0;
    // Buffer alignment in bytes; 0 until the adapter was asked.
    std::uint32_t alignment = 0;
    // Base of the misc register block; 0 until it was read.
    std::uint32_t miscRegBase = 0;
};
