// NetworkConfig.h - a node's view of the peer network: the address ring in its generations, the
// node's own and its server's addresses, and the tunables.

#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Download/DownloadCacheDescriptor.h"
#include "Foundation/Exceptions.h"
#include "Foundation/IP6AddressRange.h"
#include "Foundation/IP6AddressSet.h"
#include "Foundation/Owned.h"
#include "Network/ClientAddress.h"
#include "Runtime/AbsoluteTime.h"
#include "Runtime/TimeDifference.h"
#include "Topology/IP6AddressMap.h"
#include "Topology/NetworkTunables.h"

class Clock;
class Mutex;
class Network;
class Pseudorandomizer;
class ReadWriteLock;
class StopInterface;
template <typename T>
class GetterFunc;
class ThreadModel;

class InvalidAddressPairIndex : public BasicException {};

class InvalidNetworkConfig : public BasicException {};

// What the ring keeps per address. listed is 0 only for entries made by a bare report-time
// update; the fill operations count an entry as present only while it is non-zero.
struct PerAddressData {
    unsigned listed = 0;
    AbsoluteTime lastFailureTime;
    TimeDifference retryDelay;
    AbsoluteTime lastReportTime;
};

// A chosen peer; flag is always false from the peer operations.
struct PeerAddressResult {
    ClientAddress address;
    bool flag = false;
};

// A chosen node; number is always 0.
struct NodeAddressResult {
    ClientAddress address;
    bool flag = false;
    unsigned number = 0;
};

using AddressPair = std::pair<ClientAddress, unsigned>;
using AddressVector = std::vector<AddressPair>;
using AddressMap = std::map<ClientAddress, PerAddressData>;

// The CIDR ranges of a subnet file, one a line, with "#" and ";" comments; bad lines are logged
// and skipped. Absent when the file cannot be read (logged).
Potential<std::vector<IP6AddressRange>> ReadSubnetList( std::string const& path );
// As ReadSubnetList, but a file that cannot be read gives the ranges read so far (none).
std::vector<IP6AddressRange> LoadSubnetList( std::string const& path );
// The file's last-write time in whole seconds; 0 when it is missing, cannot be examined (logged)
// or lies before 1970.
std::int64_t GetFileWriteStamp( std::string const& path );

// The one network model of an agent, server or zone server, made before any connection and
// handed by reference to everything that sends, receives, registers or reports. Every operation
// is safe from any thread; no operation holds two of its locks at once. The ring is kept as a
// sorted list and a map in three generations: current (read by every query), previous (what a
// failed refresh reverts to) and pending (the server's next ring, swapped in whole).
class NetworkConfig : public NetworkTunables {
public:
    static constexpr unsigned SERVER_ADDRESS_SLOTS = 3;
    static constexpr unsigned PEER_ADDRESS_SLOTS = 4;
    // The peer slots the agent's stop check fills from its acceptor: the forward and backward
    // peers last heard from. The topology keeps its current peers in the first two.
    static constexpr unsigned LAST_PEER_SLOT = 2;
    static constexpr unsigned LAST_BACK_PEER_SLOT = 3;

    NetworkConfig( Clock& clock,
                   Network& network,
                   ThreadModel& threadModel,
                   std::string const& baseFolder,
                   SocketAddress server );
    ~NetworkConfig();

    Clock& GetClock() const { return m_clock; }

    std::string const& GetBaseFolder() const { return m_baseFolder; }

    // The node's own address as the server saw it. Once known, only the NAT part may change:
    // false (and nothing stored) for a different address part.
    bool CheckAndSetSourceAddress( ClientAddress const& address );
    ClientAddress GetSourceAddress() const;
    bool IsSourceAddressKnown() const;

    // A text that does not parse clears the control address.
    void SetControlAddress( std::string const& text );
    ClientAddress GetControlAddress() const;

    unsigned GetListenPort() const { return m_listenPort.Get(); }

    void SetListenPort( unsigned port ) { m_listenPort.Set( port ); }

    ClientAddress GetServerAddress( unsigned slot ) const;
    void SetServerAddress( unsigned slot, ClientAddress const& address );
    ClientAddress GetPeerAddress( unsigned slot ) const;
    void SetPeerAddress( unsigned slot, ClientAddress const& address );

    AbsoluteTime GetLastRegistrationTime() const;
    AbsoluteTime GetLastSendAttemptTime() const;
    AbsoluteTime GetLastSendSuccessTime() const;

    // The agent's refresh: reset, add each received pair, sort; revert on failure.
    void ResetAddresses();
    void AddAddressPair( AddressPair const& pair, unsigned index );
    void EndAddingAddresses();
    void RevertAddresses();

    // The server's refresh: clear, add, sort and make unique, swap in whole.
    void ClearPendingAddresses();
    void AddPendingAddressPair( AddressPair const& pair, unsigned index, AbsoluteTime time );
    void AddPendingAddressAndTime( ClientAddress const& address, PerAddressData const& data );
    void EndAddingPendingAddresses();
    void SwapPendingAddresses();

