// SensorDiffHistoryFile.cpp - the text form of a sensor diff history kept beside the server.

#include "Server/Registration/SensorDiffHistoryFile.h"

#include <istream>
#include <limits>
#include <ostream>

#include "Foundation/ContainerFormats.h"
#include "Foundation/InStream.h"
#include "Foundation/OutStream.h"
#include "Foundation/StreamFormats.h"

namespace {

constexpr UnsignedDecimal kNumber{ 10 };

void WriteNumber( OutStream& out, std::uint32_t value ) {
    WriteFormattedUIntMax( out, kNumber, value );
}

std::uint32_t ReadNumber( InStream& in ) {
    return static_cast<std::uint32_t>(
        ReadFormattedUIntMax( in, kNumber, std::numeric_limits<std::uint32_t>::max() ) );
}

// The writer puts keys in ascending order, so anything else is damage.
void RequireAscending( bool first, std::uint32_t previous, std::uint32_t key ) {
    if ( !first && key <= previous ) {
        throw SensorDiffHistoryFileDamaged( "keys out of order at " + std::to_string( key ) );
    }
}

}  // namespace

SensorDiffHistoryFileDamaged::SensorDiffHistoryFileDamaged( std::string const& detail )
    : DetailedException( "Damaged sensor diff history file: " + detail ) {}

void WriteSensorDiffHistoryFile( std::ostream& stream, SensorDiffHistoryFile const& file ) {
    OutStreamToOStream out( stream, MakeStreamVersion( 2017, 5, 25 ) );
    MultilineContainer const lines;
    WriteFormatted( out, lines, file.superHashes,
                    []( OutStream& o, std::uint32_t hash ) { WriteNumber( o, hash ); } );
    WriteFormatted( out, lines, file.contents, [&lines]( OutStream& o, auto const& entry ) {
        o.WriteLiteral( "(" );
        WriteNumber( o, entry.first );
        o.WriteLiteral( "=>" );
        WriteFormatted( o, lines, entry.second, []( OutStream& p, auto const& pair ) {
            p.WriteLiteral( "(" );
            WriteNumber( p, pair.first );
            p.WriteLiteral( "=>" );
            WriteNumber( p, pair.second );
            p.WriteLiteral( ")" );
        } );
        o.WriteLiteral( ")" );
    } );
    WriteFormatted( out, lines, file.diffs, [&lines]( OutStream& o, auto const& entry ) {
        o.WriteLiteral( "(" );
        WriteNumber( o, entry.first );
        o.WriteLiteral( "=>" );
        WriteFormatted( o, lines, entry.second,
                        []( OutStream& p, std::uint32_t hash ) { WriteNumber( p, hash ); } );
        o.WriteLiteral( ")" );
    } );
    stream.flush();
    if ( !stream ) {
        throw OutStream::WriteFailed();
    }
}

SensorDiffHistoryFile ReadSensorDiffHistoryFile( std::istream& stream ) {
    InStreamFromIStream in( stream );
    MultilineContainer const lines;
    SensorDiffHistoryFile file;
    ReadFormatted( in, lines, [&file]( InStream& i ) { file.superHashes.push_back( ReadNumber( i ) ); } );
    ReadFormatted( in, lines, [&file, &lines]( InStream& i ) {
        i.MatchLiteral( "(" );
        std::uint32_t const key = ReadNumber( i );
        RequireAscending( file.contents.empty(), file.contents.empty() ? 0 : file.contents.rbegin()->first,
                          key );
        i.MatchLiteral( "=>" );
        std::map<std::uint32_t, std::uint32_t>& content = file.contents[key];
        ReadFormatted( i, lines, [&content]( InStream& j ) {
            j.MatchLiteral( "(" );
            std::uint32_t const name = ReadNumber( j );
            RequireAscending( content.empty(), content.empty() ? 0 : content.rbegin()->first, name );
            j.MatchLiteral( "=>" );
            content[name] = ReadNumber( j );
            j.MatchLiteral( ")" );
        } );
        i.MatchLiteral( ")" );
    } );
    ReadFormatted( in, lines, [&file, &lines]( InStream& i ) {
        i.MatchLiteral( "(" );
        std::uint32_t const key = ReadNumber( i );
        RequireAscending( file.diffs.empty(), file.diffs.empty() ? 0 : file.diffs.rbegin()->first, key );
        i.MatchLiteral( "=>" );
        std::set<std::uint32_t>& names = file.diffs[key];
        ReadFormatted( i, lines, [&names]( InStream& j ) {
            std::uint32_t const name = ReadNumber( j );
            RequireAscending( names.empty(), names.empty() ? 0 : *names.rbegin(), name );
            names.insert( name );
        } );
        i.MatchLiteral( ")" );
    } );
    if ( stream.peek() != std::char_traits<char>::eof() ) {
        throw SensorDiffHistoryFileDamaged( "text after the last container" );
    }
    return file;
}
