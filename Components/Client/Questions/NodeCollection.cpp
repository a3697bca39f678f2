// NodeCollection.cpp - nodes, per-question records, their cleaning and the node-state text.

#include "Client/Questions/NodeCollection.h"

#include <algorithm>
#include <istream>
#include <ostream>
#include <sstream>

#include "Client/Questions/ObservationText.h"
#include "Messages/HypothesisProtocol.h"

namespace {

// Last answers go a minute after their question expires; seen copies ten minutes after.
TimeDifference const ANSWER_GRACE( 60 );
TimeDifference const SEEN_GRACE( 600 );
// A peer's expiry counts at most this far ahead, so its copies cannot be kept for ever.
TimeDifference const LONGEST_EXPIRY_AHEAD( 86400 );

constexpr std::uint64_t MIN_ANSWER_BUFFER = 1024;

bool IsBlank( std::string const& line ) {
    return line.find_first_not_of( " \t\r\n" ) == std::string::npos;
}

// The numbers of a line, when it holds nothing else.
std::vector<std::uint64_t> Numbers( std::string const& line ) {
    std::istringstream in( line );
    std::vector<std::uint64_t> numbers;
    std::uint64_t n = 0;
    while ( in >> n ) {
        numbers.push_back( n );
    }
    if ( !in.eof() ) {
        numbers.clear();
    }
    return numbers;
}

}  // namespace

void Node::swap( Node& other ) noexcept {
    swap( other.address, other.histories );
}

void Node::swap( std::uint32_t& otherAddress,
                 ObservationHistoryCollection& otherHistories ) noexcept {
    std::swap( address, otherAddress );
    histories.swap( otherHistories );
}

void NodeCollection::AddNode( std::uint32_t address, Node const& node ) {
    if ( !m_nodes.emplace( address, node ).second ) {
        throw NodeAddressIsTaken();
    }
    m_nodeOrder.push_back( address );
}

Node& NodeCollection::AddressToNode( std::uint32_t address ) {
    auto const found = m_nodes.find( address );
    if ( found == m_nodes.end() ) {
        throw NoSuchNode();
    }
    return found->second;
}

Node const& NodeCollection::AddressToNode( std::uint32_t address ) const {
    return const_cast<NodeCollection&>( *this ).AddressToNode( address );
}

std::uint32_t NodeCollection::DefaultNodeAddress() const {
    if ( m_nodeOrder.empty() ) {
        throw NoSuchNode();
    }
    return m_nodeOrder.front();
}

Node& NodeCollection::GetDefaultNode() {
    return AddressToNode( DefaultNodeAddress() );
}

Node const& NodeCollection::GetDefaultNode() const {
    return AddressToNode( DefaultNodeAddress() );
}

Interval<AbsoluteTime> NodeCollection::NextCleaning() const {
    Interval<AbsoluteTime> next = NeverCleaned();
    for ( auto const& [address, node] : m_nodes ) {
        next = EarlierCleaning( next, node.NextCleaning() );
    }
    return next;
}

void NodeCollection::Clean( AbsoluteTime now ) {
    for ( auto& [address, node] : m_nodes ) {
        node.Clean( now );
    }

    AbsoluteTime const answerCutoff = now - ANSWER_GRACE;
    for ( auto i = m_lastAnswers.begin(); i != m_lastAnswers.end(); ) {
        if ( i->second.answer.Expiration() > answerCutoff ) {
            ++i;
        } else {
            m_answerOrder.erase( i->second.sequence );
            i = m_lastAnswers.erase( i );
        }
    }
    std::erase_if( m_firstSeenTimes,
                   [&]( auto const& e ) { return !m_lastAnswers.contains( e.first ); } );
    std::erase_if( m_diffCheckTimes,
                   [&]( auto const& e ) { return !m_lastAnswers.contains( e.first ); } );

    AbsoluteTime const seenCutoff = now - SEEN_GRACE;
    AbsoluteTime const latestExpiry = now + LONGEST_EXPIRY_AHEAD;
    for ( auto i = m_messageIDTimes.begin(); i != m_messageIDTimes.end(); ) {
        // NaN fails the comparison and goes too.
        if ( i->second > seenCutoff ) {
            i->second = std::min( i->second, latestExpiry );
            ++i;
        } else {
            m_seenMessageIDs.erase( i->first );
            i = m_messageIDTimes.erase( i );
        }
    }
    std::erase_if( m_seenMessageIDs,
                   [&]( auto const& e ) { return !m_messageIDTimes.contains( e.first ); } );
}