    unsigned GetAddressCount() const;
    // InvalidAddressPairIndex at or past the end.
    AddressPair GetAddressPair( unsigned index ) const;
    AddressVector GetCopyOfAddressVector() const;
    // The window of a registration reply: up to w / 2 entries before a, then a, then up to
    // (w + 1) / 2 entries after it, all in a's masked network, every number 0. Only an agent
    // that sorts after every entry takes its after-entries from the start of the ring. Each side
    // examines at most 2w entries; the list variant (UseVectorOptimization) at most w, and
    // returns a alone when a sorts first.
    AddressVector GetCopyOfAddressVector( ClientAddress const& a, unsigned w ) const;
    AddressVector GetCopyOfAddressVector2( ClientAddress const& a, unsigned w ) const;
    AddressMap GetCopyOfAddressMap() const;
    // The addresses in ring order joined by ", "; never throws.
    std::string GetNeighborhoodListString() const;
    // 1 when the address is in the ring (or, once tracked, among the new clients), else 0.
    unsigned GetNodeCount( ClientAddress const& address ) const;
    void UpdateLastReportTime( ClientAddress const& address, AbsoluteTime time );
    // Masks both parts with the address masks of the tunables.
    void MaskAddress( ClientAddress& address ) const;

    // The nearest usable ring entry after (before) the node's own address, or the first entry
    // when the address is unknown; the control address when one is set. The walk never wraps;
    // InvalidNetworkConfig when the ring is empty, lacks the known own address or has no usable
    // entry in that direction.
    PeerAddressResult GetNextPeerAddress() const;
    PeerAddressResult GetPreviousPeerAddress() const;
    PeerAddressResult GetPeerAddress( bool previous ) const;
    NodeAddressResult GetNextNodeAddress( unsigned ) const;
    NodeAddressResult GetPreviousNodeAddress( unsigned ) const;
    NodeAddressResult GetNodeAddress( unsigned number, bool previous ) const;
    // The adjacent entry, failures and the control address disregarded.
    ClientAddress GetNextPeerAddressIgnoringFailure() const;
    ClientAddress GetPreviousPeerAddressIgnoringFailure() const;
    ClientAddress GetPeerAddressIgnoringFailure( bool previous ) const;
    // Up to n neighbours in one direction, leaving out (but counting) port-0 entries; never
    // throws.
    std::vector<ClientAddress> GetNextPeerAddressList( unsigned n ) const;
    std::vector<ClientAddress> GetPreviousPeerAddressList( unsigned n ) const;
    std::vector<ClientAddress> GetPeerAddressList( bool previous, unsigned n ) const;
    bool IsAddressFailing( AbsoluteTime now, PerAddressData const& data ) const;
    // Lengthens the retry delay by the back-off factor, within the initial and maximum.
    void SetAddressFailed( ClientAddress const& address );
    void SetAddressSucceeded( ClientAddress const& address );
    void SetSlowLinkDetected( ClientAddress const& address, AbsoluteTime time );
    bool IsPeerOnSlowLink( ClientAddress const& address, AbsoluteTime now ) const;

    // The first call also makes the first registration due within 60 s.
    void SetRegistrationInterval( TimeDifference interval );
    void ForceRegistration();
    void SetRegistrationFailureFlag( bool failed );
    bool GetRegistrationFailureFlag() const;
    std::uint32_t GetRegistrationFailureCount() const;
    // Due every 0.5 to 1 times the interval, spread at random; after a failure, after a random
    // wait around a back-off that starts at 120 s and doubles up to the interval. Updates the
    // last registration time and the process-wide spread.
    bool IsTimeForRegistration( Pseudorandomizer& rng ) const;
    // Forgets the process-wide spread and back-off (for a fresh start in tests).
    static void ResetRegistrationSpread();

    void SetLastSendAttemptTime( AbsoluteTime time );
    void SetLastSendSuccessTime( AbsoluteTime time );
    // An attempt outstanding without success for longer than the threshold.
    bool IsSendingBlocked() const;

    std::uint64_t CalculateClientCacheLimitInBytes() const;
    // The limit for the given free space of the base folder's file system.
    std::uint64_t CalculateClientCacheLimitInBytes( std::uint64_t availableBytes ) const;
    std::uint64_t CalculateClientFullCacheLimitInBytes() const;
    std::uint64_t CalculateClientHotCacheLimitInBytes() const;
    // The full and the hot chunk cache, in that order.
    std::vector<DownloadCacheDescriptor> GetClientCacheVector() const;
    // The low 32 bits of the text's 64-bit FNV-1a hash; 0 for an empty text.
    void SetDatabaseEpoch( std::string const& text );

