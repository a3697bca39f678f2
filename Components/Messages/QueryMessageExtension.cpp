// QueryMessageExtension.cpp - the extension request and response carried inside a question.

#include <limits>

#include "Foundation/Base64.h"
#include "Messages/QueryMessageSize.h"
#include "Protobuf/QueryMessage314.pb.h"

void QueryMessage::EncodeToHashes( std::vector<unsigned char> const& bytes,
                                   std::vector<unsigned int>& words ) {
    unsigned const count = Narrow<unsigned>( bytes.size() );
    words.assign( ( ( bytes.size() + 3 ) / 4 ) + 1, 0 );
    words[0] = count;
    for ( std::size_t i = 0; i < bytes.size(); ++i ) {
        words[( i / 4 ) + 1] |= unsigned( bytes[i] ) << ( 8 * ( i % 4 ) );
    }
}

void QueryMessage::DecodeFromHashes( std::vector<unsigned int> const& words,
                                     std::vector<unsigned char>& bytes ) {
    if ( words.empty() ) {
        throw InvalidQueryMessageExtensionResponse();
    }
    for ( std::size_t i = 1; i < words.size(); ++i ) {
        for ( unsigned shift = 0; shift < 32; shift += 8 ) {
            bytes.push_back( static_cast<unsigned char>( words[i] >> shift ) );
        }
    }
    if ( words[0] < bytes.size() ) {
        bytes.resize( words[0] );
    }
}

void QueryMessage::SetExtensionRequest( QueryMessage314::Request const& request ) {
    std::string const serialized = request.SerializeAsString();
    FilterOperation const op( 0, 0, Base64Encode( AsOctets( serialized ) ), 0, AbsoluteTime( 0 ),
                              AbsoluteTime( 0 ), TimeDifference( 0 ) );
    m_managementRightsGroup = FilterGroup( { op }, {}, false, false, false );
    m_questionID = ExtensionQuestionID;
    m_selectWhatHashes.push_back( 0 );
    m_selectMaxAges.push_back( TimeDifference( 0 ) );
}

QueryMessage314::Request QueryMessage::GetExtensionRequest() const {
    if ( m_managementRightsGroup.ops.empty() ) {
        throw MissingQueryMessageExtensionRequest();
    }
    std::vector<std::uint8_t> decoded;
    try {
        decoded = Base64Decode( m_managementRightsGroup.ops.front().howString );
    } catch ( BasicException const& ) {
        throw InvalidQueryMessageExtensionRequest();
    }
    int const size = Narrow<int>( decoded.size() );
    QueryMessage314::Request request;
    if ( !request.ParseFromArray( decoded.data(), size ) ) {
        throw InvalidQueryMessageExtensionRequest();
    }
    return request;
}

void QueryMessage::SetExtensionResponse( QueryMessage314::Response const& response ) {
    std::size_t const size = response.ByteSizeLong();
    if ( size > std::size_t( std::numeric_limits<int>::max() ) ) {
        throw ConversionLostHugePositive<int, unsigned long>( size );
    }
    std::vector<unsigned char> bytes( size );
    if ( !response.SerializeToArray( bytes.data(), int( size ) ) ) {
        throw FailedToSerializeQueryMessageExtensionResponse();
    }
    SelectResult row;
    row.computerID = 0;
    row.pluralFlags = { 0x01 };
    row.pluralResults.emplace_back();
    EncodeToHashes( bytes, row.pluralResults.back() );
    m_selectResults.clear();
    m_selectResults.push_back( std::move( row ) );
}

void QueryMessage::GetExtensionResponse( QueryMessage314::Response& response ) const {
    if ( m_selectResults.empty() || m_selectResults.front().pluralResults.empty() ) {
        throw MissingQueryMessageExtensionResponse();
    }
    std::vector<unsigned char> bytes;
    DecodeFromHashes( m_selectResults.front().pluralResults.front(), bytes );
    int const size = Narrow<int>( bytes.size() );
    if ( !response.ParseFromArray( bytes.data(), size ) ) {
        throw InvalidQueryMessageExtensionResponse();
    }
}

bool QueryMessage::HasExtensionResponse() const {
    return !m_selectResults.empty();
}
