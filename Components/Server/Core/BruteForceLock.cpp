// BruteForceLock.cpp - the lockout rules over the user and address failure records.

#include "Server/Core/BruteForceLock.h"

#include "Foundation/IPAddressText.h"
#include "Foundation/NumericConversion.h"
#include "Foundation/ServerDiagnosticData.h"
#include "Foundation/TimeText.h"
#include "Network/SocketAddress.h"
#include "Runtime/AbsoluteTime.h"
#include "Runtime/Clock.h"
#include "Server/Settings/SettingsCache.h"

BruteForceLock::BruteForceLock( ThreadModel& threadModel, Clock& clock )
    : m_clock( clock ), m_addresses( threadModel ), m_users( threadModel ) {
    SetLimits( EntryTypeUser, kDefaultUserLimits );
    SetLimits( EntryTypeAddress, kDefaultAddressLimits );
}

BruteForceLock::~BruteForceLock() = default;

bool BruteForceLock::IsLoopbackOrNonIPAddress( SocketAddress const& address ) {
    if ( !address.Family().HasIP6( address.Storage() ) ) {
        return true;
    }
    IP6Address const ip = GetIP6PortAddress( address ).Address();
    return ip == IP6Address( 0, 0, 0, 0, 0, 0, 0, 1 ) ||
           ip == IP6Address( IP4Address( 127, 0, 0, 1 ) );
}

bool BruteForceLock::IsAddressLocked( SocketAddress const& address ) const {
    if ( IsLoopbackOrNonIPAddress( address ) ) {
        return false;
    }
    MonotonicTime const now = m_clock.NowMonotonic();
    auto const records = m_addresses.Read();
    Failure const* record = records->Find( GetIP6PortAddress( address ).Address() );
    return record != nullptr && IsLocked( *record, now, EntryTypeAddress );
}

bool BruteForceLock::IsUserLocked( std::string const& name ) const {
    if ( name.empty() ) {
        return false;
    }
    MonotonicTime const now = m_clock.NowMonotonic();
    auto const records = m_users.Read();
    Failure const* record = records->Find( name );
    return record != nullptr && IsLocked( *record, now, EntryTypeUser );
}

void BruteForceLock::RecordAddressFailure( SocketAddress const& address ) {
    if ( IsLoopbackOrNonIPAddress( address ) ) {
        return;
    }
    MonotonicTime const now = m_clock.NowMonotonic();
    auto const records = m_addresses.Write();
    DoRecordFailure(
        records->FindOrCreate( GetIP6PortAddress( address ).Address(), m_recordLimit.load() ), now,
        EntryTypeAddress );
}

void BruteForceLock::RecordUserFailure( std::string const& name ) {
    if ( name.empty() ) {
        return;
    }
    MonotonicTime const now = m_clock.NowMonotonic();
    auto const records = m_users.Write();
    DoRecordFailure( records->FindOrCreate( name, m_recordLimit.load() ), now, EntryTypeUser );
}

namespace {

// Most successes find no record, so they take only the shared lock; a record that appears
// between the two locks is erased as well.
template <typename Key>
void EraseOnSuccess( ReadWriteGuarded<BoundedFailureRecords<Key>>& guarded, Key const& key ) {
    if ( guarded.Read()->Find( key ) == nullptr ) {
        return;
    }
    guarded.Write()->Erase( key );
}

}  // namespace

void BruteForceLock::RecordAddressSuccess( SocketAddress const& address ) {
    if ( IsLoopbackOrNonIPAddress( address ) ) {
        return;
    }
    EraseOnSuccess( m_addresses, GetIP6PortAddress( address ).Address() );
}

void BruteForceLock::RecordUserSuccess( std::string const& name ) {
    if ( name.empty() ) {
        return;
    }
    EraseOnSuccess( m_users, name );
}

unsigned BruteForceLock::Flush() {
    MonotonicTime const now = m_clock.NowMonotonic();
    unsigned removed =
        m_addresses.Write()->EraseIf( [this, now]( IP6Address const&, Failure const& record ) {
            return IsFlushable( record, now, EntryTypeAddress );
        } );
    removed += m_users.Write()->EraseIf( [this, now]( std::string const&, Failure const& record ) {
        return IsFlushable( record, now, EntryTypeUser );
    } );
    return removed;
}

void BruteForceLock::GetDiagnostics( ServerDiagnosticData& data ) const {
    MonotonicTime const monotonicNow = m_clock.NowMonotonic();
    AbsoluteTime const wallNow = m_clock.Now();
    unsigned lockedUsers = 0;
    unsigned lockedAddresses = 0;
    unsigned long droppedUsers = 0;
    unsigned long droppedAddresses = 0;
    {
        auto const records = m_addresses.Read();
        records->ForEach( [&]( IP6Address const& ip, Failure const& record ) {
            if ( record.count != 0 && !IsFlushable( record, monotonicNow, EntryTypeAddress ) ) {
                DoFailureDiag( "IP: " + IPAddressToStringFriendly( ip ), record, monotonicNow,
                               wallNow, EntryTypeAddress, lockedAddresses, data );
            }
        } );
        droppedAddresses = records->Dropped();
    }
    {
        auto const records = m_users.Read();
        records->ForEach( [&]( std::string const& name, Failure const& record ) {
            if ( record.count != 0 && !IsFlushable( record, monotonicNow, EntryTypeUser ) ) {
                DoFailureDiag( "User: " + name, record, monotonicNow, wallNow, EntryTypeUser,
                               lockedUsers, data );
            }
        } );
        droppedUsers = records->Dropped();
    }
    data.AddKeyValue( "Total Locked User Count", lockedUsers );
    data.AddKeyValue( "Total Locked IP Count", lockedAddresses );
    data.AddKeyValue( "Dropped User Records", droppedUsers );
    data.AddKeyValue( "Dropped IP Records", droppedAddresses );
}

