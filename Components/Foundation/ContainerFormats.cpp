// ContainerFormats.cpp - the frames of one-line and multi-line containers.

#include "Foundation/ContainerFormats.h"

#include "Foundation/StreamFormats.h"

namespace {

constexpr UnsignedDecimal COUNT_FORMAT{ 20 };

}  // namespace

void WriteContainerOpening( OutStream& out, OneLineContainer const&, std::uint64_t count ) {
    WriteFormattedUIntMax( out, COUNT_FORMAT, count );
    out.WriteLiteral( "{" );
}

void WriteContainerOpening( OutStream& out, MultilineContainer const&, std::uint64_t count ) {
    WriteContainerOpening( out, OneLineContainer(), count );
    out.WriteLineBreak();
}

void WriteContainerClosing( OutStream& out, OneLineContainer const& ) {
    out.WriteLiteral( "}" );
}

void WriteContainerClosing( OutStream& out, MultilineContainer const& ) {
    out.WriteLiteral( "}" );
    out.WriteLineBreak();
}

std::uint64_t ReadContainerOpening( InStream& in, OneLineContainer const&, std::uint64_t max ) {
    std::uint64_t const count = ReadFormattedUIntMax( in, COUNT_FORMAT, max );
    in.MatchLiteral( "{" );
    return count;
}

std::uint64_t ReadContainerOpening( InStream& in, MultilineContainer const&, std::uint64_t max ) {
    std::uint64_t const count = ReadContainerOpening( in, OneLineContainer(), max );
    in.MatchLineBreak();
    return count;
}

void ReadContainerClosing( InStream& in, OneLineContainer const& ) {
    in.MatchLiteral( "}" );
}

void ReadContainerClosing( InStream& in, MultilineContainer const& ) {
    in.MatchLiteral( "}" );
    in.MatchLineBreak();
}
