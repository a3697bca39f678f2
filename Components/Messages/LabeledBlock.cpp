// LabeledBlock.cpp - labelled and authenticated blocks and the carried protocol-buffer message.

#include "Messages/LabeledBlock.h"

#include <cstring>
#include <utility>

LabeledBlock::LabeledBlock( Range<std::uint8_t const*> octets ) {
    SetOctetsWithLength( octets );
}

LabeledBlock::LabeledBlock( LabeledBlock const& other ) {
    SetOctetsWithLength( other.Data() );
}

LabeledBlock& LabeledBlock::operator=( LabeledBlock const& other ) {
    SetOctetsWithLength( other.Data() );
    return *this;
}

void LabeledBlock::SetOctetsWithLength( Range<std::uint8_t const*> octets ) {
    if ( octets.empty() ) {
        m_size = 0;
        m_lengthSize = 0;
        return;
    }
    std::uint32_t contentLength = 0;
    SplitRange<std::uint8_t const*> buffer =
        FieldOperator<BigEndian, std::uint32_t>::Read( octets, BigEndian( 32 ), contentLength );
    // clang-format off
    KORVEL_ASSERT( Exact< ConstOctetRange::size_type > ( contentLength ) == buffer.Aft().size() );
    // clang-format on
    if ( octets.size() > MAX_DATAGRAM_ON_STREAM_SIZE ) {
        throw OutputRangeTooSmall();
    }
    if ( octets.begin() != m_octets.data() ) {
        std::memmove( m_octets.data(), octets.begin(), octets.size() );
    }
    m_size = octets.size();
    m_lengthSize = 4;
}

AuthenticatedBlock::AuthenticatedBlock( AuthenticatedBlock const& other )
    : m_block( other.m_block ) {
    SetToken( other.Token() );
}

AuthenticatedBlock& AuthenticatedBlock::operator=( AuthenticatedBlock const& other ) {
    if ( this != &other ) {
        m_block = other.m_block;
        SetToken( other.Token() );
    }
    return *this;
}

void AuthenticatedBlock::SetToken( Range<std::uint8_t const*> token ) {
    if ( token.empty() ) {
        m_token = Range<std::uint8_t const*>();
        return;
    }
    if ( token.size() > kTokenCapacity ) {
        std::vector<std::uint8_t> copy( token.begin(), token.end() );
        m_tokenHeap.swap( copy );
        m_token = AllAsArray( std::as_const( m_tokenHeap ) );
        return;
    }
    if ( token.begin() != m_tokenOctets.data() ) {
        std::memmove( m_tokenOctets.data(), token.begin(), token.size() );
    }
    m_token =
        Range<std::uint8_t const*>( m_tokenOctets.data(), m_tokenOctets.data() + token.size() );
}

SplitRange<std::uint8_t*> FieldOperator<HypothesisProtocol_1, LabeledBlock>::Write(
    SplitRange<std::uint8_t*> buffer, HypothesisProtocol_1 const&, LabeledBlock const& value ) {
    if ( value.Data().size() > buffer.Aft().size() ) {
        throw OutputRangeTooSmall();
    }
    return buffer << value.Data();
}

namespace {

// The 4 + L octets of a labelled block at the front of the input.
Range<std::uint8_t const*> PeekLabeledBlock( SplitRange<std::uint8_t const*> buffer ) {
    std::uint32_t length = 0;
    SplitRange<std::uint8_t const*> rest =
        FieldOperator<BigEndian, std::uint32_t>::Read( buffer, BigEndian( 32 ), length );
    if ( length > rest.Aft().size() ) {
        throw InputRangeTooSmall();
    }
    return Range<std::uint8_t const*>( buffer.Split(), rest.Split() + length );
}

}  // namespace

SplitRange<std::uint8_t const*> FieldOperator<HypothesisProtocol_1, LabeledBlock>::Read(
    SplitRange<std::uint8_t const*> buffer, HypothesisProtocol_1 const&, LabeledBlock& value ) {
    Range<std::uint8_t const*> const octets = PeekLabeledBlock( buffer );
    value.SetOctetsWithLength( octets );
    return buffer.Advance( octets.size() );
}

