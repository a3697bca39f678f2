// DownloadChunkID.cpp - chunk IDs: digests, labels and text forms.

#include "Download/DownloadChunkID.h"

#include <istream>
#include <ostream>

#include "Cryptosystem/Authentication.h"
#include "Foundation/Hex.h"
#include "Foundation/LogStream.h"
#include "Foundation/StreamFormats.h"

DownloadChunkID::DownloadChunkID( Range<std::uint8_t const*> data, AuthenticationCreator& creator )
    : m_bytes( creator.MaximumTokenSize() ) {
    SplitRange<std::uint8_t*> const written =
        creator.CreateToken( SplitRange<std::uint8_t*>( AllAsArray( m_bytes ) ), data );
    m_bytes.resize( written.Fore().size() );
}

std::string DownloadChunkID::Name() const {
    std::string label;
    for ( std::size_t i = 0; i < m_bytes.size() && i < 6; ++i ) {
        label += char( 'A' + m_bytes[i] % 26 );
    }
    return label;
}

std::ostream& operator<<( std::ostream& stream, DownloadChunkID const& id ) {
    return stream << HexEncode( id.AsRange() );
}

std::istream& operator>>( std::istream& stream, DownloadChunkID& id ) {
    std::string token;
    if ( stream >> token ) {
        std::vector<std::uint8_t> const bytes = HexDecode( token );
        id = DownloadChunkID( AllAsArray( bytes ) );
    }
    return stream;
}

LogStream& operator<<( LogStream& stream, DownloadChunkID const& id ) {
    return stream << HexEncode( id.AsRange() );
}

OutStream& operator<<( OutStream& out, DownloadChunkID const& id ) {
    WriteFormatted( out, HexData(), id.AsRange() );
    return out;
}

InStream& operator>>( InStream& in, DownloadChunkID& id ) {
    std::vector<std::uint8_t> bytes;
    ReadFormatted( in, HexData(), bytes );
    id = DownloadChunkID( AllAsArray( bytes ) );
    return in;
}
