// ServerTestSupport.h - small helpers shared by the server's tests: a component's diagnostics as
// a map, and an endpoint whose sends fail.

#pragma once

#include <map>
#include <memory>
#include <string>

#include "Foundation/ServerDiagnosticData.h"
#include "Network/MessageEndpoint.h"

// The entries a component's GetDiagnostics adds, by key.
template <typename Component>
std::map<std::string, std::string> Diagnostics( Component& component ) {
    ServerDiagnosticData data;
    component.GetDiagnostics( data );
    std::map<std::string, std::string> values;
    for ( auto const& [key, value] : data.Entries() ) {
        values[key] = value;
    }
    return values;
}

// An endpoint whose sends fail with the exception given, as a dead peer's do.
template <typename Exception>
class FailingEndpoint : public MessageEndpoint {
public:
    FailingEndpoint() : MessageEndpoint( ClientAddress::LoopBack(), ClientAddress::LoopBack() ) {}

    void Send( Range<std::uint8_t const*> ) override { throw Exception(); }

    void Shutdown() override {}

    std::shared_ptr<MessageEndpoint> GetSharedEndpoint() override { return nullptr; }
};
