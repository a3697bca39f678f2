// UrlRequestHistory.cpp - the text form of the URL requests of local programs and their zip flags.

#include "Client/Downloads/UrlRequestHistory.h"

#include <istream>
#include <limits>
#include <ostream>

#include "Foundation/ContainerFormats.h"
#include "Foundation/InStream.h"
#include "Foundation/OutStream.h"
#include "Foundation/StreamFormats.h"
#include "Foundation/StreamVersion.h"

namespace {

constexpr UnsignedDecimal FLAG_FORMAT{ 10 };

}  // namespace

void WriteUrlRequestHistory( std::ostream& stream,
                             UrlRequestSet const& requests,
                             ZipFlagTable const& zipFlags ) {
    OutStreamToOStream out( stream, MakeStreamVersion( 2017, 5, 25 ) );
    WriteFormatted( out, MultilineContainer(), requests,
                    []( OutStream& s, std::pair<std::string, std::string> const& request ) {
                        s.WriteLiteral( "(" );
                        s << request.first;
                        s.WriteLiteral( "=>" );
                        s << request.second;
                        s.WriteLiteral( ")" );
                    } );
    WriteFormatted( out, MultilineContainer(), zipFlags,
                    []( OutStream& s, std::pair<std::string const, std::uint32_t> const& flag ) {
                        s.WriteLiteral( "(" );
                        s << flag.first;
                        s.WriteLiteral( "=>" );
                        WriteFormattedUIntMax( s, FLAG_FORMAT, flag.second );
                        s.WriteLiteral( ")" );
                    } );
    stream.flush();
    if ( !stream ) {
        throw OutStream::WriteFailed();
    }
}

void ReadUrlRequestHistory( std::istream& stream,
                            UrlRequestSet& requests,
                            ZipFlagTable& zipFlags ) {
    InStreamFromIStream in( stream );
    UrlRequestSet readRequests;
    ReadFormatted( in, MultilineContainer(), [&readRequests]( InStream& s ) {
        std::pair<std::string, std::string> request;
        s.MatchLiteral( "(" );
        s >> request.first;
        s.MatchLiteral( "=>" );
        s >> request.second;
        s.MatchLiteral( ")" );
        readRequests.insert( std::move( request ) );
    } );
    requests.swap( readRequests );

    ZipFlagTable readFlags;
    ReadFormatted( in, MultilineContainer(), [&readFlags]( InStream& s ) {
        std::string path;
        s.MatchLiteral( "(" );
        s >> path;
        s.MatchLiteral( "=>" );
        std::uint64_t const flag =
            ReadFormattedUIntMax( s, FLAG_FORMAT, std::numeric_limits<std::uint32_t>::max() );
        s.MatchLiteral( ")" );
        readFlags.emplace( std::move( path ), static_cast<std::uint32_t>( flag ) );
    } );
    zipFlags.swap( readFlags );
}
