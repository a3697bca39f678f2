// NullEndpoint.h - endpoints that drop or keep what they are given, for tests, fuzz targets and
// benchmarks.

#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Network/MessageEndpoint.h"

class NullEndpoint : public MessageEndpoint {
public:
    void Send( Range<std::uint8_t const*> ) override {}

    void Shutdown() override {}

    std::shared_ptr<MessageEndpoint> GetSharedEndpoint() override { return nullptr; }
};

// Appends every range sent to one byte string; sends counts the calls.
class CollectingEndpoint : public MessageEndpoint {
public:
    void Send( Range<std::uint8_t const*> data ) override {
        bytes.insert( bytes.end(), data.begin(), data.end() );
        ++sends;
    }

    void Shutdown() override {}

    std::shared_ptr<MessageEndpoint> GetSharedEndpoint() override { return nullptr; }

    std::vector<std::uint8_t> bytes;
    std::size_t sends = 0;
};
