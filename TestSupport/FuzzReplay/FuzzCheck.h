// FuzzCheck.h - what fuzz targets share: a property check that aborts, so the fuzzer keeps the
// input, the line between refusal and fault, and a reader that splits one input into the choices
// and pieces a target needs.

#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Foundation/Assertions.h"
#include "Foundation/Exceptions.h"
#include "Foundation/LogStream.h"

#define FUZZ_CHECK( condition )                                                            \
    do {                                                                                   \
        if ( !( condition ) ) {                                                            \
            std::fprintf( stderr, "fuzz check failed: %s (%s:%d)\n", #condition, __FILE__, \
                          __LINE__ );                                                      \
            std::abort();                                                                  \
        }                                                                                  \
    } while ( false )

// Runs f and says whether it finished. One of the system's own exceptions counts as a clean
// refusal of the input; a failed internal check, or any other exception, is a fault and escapes.
template <typename F>
bool Accepts( F&& f ) {
    try {
        f();
        return true;
    } catch ( Assertions::AssertionFailure const& ) {
        throw;
    } catch ( BasicException const& ) {
        return false;
    }
}

// Takes choices from the front of an input and hands out the rest; an exhausted input gives
// zeros and empty pieces, so every input is usable.
class FuzzInput {
public:
    FuzzInput( const uint8_t* data, size_t size ) : m_data( data ), m_size( size ) {}

    uint8_t Byte() {
        if ( m_size == 0 ) {
            return 0;
        }
        --m_size;
        return *m_data++;
    }

    // A value in 0..limit-1 from one byte (limit <= 256).
    unsigned Choice( unsigned limit ) { return Byte() % limit; }

    // Up to maxSize bytes, the length taken from one byte before them.
    std::string Piece( size_t maxSize = 255 ) {
        size_t length = Byte();
        length = std::min( { length, maxSize, m_size } );
        std::string piece( reinterpret_cast<char const*>( m_data ), length );
        m_data += length;
        m_size -= length;
        return piece;
    }

    std::string Rest() {
        std::string rest( reinterpret_cast<char const*>( m_data ), m_size );
        m_data += m_size;
        m_size = 0;
        return rest;
    }

    const uint8_t* Data() const { return m_data; }

    size_t Size() const { return m_size; }

private:
    const uint8_t* m_data;
    size_t m_size;
};

// Takes the place of the process log output while it lives, keeping the statements logged since
// the last Clear: targets whose code logs its failures read them here, and the fuzzer's output
// stays quiet.
class FuzzLog : public LogOutput {
public:
    FuzzLog() : m_previous( GetLogOutput() ) { SetLogOutput( this ); }

    ~FuzzLog() override { SetLogOutput( m_previous ); }

    void Output( std::string& text, unsigned, LogName ) override { m_statements.push_back( text ); }

    // Whether a statement begins with the text; statements may quote the input anywhere after.
    bool HasStatementStartingWith( std::string const& start ) const {
        for ( std::string const& statement : m_statements ) {
            if ( statement.compare( 0, start.size(), start ) == 0 ) {
                return true;
            }
        }
        return false;
    }

    std::vector<std::string> const& Statements() const { return m_statements; }

    void Clear() { m_statements.clear(); }

private:
    LogOutput* m_previous;
    std::vector<std::string> m_statements;
};