SplitRange<std::uint8_t*> FieldOperator<HypothesisProtocol_1, AuthenticatedBlock>::Write(
    SplitRange<std::uint8_t*> buffer,
    HypothesisProtocol_1 const& protocol,
    AuthenticatedBlock const& value ) {
    buffer =
        FieldOperator<HypothesisProtocol_1, LabeledBlock>::Write( buffer, protocol, value.Block() );
    return WriteOctetRangeWithLength( buffer, value.Token() );
}

SplitRange<std::uint8_t const*> FieldOperator<HypothesisProtocol_1, AuthenticatedBlock>::Read(
    SplitRange<std::uint8_t const*> buffer,
    HypothesisProtocol_1 const&,
    AuthenticatedBlock& value ) {
    Range<std::uint8_t const*> const octets = PeekLabeledBlock( buffer );
    if ( octets.size() > MAX_DATAGRAM_ON_STREAM_SIZE ) {
        throw OutputRangeTooSmall();
    }
    Range<std::uint8_t const*> token;
    SplitRange<std::uint8_t const*> rest =
        ReadOctetRangeWithLength( buffer.Advanced( octets.size() ), token );
    value.Block().SetOctetsWithLength( octets );
    value.SetToken( token );
    return rest;
}

SplitRange<std::uint8_t*> FieldOperator<HypothesisProtocol_1, Protobuf314Message>::Write(
    SplitRange<std::uint8_t*> buffer,
    HypothesisProtocol_1 const& protocol,
    Protobuf314Message const& data ) {
    buffer = FieldOperator<HypothesisProtocol_1, std::uint64_t>::Write( buffer, protocol,
                                                                        data.data.size() );
    KORVEL_ASSERT( data.data.size() <= buffer.Aft().size() );
    return buffer << AsOctets( data.data );
}

SplitRange<std::uint8_t const*> FieldOperator<HypothesisProtocol_1, Protobuf314Message>::Read(
    SplitRange<std::uint8_t const*> buffer,
    HypothesisProtocol_1 const& protocol,
    Protobuf314Message& data ) {
    unsigned size = 0;
    SplitRange<std::uint8_t const*> remainder =
        FieldOperator<HypothesisProtocol_1, unsigned>::Read( buffer, protocol, size );
    KORVEL_ASSERT( remainder.Aft().size() >= size );
    data.data.assign( reinterpret_cast<char const*>( remainder.Split() ), size );
    return remainder.Advance( size );
}

void AuthenticatedBlock::CreateToken( AuthenticationCreator& creator ) {
    std::size_t const maximum = creator.MaximumTokenSize();
    Range<std::uint8_t*> room;
    if ( maximum <= kTokenCapacity ) {
        room = Range<std::uint8_t*>( m_tokenOctets.data(), m_tokenOctets.data() + maximum );
    } else {
        m_tokenHeap.assign( maximum, 0 );
        room = AllAsArray( m_tokenHeap );
    }
    SplitRange<std::uint8_t*> const written =
        creator.CreateToken( SplitRange<std::uint8_t*>( room ), m_block.Data() );
    m_token = written.Fore();
}

void Verify( AuthenticatedBlock const& block, AuthenticationVerifier& verifier ) {
    verifier.Verify( block.Token(), block.Block().Data() );
}

SplitRange<std::uint8_t*> WriteAuthenticationTokenWithLength( SplitRange<std::uint8_t*> out,
                                                              AuthenticationCreator& creator,
                                                              Range<std::uint8_t const*> data ) {
    std::uint8_t* const placeholder = out.Split();
    out = FieldOperator<BigEndian, std::uint32_t>::Write( out, BigEndian( 32 ), 0 );
    std::uint8_t* const start = out.Split();
    out = creator.CreateToken( out, data );
    unsigned const size = Narrow<unsigned>( std::size_t( out.Split() - start ) );
    FieldOperator<BigEndian, std::uint32_t>::Write(
        SplitRange<std::uint8_t*>( placeholder, placeholder, start ), BigEndian( 32 ), size );
    return out;
}
