// RegistrationSupport.cpp - exception texts, kept blocks and the decimal texts.

#include "Server/Registration/RegistrationSupport.h"

#include <limits>
#include <locale>
#include <new>
#include <sstream>

#include "Messages/LabeledBlock.h"
#include "Runtime/Mutex.h"
#include "Runtime/StopInterface.h"
#include "SQLAccess/SACommand.h"
#include "Server/Database/DatabaseConnectionPool.h"
#include "Server/Database/KorvelDatabaseQuery.h"
#include "Server/Database/SQLConnector.h"
#include "Network/MessageEndpoint.h"
#include "Network/SocketAddress.h"

ReferencedSensorNotFound::ReferencedSensorNotFound( std::string const& detail )
    : DetailedException(
          "ReferencedSensorNotFound: A sensor associated with this question or action could not "
          "be found. " +
          detail ) {}

ActionPackageFileNotFound::ActionPackageFileNotFound( std::string const& detail )
    : DetailedException(
          "ActionPackageFileNotFound: A package file associated with this action could not be "
          "found. " +
          detail ) {}

ActionPackageNotFound::ActionPackageNotFound( std::string const& detail )
    : DetailedException( "ActionPackageNotFound: The package associated with this action wasn't "
                         "found. " +
                         detail ) {}

UndefinedGroup::UndefinedGroup( std::string const& detail )
    : DetailedException( "UndefinedGroup: The expected group was not found or not defined. " +
                         detail ) {}

NoMaxAgeFound::NoMaxAgeFound( std::string const& detail )
    : DetailedException( "NoMaxAgeFound: The sensor requested has no max age defined. " +
                         detail ) {}

void CheckOutputRangeFilled( SplitRange<std::uint8_t*> const& range ) {
    if ( !range.Aft().empty() ) {
        throw OutputRangeTooBig();
    }
}

std::unique_ptr<std::uint32_t[]> AllocateUIntArray( std::size_t n ) {
    if ( n > std::numeric_limits<std::size_t>::max() / sizeof( std::uint32_t ) ) {
        throw std::bad_alloc();
    }
    return std::unique_ptr<std::uint32_t[]>( new std::uint32_t[n] );
}

namespace {

template <typename T>
std::string DecimalText( T value ) {
    std::locale const global;
    if ( global == std::locale::classic() ) {
        return std::to_string( value );
    }
    std::ostringstream text;
    text.imbue( global );
    text << value;
    return text.str();
}

}  // namespace

std::string UIntToString( std::uint32_t value ) {
    return DecimalText( value );
}

std::string ULongToString( std::uint64_t value ) {
    return DecimalText( value );
}

namespace {

bool SameIP6Form( SocketAddress const& a, SocketAddress const& b ) {
    return a.Family().HasIP6( a.Storage() ) && b.Family().HasIP6( b.Storage() ) &&
           a.Family().IP6( a.Storage() ).Address() == b.Family().IP6( b.Storage() ).Address();
}

}  // namespace

std::string MakeAgentLabel( std::string const& hostName,
                            SocketAddress const& reported,
                            MessageEndpoint const& endpoint ) {
    std::string label;
    try {
        label = hostName;
        label += ": ";
        label += reported.ToString();
        SocketAddress const& nat = endpoint.GetSendAddress().NATAddress();
        if ( !SameIP6Form( reported, nat ) ) {
            label += ":";
            label += nat.ToString();
        }
    } catch ( ... ) {
    }
    return label;
}

KeptSignedBlock::KeptSignedBlock( AuthenticatedBlock const& block ) {
    Range<std::uint8_t const*> const labelled = block.Block().Data();
    // Room for the token's length, however the protocol writes it; trimmed below.
    m_octets.resize( labelled.size() + 8 + block.Token().size() );
    SplitRange<std::uint8_t*> out( Range<std::uint8_t*>( m_octets.data(),
                                                         m_octets.data() + m_octets.size() ) );
    out = FieldOperator<HypothesisProtocol_1, AuthenticatedBlock>::Write( out, HypothesisProtocol_1(),
                                                                          block );
    m_octets.resize( out.Fore().size() );
}

AuthenticatedBlock KeptSignedBlock::ToAuthenticatedBlock() const {
    AuthenticatedBlock block;
    if ( !m_octets.empty() ) {
        FieldOperator<HypothesisProtocol_1, AuthenticatedBlock>::Read(
            SplitRange<std::uint8_t const*>( Octets() ), HypothesisProtocol_1(), block );
    }
    return block;
}

SplitRange<std::uint8_t*> FieldOperator<HypothesisProtocol_1, KeptSignedBlock>::Write(
    SplitRange<std::uint8_t*> buffer, HypothesisProtocol_1 const&, KeptSignedBlock const& block ) {
    return buffer << block.Octets();
}

bool StoreSignatureTokens( DatabaseConnectionPool& pool,
                           KorvelDatabaseQuery const& procedure,
                           char const* idName,
                           std::vector<std::pair<unsigned, std::string>> const& tokens,
                           StopInterface& stop ) {
    DatabaseConnectionPool::Connection connector = pool.GetConection();
    MutexLock const lock = LockMutex( connector->GetMutex() );
    if ( !connector->IsConnected( lock ) ) {
        connector->Reconnect( lock );
    }
    SAConnection& connection = connector->GetConnection( lock );
    SACommand command( &connection, procedure.Get( connection ) );
    for ( auto const& [id, token] : tokens ) {
        if ( stop.IsStopped() ) {
            return false;
        }
        command.Param( idName ).setAsLong() = static_cast<long>( id );
        KorvelDatabaseQuery::BindLongTextColumn( connection, command.Param( "token" ), token );
        command.Execute();
    }
    return true;
}