void BruteForceLock::DoFailureDiag( std::string const& key,
                                    Failure const& record,
                                    MonotonicTime monotonicNow,
                                    AbsoluteTime wallNow,
                                    EntryType type,
                                    unsigned& counter,
                                    ServerDiagnosticData& data ) const {
    if ( IsLocked( record, monotonicNow, type ) ) {
        ++counter;
        AbsoluteTime const until =
            wallNow + ( GetLockoutExpiration( record, type ) - monotonicNow );
        data.AddKeyValue( key, "Locked until " + AbsoluteTimeToString( until ) );
    }
    if ( data.GetVerbosity() > 40 ) {
        data.AddKeyValue( key + ": Failures", static_cast<unsigned>( record.count ) );
    }
}

void BruteForceLock::SetLimits( EntryType type, Limits const& limits ) {
    AtomicLimits& target = m_limits[type];
    target.maxFailures.store( limits.maxFailures );
    target.failureResetSeconds.store( limits.failureResetInterval.Seconds() );
    target.lockoutSeconds.store( limits.lockoutDuration.Seconds() );
}

BruteForceLock::Limits BruteForceLock::GetLimits( EntryType type ) const {
    return Limits{ GetMaxFailures( type ), GetFailureResetInterval( type ),
                   GetLockoutDuration( type ) };
}

unsigned BruteForceLock::GetMaxFailures( EntryType type ) const {
    return m_limits[type].maxFailures.load();
}

TimeDifference BruteForceLock::GetFailureResetInterval( EntryType type ) const {
    return m_limits[type].failureResetSeconds.load();
}

TimeDifference BruteForceLock::GetLockoutDuration( EntryType type ) const {
    return m_limits[type].lockoutSeconds.load();
}

MonotonicTime BruteForceLock::GetLockoutExpiration( Failure const& record, EntryType type ) const {
    return record.time + GetLockoutDuration( type );
}

bool BruteForceLock::IsEnabled( EntryType type ) const {
    return GetMaxFailures( type ) != 0;
}

bool BruteForceLock::IsStale( Failure const& record, MonotonicTime now, EntryType type ) const {
    if ( IsEnabled( type ) && record.count >= GetMaxFailures( type ) ) {
        return false;
    }
    return now - record.time >= GetFailureResetInterval( type );
}

bool BruteForceLock::IsLockoutOver( Failure const& record,
                                    MonotonicTime now,
                                    EntryType type ) const {
    return now >= GetLockoutExpiration( record, type );
}

bool BruteForceLock::IsLocked( Failure const& record, MonotonicTime now, EntryType type ) const {
    return IsEnabled( type ) && record.count >= GetMaxFailures( type ) &&
           !IsLockoutOver( record, now, type );
}

bool BruteForceLock::IsFlushable( Failure const& record, MonotonicTime now, EntryType type ) const {
    return IsStale( record, now, type ) || IsLockoutOver( record, now, type );
}

void BruteForceLock::DoRecordFailure( Failure& record, MonotonicTime now, EntryType type ) const {
    if ( IsStale( record, now, type ) ) {
        record.count = 1;
    } else if ( record.count != UINT32_MAX ) {
        ++record.count;
    }
    record.time = now;
}

std::size_t BruteForceLock::GetUserRecordCount() const {
    return m_users.Read()->Size();
}

std::size_t BruteForceLock::GetAddressRecordCount() const {
    return m_addresses.Read()->Size();
}

std::uint64_t BruteForceLock::GetDroppedUserRecordCount() const {
    return m_users.Read()->Dropped();
}

std::uint64_t BruteForceLock::GetDroppedAddressRecordCount() const {
    return m_addresses.Read()->Dropped();
}

void CopyLockoutSettings( SettingsCache const& settings, BruteForceLock& lock ) {
    auto const limits = [&settings]( std::string const& kind, BruteForceLock::Limits defaults ) {
        std::string const prefix = "soap_lockout_" + kind;
        return BruteForceLock::Limits{
            Nearby<unsigned>(
                settings.GetNumericSettingValue( prefix + "_max_failures", defaults.maxFailures ) ),
            settings.GetTimeDifferenceSettingValue(
                prefix + "_failure_reset_seconds",
                Nearby<unsigned>( defaults.failureResetInterval.Seconds() ), 1.0 ),
            settings.GetTimeDifferenceSettingValue(
                prefix + "_seconds", Nearby<unsigned>( defaults.lockoutDuration.Seconds() ),
                1.0 ) };
    };
    lock.SetLimits( BruteForceLock::EntryTypeUser,
                    limits( "user", BruteForceLock::kDefaultUserLimits ) );
    lock.SetLimits( BruteForceLock::EntryTypeAddress,
                    limits( "ip", BruteForceLock::kDefaultAddressLimits ) );
    lock.Flush();
}