QueryMessage const* NodeCollection::GetLastAnswer( std::uint32_t questionID ) const {
    auto const found = m_lastAnswers.find( questionID );
    return found == m_lastAnswers.end() ? nullptr : &found->second.answer;
}

void NodeCollection::SetLastAnswer( QueryMessage const& question, bool verified ) {
    if ( !verified ) {
        return;
    }
    std::uint64_t const sequence = m_nextSequence++;
    auto const [entry, inserted] =
        m_lastAnswers.insert_or_assign( question.QuestionID(), StoredAnswer{ question, sequence } );
    (void)inserted;
    std::erase_if( m_answerOrder,
                   [&]( auto const& e ) { return e.second == question.QuestionID(); } );
    m_answerOrder.emplace( sequence, question.QuestionID() );
    while ( m_lastAnswers.size() > MAX_LAST_ANSWERS ) {
        auto const oldest = m_answerOrder.begin();
        m_lastAnswers.erase( oldest->second );
        m_answerOrder.erase( oldest );
    }
}

std::vector<std::uint32_t> NodeCollection::LastAnswerQuestionIDs() const {
    std::vector<std::uint32_t> ids;
    ids.reserve( m_lastAnswers.size() );
    for ( auto const& entry : m_lastAnswers ) {
        ids.push_back( entry.first );
    }
    return ids;
}

bool NodeCollection::IsDuplicateMessage( std::uint32_t questionID,
                                         std::uint32_t first,
                                         std::uint32_t second ) const {
    auto const found = m_seenMessageIDs.find( questionID );
    return found != m_seenMessageIDs.end() && found->second.contains( MessageID( first, second ) );
}

void NodeCollection::RecordNewMessageID( std::uint32_t questionID,
                                         std::uint32_t first,
                                         std::uint32_t second,
                                         AbsoluteTime time ) {
    m_messageIDTimes[questionID] = time;
    m_seenMessageIDs[questionID].emplace( first, second );
}

void NodeCollection::MarkTimeFirstSeen( std::uint32_t questionID, AbsoluteTime time ) {
    m_firstSeenTimes.emplace( questionID, time );
}

AbsoluteTime NodeCollection::GetTimeFirstSeen( std::uint32_t questionID ) const {
    auto const found = m_firstSeenTimes.find( questionID );
    return found == m_firstSeenTimes.end() ? AbsoluteTime( 0 ) : found->second;
}

void NodeCollection::ClearTimeFirstSeen( std::uint32_t questionID ) {
    m_firstSeenTimes.erase( questionID );
}

void NodeCollection::MarkLastContributionTime( std::uint32_t key, AbsoluteTime time ) {
    m_lastContributionTimes[key] = time;
}

AbsoluteTime NodeCollection::GetLastContributionTime( std::uint32_t key ) const {
    auto const found = m_lastContributionTimes.find( key );
    return found == m_lastContributionTimes.end() ? AbsoluteTime( 0 ) : found->second;
}

void NodeCollection::SetDiffCheckTime( std::uint32_t questionID, AbsoluteTime time ) {
    m_diffCheckTimes[questionID] = time;
}

std::optional<AbsoluteTime> NodeCollection::GetDiffCheckTime( std::uint32_t questionID ) const {
    auto const found = m_diffCheckTimes.find( questionID );
    return found == m_diffCheckTimes.end() ? std::nullopt : std::optional( found->second );
}

