// NodeState.cpp - saving and loading the node state, and the value system's settings.

#include "Client/NodeState.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <istream>
#include <ostream>
#include <sstream>
#include <streambuf>

#include <boost/filesystem/operations.hpp>
#include <boost/lexical_cast.hpp>

#include "Client/MainChildServiceOperations.h"
#include "Client/Questions/NodeCollection.h"
#include "Config/AppConfig.h"
#include "Config/AppConfigUtil.h"
#include "Cryptosystem/DataProtectionSerialization.h"
#include "Cryptosystem/ProtectedString.h"
#include "Foundation/Exceptions.h"
#include "Foundation/FileUtilities.h"
#include "Foundation/LogStream.h"
#include "Logging/ActivityCounters.h"
#include "Messages/HypothesisVolumeControls.h"
#include "Messages/StringHashMessage.h"
#include "Runtime/Thread.h"
#include "Runtime/ThreadModel.h"

namespace {

// Writes through a descriptor the caller owns; a failed write throws.
class DescriptorBuffer : public std::streambuf {
public:
    explicit DescriptorBuffer( int fd, std::string path )
        : m_fd( fd ), m_path( std::move( path ) ) {
        setp( m_buffer, m_buffer + sizeof m_buffer );
    }

    void Flush() {
        char const* p = pbase();
        while ( p < pptr() ) {
            ssize_t const n = ::write( m_fd, p, static_cast<std::size_t>( pptr() - p ) );
            if ( n < 0 ) {
                if ( errno == EINTR ) {
                    continue;
                }
                throw ErrnoException( "Failed to write file \"" + m_path + "\"", errno );
            }
            p += n;
        }
        setp( m_buffer, m_buffer + sizeof m_buffer );
    }

protected:
    int_type overflow( int_type c ) override {
        Flush();
        if ( !traits_type::eq_int_type( c, traits_type::eof() ) ) {
            *pptr() = traits_type::to_char_type( c );
            pbump( 1 );
        }
        return traits_type::not_eof( c );
    }

    int sync() override {
        Flush();
        return 0;
    }

private:
    int m_fd;
    std::string m_path;
    char m_buffer[65536];
};

class Descriptor {
public:
    explicit Descriptor( int fd ) : m_fd( fd ) {}

    ~Descriptor() {
        if ( m_fd >= 0 ) {
            ::close( m_fd );
        }
    }

    Descriptor( Descriptor const& ) = delete;
    Descriptor& operator=( Descriptor const& ) = delete;

    int Get() const { return m_fd; }

private:
    int m_fd;
};

// The temporary file: never reached through a link, readable by the agent's user only.
void WriteTemporaryFile( std::string const& tmp,
                         NodeStateCollection const& nodes,
                         bool protectedState ) {
    // Whatever a crash or anyone else left at the name goes first; a link is removed, not followed.
    boost::filesystem::remove( tmp );
    Descriptor fd(
        ::open( tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600 ) );
    if ( fd.Get() < 0 ) {
        throw ErrnoException( "Failed to open file \"" + tmp + "\"", errno );
    }
    DescriptorBuffer buffer( fd.Get(), tmp );
    std::ostream out( &buffer );
    out.exceptions( std::ios::badbit | std::ios::failbit );
    if ( protectedState ) {
        std::ostringstream text;
        nodes.WriteText( text );
        std::string plain = text.str();
        out << DataProtectionSerialization::MakeSerializedBlob( plain );
    } else {
        nodes.WriteText( out );
    }
    out.flush();
    buffer.Flush();
    if ( ::fsync( fd.Get() ) != 0 ) {
        throw ErrnoException( "Failed to sync file \"" + tmp + "\"", errno );
    }
}

void SyncFolderOf( std::string const& path ) {
    std::string const folder = boost::filesystem::path( path ).parent_path().string();
    Descriptor fd(
        ::open( folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC ) );
    if ( fd.Get() >= 0 ) {
        ::fsync( fd.Get() );
    }
}

// The file's content, not reached through a link.
std::string ReadWholeFile( std::string const& path ) {
    Descriptor fd( ::open( path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC ) );
    if ( fd.Get() < 0 ) {
        throw ErrnoException( "Failed to open file \"" + path + "\"", errno );
    }
    return FileUtils::ReadToEnd( fd.Get(), path );
}

bool Exists( std::string const& path ) {
    return boost::filesystem::exists( boost::filesystem::symlink_status( path ) );
}

std::string DecimalText( double value ) {
    return boost::lexical_cast<std::string>( value );
}

}  // namespace

