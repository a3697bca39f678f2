// DownloadIdentifier.cpp - download identifiers: sizes, order, text forms and file names.

#include "Download/DownloadIdentifier.h"

#include <istream>
#include <limits>
#include <numeric>
#include <ostream>
#include <sstream>
#include <tuple>

#include "Download/DownloadDepthInfo.h"
#include "Foundation/Hex.h"
#include "Foundation/LogStream.h"
#include "Foundation/PercentEncoding.h"
#include "Foundation/StreamFormats.h"

DownloadIdentifier::DownloadIdentifier( std::string const& name,
                                        std::string const& hashName,
                                        DownloadChunkID const& root,
                                        std::vector<std::uint64_t> const& planeSizes )
    : m_name( name ), m_hashName( hashName ), m_root( root ), m_planeSizes( planeSizes ) {}

void DownloadIdentifier::swap( DownloadIdentifier& other ) noexcept {
    m_name.swap( other.m_name );
    m_hashName.swap( other.m_hashName );
    std::swap( m_root, other.m_root );
    m_planeSizes.swap( other.m_planeSizes );
}

std::uint64_t DownloadIdentifier::DataSize() const {
    return m_planeSizes.empty() ? 0 : m_planeSizes[0];
}

namespace {

std::uint64_t CheckedSum( std::vector<std::uint64_t>::const_iterator first,
                          std::vector<std::uint64_t>::const_iterator last ) {
    std::uint64_t sum = 0;
    for ( ; first != last; ++first ) {
        if ( __builtin_add_overflow( sum, *first, &sum ) ) {
            throw DownloadSizeOverflow();
        }
    }
    return sum;
}

std::size_t const kMaximumPlanes = DownloadDepthInfo::kMaximumDepth + 1;

}  // namespace

std::uint64_t DownloadIdentifier::MapSize() const {
    return m_planeSizes.empty() ? 0 : CheckedSum( m_planeSizes.begin() + 1, m_planeSizes.end() );
}

std::uint64_t DownloadIdentifier::TotalSize() const {
    return CheckedSum( m_planeSizes.begin(), m_planeSizes.end() );
}

bool IsWellFormedDownloadIdentifier( DownloadIdentifier const& id ) {
    std::vector<std::uint64_t> const& sizes = id.PlaneSizes();
    if ( sizes.empty() ) {
        return id == DownloadIdentifier();
    }
    if ( sizes.size() > kMaximumPlanes ||
         sizes.size() != BestDownloadDepthForSize( sizes[0] ).Depth() + 1u ) {
        return false;
    }
    std::uint64_t total = 0;
    for ( std::uint64_t size : sizes ) {
        if ( __builtin_add_overflow( total, size, &total ) ) {
            return false;
        }
    }
    return true;
}

bool operator<( DownloadIdentifier const& a, DownloadIdentifier const& b ) {
    // std::string compares through char_traits<char>, which orders bytes as unsigned values.
    return std::tie( a.m_name, a.m_hashName, a.m_root, a.m_planeSizes ) <
           std::tie( b.m_name, b.m_hashName, b.m_root, b.m_planeSizes );
}

std::ostream& operator<<( std::ostream& stream, DownloadIdentifier const& id ) {
    stream << PercentEncodeString( id.Name(), false ) << '\n'
           << PercentEncodeString( id.HashName(), false ) << "  " << id.RootChunkID() << '\n'
           << id.PlaneSizes().size() << "  ";
    for ( std::uint64_t size : id.PlaneSizes() ) {
        if ( !stream ) {
            break;
        }
        stream << ' ' << size;
    }
    return stream << '\n';
}

std::istream& operator>>( std::istream& stream, DownloadIdentifier& id ) {
    std::string name, hashName;
    DownloadChunkID root;
    std::uint32_t count = 0;
    stream >> std::ws >> name >> hashName >> root >> count;
    if ( count > kMaximumPlanes ) {
        stream.setstate( std::ios::failbit );
        return stream;
    }
    // Sizes are read one at a time: the count comes from outside and sizes nothing.
    std::vector<std::uint64_t> sizes;
    for ( std::uint32_t i = 0; i < count && stream; ++i ) {
        std::uint64_t size = 0;
        if ( stream >> size ) {
            sizes.push_back( size );
        }
    }
    if ( stream.fail() ) {
        return stream;
    }
    DownloadIdentifier read( PercentDecodeString( name, false ),
                             PercentDecodeString( hashName, false ), root, sizes );
    if ( !IsWellFormedDownloadIdentifier( read ) ) {
        stream.setstate( std::ios::failbit );
        return stream;
    }
    id.swap( read );
    return stream;
}

