// NetworkConfig.cpp - the address ring's generations and the node's own addresses.

#include "Topology/NetworkConfig.h"

#include <algorithm>

#include "Foundation/LogStream.h"
#include "Network/Network.h"
#include "Runtime/Clock.h"
#include "Runtime/Mutex.h"
#include "Runtime/ReadWriteLock.h"
#include "Runtime/ThreadModel.h"

NetworkConfig::NetworkConfig( Clock& clock,
                              Network& network,
                              ThreadModel& threadModel,
                              std::string const& baseFolder,
                              SocketAddress server )
    : m_clock( clock ),
      m_network( network ),
      m_baseFolder( baseFolder ),
      m_sourceAddressLock( threadModel.NewMutex( true ) ),
      m_addressLock( threadModel.NewReadWriteLock() ),
      m_pendingLock( threadModel.NewReadWriteLock() ),
      m_isolatedSubnetLock( threadModel.NewReadWriteLock() ),
      m_separatedSubnetLock( threadModel.NewReadWriteLock() ),
      m_newClientLock( threadModel.NewReadWriteLock() ),
      m_oldClientLock( threadModel.NewReadWriteLock() ),
      m_hubLock( threadModel.NewReadWriteLock() ),
      m_resetIDLock( threadModel.NewReadWriteLock() ),
      m_slowLinkLock( threadModel.NewMutex( false ) ) {
    MutexLock lock = LockMutex( *m_sourceAddressLock );
    AbsoluteTime const now = m_clock.Now();
    m_lastRegistrationTime = now;
    m_lastSendAttemptTime = now;
    m_lastSendSuccessTime = now;
    m_serverAddresses.fill( ClientAddress( server, server ) );
}

NetworkConfig::~NetworkConfig() = default;

bool NetworkConfig::CheckAndSetSourceAddress( ClientAddress const& address ) {
    MutexLock lock = LockMutex( *m_sourceAddressLock );
    if ( m_sourceAddressKnown && !( m_sourceAddress.Address() == address.Address() ) ) {
        return false;
    }
    m_sourceAddress = address;
    m_sourceAddressKnown = true;
    return true;
}

ClientAddress NetworkConfig::GetSourceAddress() const {
    MutexLock lock = LockMutex( *m_sourceAddressLock );
    return m_sourceAddress;
}

bool NetworkConfig::IsSourceAddressKnown() const {
    MutexLock lock = LockMutex( *m_sourceAddressLock );
    return m_sourceAddressKnown;
}

void NetworkConfig::SetControlAddress( std::string const& text ) {
    ClientAddress control;
    try {
        auto const* units = reinterpret_cast<std::uint8_t const*>( text.data() );
        SocketAddress const parsed = m_network.TextToSocketAddress(
            Text<UTF8>( Range<std::uint8_t const*>( units, units + text.size() ) ) );
        control = ClientAddress( parsed, parsed );
    } catch ( ... ) {
        control = ClientAddress();
    }
    MutexLock lock = LockMutex( *m_sourceAddressLock );
    m_controlAddress = control;
}

ClientAddress NetworkConfig::GetControlAddress() const {
    MutexLock lock = LockMutex( *m_sourceAddressLock );
    return m_controlAddress;
}

ClientAddress NetworkConfig::GetServerAddress( unsigned slot ) const {
    MutexLock lock = LockMutex( *m_sourceAddressLock );
    return m_serverAddresses.at( slot );
}

void NetworkConfig::SetServerAddress( unsigned slot, ClientAddress const& address ) {
    MutexLock lock = LockMutex( *m_sourceAddressLock );
    m_serverAddresses.at( slot ) = address;
}

ClientAddress NetworkConfig::GetPeerAddress( unsigned slot ) const {
    MutexLock lock = LockMutex( *m_sourceAddressLock );
    return m_peerAddresses.at( slot );
}

void NetworkConfig::SetPeerAddress( unsigned slot, ClientAddress const& address ) {
    MutexLock lock = LockMutex( *m_sourceAddressLock );
    m_peerAddresses.at( slot ) = address;
}

AbsoluteTime NetworkConfig::GetLastRegistrationTime() const {
    MutexLock lock = LockMutex( *m_sourceAddressLock );
    return m_lastRegistrationTime;
}

AbsoluteTime NetworkConfig::GetLastSendAttemptTime() const {
    MutexLock lock = LockMutex( *m_sourceAddressLock );
    return m_lastSendAttemptTime;
}

AbsoluteTime NetworkConfig::GetLastSendSuccessTime() const {
    MutexLock lock = LockMutex( *m_sourceAddressLock );
    return m_lastSendSuccessTime;
}

// ---- The agent's refresh ----

void NetworkConfig::ResetAddresses() {
    WriteLock lock = LockForWriting( *m_addressLock );
    m_previous = std::move( m_current );
    m_current = Generation();
}

void NetworkConfig::AddAddressPair( AddressPair const& pair, unsigned ) {
    ClientAddress const& address = pair.first;
    {
        ReadLock lock = LockForReading( *m_addressLock );
        auto const found = m_current.map.find( address );
        if ( found != m_current.map.end() && found->second.listed != 0 ) {
            return;
        }
    }
    {
        WriteLock lock = LockForWriting( *m_addressLock );
        m_current.list.emplace_back( address, 0 );
    }
    PerAddressData data{ 1, AbsoluteTime(), TimeDifference(), AbsoluteTime() };
    {
        ReadLock lock = LockForReading( *m_addressLock );
        auto const found = m_previous.map.find( address );
        if ( found != m_previous.map.end() ) {
            data = found->second;
        }
    }
    WriteLock lock = LockForWriting( *m_addressLock );
    m_current.map[address] = data;
}