void WriteNodeStateFile( std::string const& path,
                         NodeStateCollection const& nodes,
                         bool protectedState ) {
    KORVEL_LOG( 40, "Begin Save Node file." << std::endl );
    std::string const tmp = path + ".tmp";
    std::string const target = protectedState ? path + ".enc" : path;
    std::string const other = protectedState ? path : path + ".enc";
    try {
        WriteTemporaryFile( tmp, nodes, protectedState );
        KORVEL_LOG( 40, "Finished saving temp Node file." << std::endl );
    } catch ( ... ) {
        KORVEL_LOG( 0, "Node file not saved. Message: " << WhatOfCaughtException() << std::endl );
        return;
    }
    // The new file replaces the old one of its form in one step; the file of the other form
    // goes only once the new one is safely in place.
    if ( ::rename( tmp.c_str(), target.c_str() ) != 0 ) {
        int const error = errno;
        KORVEL_LOG( 0, "Rename temp file to node file failed: "
                           << ErrnoException( "Failed to rename \"" + tmp + "\"", error ).what()
                           << std::endl );
        return;
    }
    SyncFolderOf( target );
    try {
        if ( Exists( other ) ) {
            boost::filesystem::remove( other );
            SyncFolderOf( other );
        }
        KORVEL_LOG( 40, "Finished removing Node file." << std::endl );
    } catch ( ... ) {
        KORVEL_LOG( 0, "Remove node file failed: " << WhatOfCaughtException() << std::endl );
    }
    KORVEL_LOG( 40, "End Save Node file." << std::endl );
}

NodeStatePersistence::NodeStatePersistence( MainChildServiceOperations& services,
                                            ThreadModel const& threadModel )
    : m_services( services ), m_threadModel( threadModel ) {}

NodeStatePersistence::~NodeStatePersistence() {
    WaitForNodeStateSave();
}

void NodeStatePersistence::SaveNodeState( std::string const& path,
                                          NodeStateCollection const& nodes,
                                          bool protectedState ) {
    if ( m_saveInProgress.load() ) {
        return;
    }
    WaitForNodeStateSave();
    KORVEL_LOG( 40, "Begin Save Node copy." << std::endl );
    std::shared_ptr<NodeStateCollection const> copy = nodes.Clone();
    KORVEL_LOG( 40, "Launch Save Node thread." << std::endl );
    // Set before the thread starts, so that a save asked for at once after this one is dropped.
    m_saveInProgress.store( true );
    try {
        m_saveThread = m_threadModel.NewThread( [this, path, copy, protectedState] {
            WriteNodeStateFile( path, *copy, protectedState );
            m_saveInProgress.store( false );
        } );
    } catch ( ... ) {
        m_saveInProgress.store( false );
        throw;
    }
}

void NodeStatePersistence::WaitForNodeStateSave() {
    Owned<Thread*, DisposeByDeleting> thread( m_saveThread.Release() );
}

