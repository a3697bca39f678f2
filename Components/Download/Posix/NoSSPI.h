// NoSSPI.h - the negotiation context of a platform without integrated logons.

#pragma once

#include "Download/SSPI.h"

namespace NoSSPI {

// Never authenticates anybody: it asks for no output buffer, ignores every token and stays in
// its first state, which callers take as a denied logon.
class Context : public SSPI::Context {
public:
    unsigned int GetBufferSize() const override { return 0; }

    void Reset() override {}

    std::string GetUsername() const override { return std::string(); }

    void Process( SSPI::Buffer&, SSPI::Buffer& ) override {}
};

}  // namespace NoSSPI