namespace {

// Sorts the list; the agent calls this after every add, so only the unsorted tail is sorted and
// merged in (each comparison of addresses costs several virtual calls).
void SortAddressList( AddressVector& list ) {
    auto const sortedEnd = std::is_sorted_until( list.begin(), list.end() );
    std::sort( sortedEnd, list.end() );
    std::inplace_merge( list.begin(), sortedEnd, list.end() );
}

}  // namespace

void NetworkConfig::EndAddingAddresses() {
    WriteLock lock = LockForWriting( *m_addressLock );
    SortAddressList( m_current.list );
}

void NetworkConfig::RevertAddresses() {
    WriteLock lock = LockForWriting( *m_addressLock );
    m_current = std::move( m_previous );
    m_previous = Generation();
}

// ---- The server's refresh ----

void NetworkConfig::ClearPendingAddresses() {
    WriteLock lock = LockForWriting( *m_pendingLock );
    m_pending = Generation();
}

void NetworkConfig::AddPendingAddressPair( AddressPair const& pair, unsigned, AbsoluteTime time ) {
    ClientAddress const& address = pair.first;
    {
        ReadLock lock = LockForReading( *m_pendingLock );
        auto const found = m_pending.map.find( address );
        if ( found != m_pending.map.end() && found->second.listed != 0 ) {
            return;
        }
    }
    {
        WriteLock lock = LockForWriting( *m_pendingLock );
        m_pending.list.emplace_back( address, 0 );
    }
    PerAddressData data{ 1, AbsoluteTime(), TimeDifference(), time };
    {
        ReadLock lock = LockForReading( *m_addressLock );
        auto const found = m_current.map.find( address );
        if ( found != m_current.map.end() ) {
            data = found->second;
            if ( data.lastReportTime.Seconds() < time.Seconds() ) {
                data.lastReportTime = time;
            }
        }
    }
    WriteLock lock = LockForWriting( *m_pendingLock );
    m_pending.map[address] = data;
}

void NetworkConfig::AddPendingAddressAndTime( ClientAddress const& address,
                                              PerAddressData const& data ) {
    WriteLock lock = LockForWriting( *m_pendingLock );
    if ( m_pending.map.find( address ) == m_pending.map.end() ) {
        m_pending.list.emplace_back( address, 0 );
    }
    m_pending.map[address] = data;
}

void NetworkConfig::EndAddingPendingAddresses() {
    WriteLock lock = LockForWriting( *m_pendingLock );
    std::sort( m_pending.list.begin(), m_pending.list.end() );
    m_pending.list.erase( std::unique( m_pending.list.begin(), m_pending.list.end() ),
                          m_pending.list.end() );
}

void NetworkConfig::SwapPendingAddresses() {
    Generation taken;
    {
        WriteLock lock = LockForWriting( *m_pendingLock );
        std::swap( taken, m_pending );
    }
    KORVEL_LOG( 80, "SwapPending before swap: pendingAddressMap.size()=" << taken.map.size() );
    {
        WriteLock lock = LockForWriting( *m_addressLock );
        std::swap( taken, m_current );
    }
    KORVEL_LOG( 80, "SwapPending after swap: pendingAddressMap.size()=" << taken.map.size() );
    // The replaced ring is freed here, outside the lock.
}

// ---- Queries ----

unsigned NetworkConfig::GetAddressCount() const {
    ReadLock lock = LockForReading( *m_addressLock );
    return static_cast<unsigned>( m_current.map.size() );
}

AddressPair NetworkConfig::GetAddressPair( unsigned index ) const {
    ReadLock lock = LockForReading( *m_addressLock );
    if ( index >= m_current.list.size() ) {
        throw InvalidAddressPairIndex();
    }
    return m_current.list[index];
}

AddressVector NetworkConfig::GetCopyOfAddressVector() const {
    ReadLock lock = LockForReading( *m_addressLock );
    return m_current.list;
}

AddressMap NetworkConfig::GetCopyOfAddressMap() const {
    ReadLock lock = LockForReading( *m_addressLock );
    return m_current.map;
}

std::string NetworkConfig::GetNeighborhoodListString() const {
    std::string text;
    try {
        ReadLock lock = LockForReading( *m_addressLock );
        for ( auto const& entry : m_current.map ) {
            if ( !text.empty() ) {
                text += ", ";
            }
            text += entry.first.ToString();
        }
    } catch ( ... ) {
    }
    return text;
}

unsigned NetworkConfig::GetNodeCount( ClientAddress const& address ) const {
    {
        ReadLock lock = LockForReading( *m_addressLock );
        if ( m_current.map.count( address ) != 0 ) {
            return 1;
        }
    }
    return IsNewClient( address ) ? 1 : 0;
}

void NetworkConfig::UpdateLastReportTime( ClientAddress const& address, AbsoluteTime time ) {
    WriteLock lock = LockForWriting( *m_addressLock );
    m_current.map[address].lastReportTime = time;
}

void NetworkConfig::MaskAddress( ClientAddress& address ) const {
    SocketAddress masked = address.Address();
    SocketAddress maskedNAT = address.NATAddress();
    ::MaskAddress( masked, addressMask.Get(), addressPortMask.Get() );
    ::MaskAddress( maskedNAT, natAddressMask.Get(), natAddressPortMask.Get() );
    address = ClientAddress( masked, maskedNAT );
}
