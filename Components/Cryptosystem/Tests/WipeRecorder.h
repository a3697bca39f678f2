// WipeRecorder.h - what zeroing storage wipes, for tests of secrets that must not outlive their
// use.

#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "Cryptosystem/ZeroingStorage.h"

// While it lives, every wipe records the block's bytes as they were just before the wipe, so a
// test sees what was wiped instead of reading freed memory. One at a time per process.
class WipeRecorder {
public:
    WipeRecorder() {
        Blocks().clear();
        m_previous = SetZeroMemoryFunctionForTesting( &Record );
    }

    ~WipeRecorder() { SetZeroMemoryFunctionForTesting( m_previous ); }

    WipeRecorder( WipeRecorder const& ) = delete;
    WipeRecorder& operator=( WipeRecorder const& ) = delete;

    void Clear() { Blocks().clear(); }

    bool SomeBlockStartsWith( std::string const& text ) const {
        for ( std::string const& block : Blocks() ) {
            if ( block.compare( 0, text.size(), text ) == 0 ) {
                return true;
            }
        }
        return false;
    }

    bool SomeBlockHolds( std::string const& text ) const {
        for ( std::string const& block : Blocks() ) {
            if ( block.find( text ) != std::string::npos ) {
                return true;
            }
        }
        return false;
    }

private:
    static std::vector<std::string>& Blocks() {
        static std::vector<std::string> blocks;
        return blocks;
    }

    static void* Record( void* p, int value, std::size_t n ) {
        Blocks().emplace_back( static_cast<char const*>( p ), n );
        return std::memset( p, value, n );
    }

    ZeroMemoryFunction m_previous = nullptr;
};