std::ostream& operator<<( std::ostream& stream, NodeCollection const& c ) {
    for ( std::uint32_t address : c.m_nodeOrder ) {
        Node const& node = c.m_nodes.at( address );
        stream << address << '\n' << node.address << '\n' << node.histories;
    }
    stream << '\n';

    std::uint64_t largest = MIN_ANSWER_BUFFER;
    for ( auto const& [id, stored] : c.m_lastAnswers ) {
        largest = std::max<std::uint64_t>( largest, stored.answer.SizeLimit() );
    }
    // The size limit is any peer's 32-bit field: never size a buffer by it beyond the cap.
    std::uint64_t const bufferSize =
        std::min( largest + MIN_ANSWER_BUFFER, NodeCollection::MAX_ANSWER_BUFFER_SIZE );
    stream << c.m_lastAnswers.size() << ' ' << bufferSize << '\n';

    std::vector<std::uint8_t> buffer( bufferSize - 1 );
    for ( auto const& [id, stored] : c.m_lastAnswers ) {
        SplitRange<std::uint8_t*> const written =
            HypothesisFields::Put( SplitRange<std::uint8_t*>( Range<std::uint8_t*>(
                                       buffer.data(), buffer.data() + buffer.size() ) ),
                                   stored.answer );
        stream << written.Fore().size() << '\n';
        stream.write( reinterpret_cast<char const*>( buffer.data() ),
                      static_cast<std::streamsize>( written.Fore().size() ) );
    }
    return stream << '\n';
}

std::istream& operator>>( std::istream& stream, NodeCollection& c ) {
    NodeCollection read;
    std::string line;
    std::vector<std::uint64_t> header;
    // Node lines hold one number, the answers' header two; blank lines between are skipped.
    while ( std::getline( stream, line ) ) {
        if ( IsBlank( line ) ) {
            continue;
        }
        std::vector<std::uint64_t> const numbers = Numbers( line );
        if ( numbers.size() == 1 && numbers[0] <= 0xFFFFFFFFu ) {
            Node node;
            std::uint32_t nodeAddress = 0;
            if ( stream >> nodeAddress >> node.histories ) {
                node.address = nodeAddress;
            }
            read.AddNode( static_cast<std::uint32_t>( numbers[0] ), node );
            continue;
        }
        header = numbers;
        break;
    }
    if ( header.size() != 2 || header[1] > NodeCollection::MAX_ANSWER_BUFFER_SIZE ) {
        stream.setstate( std::ios::failbit );
        return stream;
    }
    std::uint64_t const count = header[0];
    std::uint64_t const bufferSize = header[1];
    std::vector<std::uint8_t> buffer( bufferSize );
    for ( std::uint64_t i = 0; i < count && stream; ++i ) {
        std::size_t length = 0;
        if ( !std::getline( stream, line ) ) {
            break;
        }
        if ( !line.empty() ) {
            std::vector<std::uint64_t> const numbers = Numbers( line );
            if ( numbers.size() != 1 ) {
                stream.setstate( std::ios::failbit );
                break;
            }
            if ( bufferSize == 0 || numbers[0] > bufferSize - 1 ) {
                throw QueryMessageBufferTooSmall();
            }
            length = static_cast<std::size_t>( numbers[0] );
            stream.read( reinterpret_cast<char*>( buffer.data() ),
                         static_cast<std::streamsize>( length ) );
            if ( !stream ) {
                break;
            }
        }
        QueryMessage answer;
        HypothesisFields::Get( SplitRange<std::uint8_t const*>( Range<std::uint8_t const*>(
                                   buffer.data(), buffer.data() + length ) ),
                               answer );
        read.SetLastAnswer( answer, true );
    }
    if ( !stream.fail() ) {
        c = std::move( read );
    }
    return stream;
}

std::string WriteNodeState( NodeCollection const& c ) {
    std::ostringstream text;
    text << c;
    return text.str();
}

bool ReadNodeState( std::string const& text, NodeCollection& c ) {
    std::istringstream in( text );
    in >> c;
    return !in.fail();
}
