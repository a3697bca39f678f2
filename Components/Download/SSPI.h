// SSPI.h - the negotiation context of integrated (NTLM/Kerberos) logons and its token buffers.

#pragma once

#include <memory>
#include <string>

#include "Foundation/Exceptions.h"

// The data of an empty token buffer was asked for.
class SSPIBufferEmpty : public BasicException {};

namespace SSPI {

// What a negotiation has come to. Callers rely on 0 (authenticated, the user name is known) and 2
// (another round: send the output token back); every other value is a denied logon.
enum AuthenticationState : int {
    kAuthenticated = 0,
    kContinueNeeded = 2,
    kNotStarted = 4,
};

// A token buffer that owns its bytes. Size() may be lowered after Process to the length of the
// reply token; it never reaches beyond the bytes allocated.
class Buffer {
public:
    // Allocates size bytes; their contents are undefined.
    explicit Buffer( unsigned int size );
    // Copies size bytes.
    Buffer( unsigned char const* bytes, unsigned int size );

    Buffer( Buffer const& ) = delete;
    Buffer& operator=( Buffer const& ) = delete;

    // Throws SSPIBufferEmpty when the size is 0.
    unsigned char* Get();

    unsigned int& Size() { return m_size; }

private:
    unsigned int m_size;
    unsigned int m_capacity;
    std::unique_ptr<unsigned char[]> m_data;
};

// One negotiation with one peer; used by one thread at a time.
class Context {
public:
    virtual ~Context() = default;

    // The size of the output buffer the caller must hand to Process.
    virtual unsigned int GetBufferSize() const = 0;
    // Starts a new negotiation.
    virtual void Reset() = 0;

    AuthenticationState GetState() const { return m_state; }

    void SetState( AuthenticationState state ) { m_state = state; }

    // The authenticated user's name; meaningful only in state kAuthenticated.
    virtual std::string GetUsername() const = 0;
    // Consumes the peer's token, writes the reply into out and updates the state.
    virtual void Process( Buffer& in, Buffer& out ) = 0;

private:
    AuthenticationState m_state = kNotStarted;
};

// The platform's context.
std::unique_ptr<Context> MakeContext();

}  // namespace SSPI