    // Client changes for hubs: each hub gets what changed since its previous request (an agent
    // that left with time 0) and a rotating slice of HubFixedClientStatusCount statuses.
    void AddNewClient( ClientAddress const& address, AbsoluteTime time );
    void AddOldClient( ClientAddress const& address, AbsoluteTime time );
    void AddResetID( unsigned id, AbsoluteTime time );
    std::vector<std::pair<ClientAddress, AbsoluteTime>> GetHubClients( unsigned hub,
                                                                       AbsoluteTime now );
    std::vector<unsigned> GetHubResetIDs( unsigned hub, AbsoluteTime now );
    // Drops changes older than the hub ID max age, which every active hub has seen, so the tables
    // stay bounded when no hub asks.
    void PruneHubChanges( AbsoluteTime now );

    // Subnet lists that the server reloads periodically; a file is parsed again only when its
    // last-write time changed. A file that cannot be read leaves the previous list in place.
    void LoadIsolatedSubnets( std::string const& path, StopInterface& stop );
    void LoadSeparatedSubnets( std::string const& path, StopInterface& stop );
    void LoadIsolatedSubnetsCallback( GetterFunc<std::string> const& path, StopInterface& stop );
    void LoadSeparatedSubnetsCallback( GetterFunc<std::string> const& path, StopInterface& stop );
    // Loopback addresses are always isolated.
    bool IsIsolatedAddress( ClientAddress const& address ) const;
    // 1-based position of the most specific separated range holding the address part, else 0.
    unsigned GetSeparatedSubnetId( ClientAddress const& address ) const;
    bool HasSeparatedSubnets() const;

private:
    struct Generation {
        AddressVector list;
        AddressMap map;
    };

    struct SourceSnapshot {
        ClientAddress address;
        bool known;
        ClientAddress control;
    };

    SourceSnapshot ReadSource() const;
    bool IsNewClient( ClientAddress const& address ) const;
    ClientAddress MaskedStart( ClientAddress const& a ) const;
    bool MatchesMasked( ClientAddress const& entry, ClientAddress const& maskedStart ) const;
    PeerAddressResult FindPeer( bool previous ) const;

    Clock& m_clock;
    Network& m_network;
    std::string m_baseFolder;

    Tunable<std::uint32_t> m_listenPort{ 17472 };

    Owned<Mutex*, DisposeByDeleting> m_sourceAddressLock;
    Owned<ReadWriteLock*, DisposeByDeleting> m_addressLock;
    Owned<ReadWriteLock*, DisposeByDeleting> m_pendingLock;
    Owned<ReadWriteLock*, DisposeByDeleting> m_isolatedSubnetLock;
    Owned<ReadWriteLock*, DisposeByDeleting> m_separatedSubnetLock;
    Owned<ReadWriteLock*, DisposeByDeleting> m_newClientLock;
    Owned<ReadWriteLock*, DisposeByDeleting> m_oldClientLock;
    Owned<ReadWriteLock*, DisposeByDeleting> m_hubLock;
    Owned<ReadWriteLock*, DisposeByDeleting> m_resetIDLock;

    // Under the source-address lock.
    ClientAddress m_sourceAddress;
    bool m_sourceAddressKnown = false;
    ClientAddress m_controlAddress;
    std::array<ClientAddress, SERVER_ADDRESS_SLOTS> m_serverAddresses;
    std::array<ClientAddress, PEER_ADDRESS_SLOTS> m_peerAddresses;
    // Written by the const registration check as well.
    mutable AbsoluteTime m_lastRegistrationTime;
    AbsoluteTime m_lastSendAttemptTime;
    AbsoluteTime m_lastSendSuccessTime;

    std::atomic<bool> m_firstRegistrationInterval{ true };
    mutable std::atomic<bool> m_forceRegistration{ false };
    std::atomic<bool> m_registrationFailure{ false };
    std::atomic<std::uint32_t> m_registrationFailureCount{ 0 };

    // Each under its own lock; the three hub tables under the hub lock.
    std::map<ClientAddress, AbsoluteTime> m_newClients;
    std::map<ClientAddress, AbsoluteTime> m_oldClients;
    std::map<unsigned, AbsoluteTime> m_resetIDs;
    std::map<unsigned, AbsoluteTime> m_hubClientTimes;
    std::map<unsigned, AbsoluteTime> m_hubResetIDTimes;
    std::map<unsigned, ClientAddress> m_hubCursors;

    Owned<Mutex*, DisposeByDeleting> m_slowLinkLock;
    // Under the slow-link lock.
    std::map<ClientAddress, AbsoluteTime> m_slowLinks;

    std::atomic<std::int64_t> m_isolatedFileStamp{ 0 };
    std::atomic<std::int64_t> m_separatedFileStamp{ 0 };
    // Under the isolated-subnet lock.
    IP6AddressSet m_isolatedSubnets;
    // Under the separated-subnet lock.
    IP6AddressMap<unsigned> m_separatedSubnets;

    // Under the address lock.
    Generation m_current;
    Generation m_previous;
    // Under the pending lock.
    Generation m_pending;
};