void NodeStatePersistence::LoadNodeState( std::string const& path,
                                          std::string const& computerIdKey,
                                          NodeStateCollection& nodes,
                                          bool protectedState ) {
    std::string const encrypted = path + ".enc";
    // A file of the other form is left by a save before protection changed.
    bool const readEncrypted = protectedState ? !Exists( path ) : Exists( encrypted );
    try {
        if ( readEncrypted ) {
            ProtectedString const text = DataProtectionSerialization::LoadSerializedBlobAsString(
                ReadWholeFile( encrypted ) );
            std::string const plain( text.GetUnsafeString().c_str(),
                                     text.GetUnsafeString().size() );
            text.ReleaseUnsafeString();
            std::istringstream in( plain );
            nodes.ReadText( in );
        } else {
            std::istringstream in( ReadWholeFile( path ) );
            nodes.ReadText( in );
        }
        KORVEL_LOG( 30, "Node file loaded with "
                            << static_cast<unsigned long>( nodes.NodeAddresses().size() )
                            << " nodes. " << std::endl );
    } catch ( ... ) {
        KORVEL_LOG( 0, "Node file loading error: " << WhatOfCaughtException() << std::endl );
    }

    AppConfig& settings = m_services.GetAppConfig();
    std::uint32_t computerId = 0;
    Potential<unsigned> const stored = settings.GetNumeric( computerIdKey );
    if ( stored.Exists() && stored.Get() != 0 ) {
        computerId = stored.Get();
    } else if ( !stored.Exists() && !nodes.NodeAddresses().empty() ) {
        computerId = nodes.DefaultNodeComputerId();
        settings.SetNumeric( computerIdKey, computerId );
        if ( computerId == 0 ) {
            computerId = m_services.GenerateNewComputerID( computerIdKey );
        }
    } else {
        computerId = m_services.GenerateNewComputerID( computerIdKey );
    }
    if ( nodes.NodeAddresses().empty() ) {
        nodes.AddNode( 0, computerId );
    }
    TheActivityCounters().Set( ActivityCounters::computerID, computerId );
    try {
        for ( std::uint32_t const address : nodes.NodeAddresses() ) {
            std::uint32_t const id = nodes.GetComputerId( address );
            if ( id != 0 && id != computerId ) {
                KORVEL_LOG( 0, "Node with address " << address << " has computer ID " << id
                                                    << " which dooes not match stored computer ID "
                                                    << computerId << ". Overriding" << std::endl );
            }
            nodes.SetComputerId( address, computerId );
        }
    } catch ( ... ) {
        KORVEL_LOG( 0, "Error setting computer IDs: " << WhatOfCaughtException() << std::endl );
    }
}

void NodeStatePersistence::SaveVolumeControls( HypothesisVolumeControls const& controls ) {
    std::pair<char const*, double> const values[] = {
        { "ValueThreshold", controls.valueThreshold },
        { "CorrelationDecisionHaste", controls.correlationDecisionHaste },
        { "CorrelationRequiredConfidence", controls.correlationRequiredConfidence },
        { "CorrelationThresholdMultiplier", controls.correlationThresholdMultiplier },
        { "CorrelationVolumeMultiplier", controls.correlationVolumeMultiplier },
        { "PrevalenceDecisionHaste", controls.prevalenceDecisionHaste },
        { "PrevalenceRequiredConfidence", controls.prevalenceRequiredConfidence },
        { "PrevalenceVolumeMultiplier", controls.prevalenceVolumeMultiplier },
    };
    AppConfig& settings = m_services.GetAppConfig();
    for ( auto const& [name, value] : values ) {
        m_services.SetIfChanged(
            settings, AppConfigUtil::Join( MainChildServiceOperations::ValueSystemKey(), name ),
            DecimalText( value ) );
    }
}

void NodeStatePersistence::SaveEventValues( std::map<EventID, double> const& values ) {
    AppConfig& settings = m_services.GetAppConfig();
    for ( auto const& [event, value] : values ) {
        if ( value == 0 && event.whatHash != 0 ) {
            continue;
        }
        std::string const name =
            std::to_string( event.whatHash ) + " " + std::to_string( event.valueHash );
        m_services.SetIfChanged(
            settings, AppConfigUtil::Join( MainChildServiceOperations::ValueSystemKey(), name ),
            DecimalText( value ) );
    }
}

NodeCollectionState::NodeCollectionState( std::unique_ptr<NodeCollection> owned )
    : m_owned( std::move( owned ) ), m_nodes( *m_owned ) {}

std::unique_ptr<NodeStateCollection> NodeCollectionState::Clone() const {
    return std::unique_ptr<NodeStateCollection>(
        new NodeCollectionState( std::make_unique<NodeCollection>( m_nodes ) ) );
}

void NodeCollectionState::WriteText( std::ostream& out ) const {
    out << m_nodes;
}

void NodeCollectionState::ReadText( std::istream& in ) {
    in >> m_nodes;
}

std::vector<std::uint32_t> NodeCollectionState::NodeAddresses() const {
    return m_nodes.NodeOrder();
}

std::uint32_t NodeCollectionState::GetComputerId( std::uint32_t address ) const {
    return m_nodes.AddressToNode( address ).address;
}

void NodeCollectionState::SetComputerId( std::uint32_t address, std::uint32_t computerId ) {
    m_nodes.AddressToNode( address ).address = computerId;
}

void NodeCollectionState::AddNode( std::uint32_t address, std::uint32_t computerId ) {
    m_nodes.AddNode( address, Node( computerId ) );
}
