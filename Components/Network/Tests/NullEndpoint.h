// NullEndpoint.h - an endpoint that drops what it is given, for tests, fuzz targets and benchmarks.

#pragma once

#include <memory>

#include "Network/MessageEndpoint.h"

class NullEndpoint : public MessageEndpoint {
public:
    void Send( Range<std::uint8_t const*> ) override {}

    void Shutdown() override {}

    std::shared_ptr<MessageEndpoint> GetSharedEndpoint() override { return nullptr; }
};