std::istream& ReadDownloadIdentifierLines( std::istream& stream, DownloadIdentifier& id ) {
    std::string nameLine, rootLine, sizesLine;
    std::getline( stream, nameLine );
    std::getline( stream, rootLine );
    std::getline( stream, sizesLine );
    if ( stream.fail() ) {
        return stream;
    }
    std::size_t const space = rootLine.find( ' ' );
    std::size_t const rootStart = rootLine.find_first_not_of( ' ', space );
    std::istringstream sizesText( sizesLine );
    std::uint32_t count = 0;
    std::vector<std::uint64_t> sizes;
    bool wellFormed =
        space != std::string::npos && bool( sizesText >> count ) && count <= kMaximumPlanes;
    for ( std::uint32_t i = 0; wellFormed && i < count; ++i ) {
        std::uint64_t size = 0;
        wellFormed = bool( sizesText >> size );
        sizes.push_back( size );
    }
    std::string rest;
    if ( !wellFormed || sizesText >> rest ) {
        stream.setstate( std::ios::failbit );
        return stream;
    }
    std::vector<std::uint8_t> const root =
        HexDecode( rootStart == std::string::npos ? std::string() : rootLine.substr( rootStart ) );
    DownloadIdentifier read( PercentDecodeString( nameLine, false ),
                             PercentDecodeString( rootLine.substr( 0, space ), false ),
                             DownloadChunkID( AllAsArray( root ) ), sizes );
    if ( !IsWellFormedDownloadIdentifier( read ) ) {
        stream.setstate( std::ios::failbit );
        return stream;
    }
    id.swap( read );
    return stream;
}

LogStream& operator<<( LogStream& stream, DownloadIdentifier const& id ) {
    std::ostringstream text;
    text << id;
    return stream << text.str();
}

namespace {

UnsignedDecimal const kField{ 20 };

}  // namespace

OutStream& operator<<( OutStream& out, DownloadIdentifier const& id ) {
    out << id.Name() << id.HashName() << id.RootChunkID();
    WriteFormattedUIntMax( out, kField, id.PlaneSizes().size() );
    out.WriteLiteral( "{" );
    for ( std::uint64_t size : id.PlaneSizes() ) {
        WriteFormattedUIntMax( out, kField, size );
    }
    out.WriteLiteral( "}" );
    return out;
}

InStream& operator>>( InStream& in, DownloadIdentifier& id ) {
    std::string name, hashName;
    DownloadChunkID root;
    in >> name >> hashName >> root;
    std::uint64_t const count =
        ReadFormattedUIntMax( in, kField, std::numeric_limits<std::uint64_t>::max() );
    if ( count > kMaximumPlanes ) {
        throw InvalidDownloadIdentifier();
    }
    in.MatchLiteral( "{" );
    std::vector<std::uint64_t> sizes;
    for ( std::uint64_t i = 0; i < count; ++i ) {
        sizes.push_back(
            ReadFormattedUIntMax( in, kField, std::numeric_limits<std::uint64_t>::max() ) );
    }
    in.MatchLiteral( "}" );
    DownloadIdentifier read( name, hashName, root, sizes );
    if ( !IsWellFormedDownloadIdentifier( read ) ) {
        throw InvalidDownloadIdentifier();
    }
    id.swap( read );
    return in;
}

boost::filesystem::path MakeDownloadFilePath( boost::filesystem::path const& folder,
                                              DownloadIdentifier const& id,
                                              unsigned planeIndex ) {
    static char const kAlphabet[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string fileName;
    std::vector<std::uint8_t> const& root = id.RootChunkID().Bytes();
    for ( std::size_t i = 0; i < root.size() && i < 16; ++i ) {
        fileName += kAlphabet[root[i] % 62];
    }
    fileName += '-';
    fileName += char( 'a' + ( id.PlaneSizes().size() - 1 ) % 26 );
    fileName += char( 'a' + planeIndex % 26 );
    fileName += '-';
    for ( char c : id.Name() ) {
        bool const keep =
            ( c >= 'a' && c <= 'z' ) || ( c >= 'A' && c <= 'Z' ) || ( c >= '0' && c <= '9' );
        fileName += keep ? c : '_';
    }
    return folder / fileName;
}
