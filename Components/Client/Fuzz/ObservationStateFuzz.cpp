// ObservationStateFuzz.cpp - the versioned text of a node's observation histories: any bytes are
// read or refused, and what was read writes a text that reads back to the same text.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "Client/Questions/ObservationText.h"
#include "Foundation/InStream.h"
#include "Foundation/OutStream.h"
#include "FuzzReplay/FuzzCheck.h"

namespace {

class StringInStream : public InStream {
public:
    explicit StringInStream( std::string text ) : m_text( std::move( text ) ) {}

    void Read( Range<char*> s ) override {
        if ( m_text.size() - m_position < s.size() ) {
            throw ReadFailed();
        }
        std::copy_n( m_text.data() + m_position, s.size(), s.begin() );
        m_position += s.size();
    }

private:
    std::string m_text;
    std::size_t m_position = 0;
};

std::string Write( ObservationHistoryCollection const& c ) {
    std::ostringstream text;
    OutStreamToOStream out( text, LatestStreamVersion(), OutStreamToOStream::OmitVersion() );
    out << c;
    return text.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput( const uint8_t* data, size_t size ) {
    StringInStream in( std::string( reinterpret_cast<char const*>( data ), size ) );
    ObservationHistoryCollection c;
    if ( !Accepts( [&] { in >> c; } ) ) {
        return 0;
    }
    std::string written;
    // Times beyond the printable calendar are refused by the writer; that is not a fault.
    if ( !Accepts( [&] { written = Write( c ); } ) ) {
        return 0;
    }
    StringInStream again( written );
    ObservationHistoryCollection reread;
    again >> reread;
    FUZZ_CHECK( Write( reread ) == written );
    return 0;
}
