// DownloadProtocol.cpp - binary codecs of download names.

#include "Download/DownloadProtocol.h"

#include <algorithm>

#include "Foundation/BigEndian.h"

namespace {

BigEndian const kBits8( 8 );
BigEndian const kBits16( 16 );
BigEndian const kBits32( 32 );
BigEndian const kBits64( 64 );
std::uint32_t const kWideMarker = 0xFFFFFFFF;

template <typename T>
SplitRange<std::uint8_t*> PutInteger( SplitRange<std::uint8_t*> out,
                                      BigEndian const& bits,
                                      T value ) {
    return FieldOperator<BigEndian, T>::Write( out, bits, value );
}

template <typename T>
SplitRange<std::uint8_t const*> GetInteger( SplitRange<std::uint8_t const*> in,
                                            BigEndian const& bits,
                                            T& value ) {
    return FieldOperator<BigEndian, T>::Read( in, bits, value );
}

SplitRange<std::uint8_t const*> GetBytes( SplitRange<std::uint8_t const*> in,
                                          std::size_t length,
                                          Range<std::uint8_t const*>& bytes ) {
    auto [taken, rest] = Take( in, length );
    bytes = taken;
    return rest;
}

}  // namespace

SplitRange<std::uint8_t*> FieldOperator<DownloadProtocol, std::string>::Write(
    SplitRange<std::uint8_t*> out, DownloadProtocol const&, std::string const& value ) {
    out = PutInteger( out, kBits32, std::uint64_t( value.size() ) );
    return out << AsOctets( value );
}

SplitRange<std::uint8_t const*> FieldOperator<DownloadProtocol, std::string>::Read(
    SplitRange<std::uint8_t const*> in, DownloadProtocol const&, std::string& value ) {
    std::uint32_t length = 0;
    in = GetInteger( in, kBits32, length );
    Range<std::uint8_t const*> bytes;
    in = GetBytes( in, length, bytes );
    value.assign( reinterpret_cast<char const*>( bytes.begin() ), bytes.size() );
    return in;
}

SplitRange<std::uint8_t*> FieldOperator<DownloadProtocol, DownloadChunkID>::Write(
    SplitRange<std::uint8_t*> out, DownloadProtocol const&, DownloadChunkID const& value ) {
    out = PutInteger( out, kBits8, std::uint64_t( value.size() ) );
    return out << value.AsRange();
}

SplitRange<std::uint8_t const*> FieldOperator<DownloadProtocol, DownloadChunkID>::Read(
    SplitRange<std::uint8_t const*> in, DownloadProtocol const&, DownloadChunkID& value ) {
    std::uint8_t length = 0;
    in = GetInteger( in, kBits8, length );
    Range<std::uint8_t const*> bytes;
    in = GetBytes( in, length, bytes );
    value = DownloadChunkID( bytes );
    return in;
}

SplitRange<std::uint8_t*> FieldOperator<DownloadProtocol, std::vector<DownloadChunkID>>::Write(
    SplitRange<std::uint8_t*> out,
    DownloadProtocol const& protocol,
    std::vector<DownloadChunkID> const& value ) {
    out = PutInteger( out, kBits16, std::uint64_t( value.size() ) );
    for ( DownloadChunkID const& id : value ) {
        out = FieldOperator<DownloadProtocol, DownloadChunkID>::Write( out, protocol, id );
    }
    return out;
}

SplitRange<std::uint8_t const*> FieldOperator<DownloadProtocol, std::vector<DownloadChunkID>>::Read(
    SplitRange<std::uint8_t const*> in,
    DownloadProtocol const& protocol,
    std::vector<DownloadChunkID>& value ) {
    std::uint16_t count = 0;
    in = GetInteger( in, kBits16, count );
    // Every ID takes at least its length byte, so a count beyond the input is refused before
    // anything is reserved for it.
    if ( count > in.Aft().size() ) {
        throw InputRangeTooSmall();
    }
    std::vector<DownloadChunkID> read;
    read.reserve( count );
    for ( unsigned i = 0; i < count; ++i ) {
        DownloadChunkID id;
        in = FieldOperator<DownloadProtocol, DownloadChunkID>::Read( in, protocol, id );
        read.push_back( std::move( id ) );
    }
    value.swap( read );
    return in;
}

SplitRange<std::uint8_t*> FieldOperator<DownloadProtocol, DownloadIdentifier>::Write(
    SplitRange<std::uint8_t*> out,
    DownloadProtocol const& protocol,
    DownloadIdentifier const& value ) {
    out = FieldOperator<DownloadProtocol, std::string>::Write( out, protocol, value.Name() );
    out = FieldOperator<DownloadProtocol, std::string>::Write( out, protocol, value.HashName() );
    out = FieldOperator<DownloadProtocol, DownloadChunkID>::Write( out, protocol,
                                                                   value.RootChunkID() );
    std::vector<std::uint64_t> const& sizes = value.PlaneSizes();
    // The narrow form only when every size fits it: a wide plane after a narrow data size must
    // be sent wide too. A first size of the marker's value always goes wide.
    bool const narrow =
        sizes.empty() ||
        ( sizes[0] < kWideMarker &&
          std::all_of( sizes.begin(), sizes.end(),
                       []( std::uint64_t size ) { return size <= kWideMarker; } ) );
    if ( narrow ) {
        out = PutInteger( out, kBits8, std::uint64_t( sizes.size() ) );
        for ( std::uint64_t size : sizes ) {
            out = PutInteger( out, kBits32, Narrow<unsigned>( size ) );
        }
        return out;
    }
    out = PutInteger( out, kBits8, std::uint64_t( 2 * sizes.size() + 1 ) );
    out = PutInteger( out, kBits32, kWideMarker );
    for ( std::uint64_t size : sizes ) {
        out = PutInteger( out, kBits64, size );
    }
    return out;
}

SplitRange<std::uint8_t const*> FieldOperator<DownloadProtocol, DownloadIdentifier>::Read(
    SplitRange<std::uint8_t const*> in,
    DownloadProtocol const& protocol,
    DownloadIdentifier& value ) {
    std::string name, hashName;
    DownloadChunkID root;
    in = FieldOperator<DownloadProtocol, std::string>::Read( in, protocol, name );
    in = FieldOperator<DownloadProtocol, std::string>::Read( in, protocol, hashName );
    in = FieldOperator<DownloadProtocol, DownloadChunkID>::Read( in, protocol, root );
    std::uint8_t n = 0;
    in = GetInteger( in, kBits8, n );
    std::vector<std::uint64_t> sizes;
    if ( n != 0 ) {
        std::uint32_t first = 0;
        in = GetInteger( in, kBits32, first );
        // More sizes than a hash tree has planes are refused before they are read.
        if ( n > 2 * 6 + 1 ) {
            throw InvalidDownloadIdentifier();
        }
        if ( first != kWideMarker || n % 2 == 0 ) {
            sizes.push_back( first );
            for ( unsigned i = 1; i < n; ++i ) {
                std::uint32_t size = 0;
                in = GetInteger( in, kBits32, size );
                sizes.push_back( size );
            }
        } else {
            for ( unsigned i = 0; i < ( n - 1u ) / 2; ++i ) {
                std::uint64_t size = 0;
                in = GetInteger( in, kBits64, size );
                sizes.push_back( size );
            }
        }
    }
    DownloadIdentifier read( name, hashName, root, sizes );
    if ( !IsWellFormedDownloadIdentifier( read ) ) {
        throw InvalidDownloadIdentifier();
    }
    value.swap( read );
    return in;
}
