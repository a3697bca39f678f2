// PeerSendQueue.cpp - queueing, the sending run and the message buffer file.

#include "Topology/PeerSendQueue.h"

#include <array>
#include <atomic>
#include <fstream>

#include <boost/filesystem/operations.hpp>

#include "Foundation/FileUtilities.h"
#include "Foundation/InStream.h"
#include "Foundation/LogStream.h"
#include "Foundation/OutStream.h"
#include "Foundation/StreamFormats.h"
#include "Messages/HypothesisProtocol.h"
#include "Messages/MessageIntents.h"
#include "Messages/MessageLabel.h"
#include "Messages/PortableTypeNames.h"
#include "Messages/QueryMessage.h"
#include "Messages/RingMessages.h"
#include "Messages/StringHashMessage.h"
#include "Network/DatagramFraming.h"
#include "Network/DatagramLimits.h"
#include "Runtime/Clock.h"
#include "Runtime/MainWorkSchedule.h"
#include "Runtime/StopInterface.h"
#include "Runtime/ThreadModel.h"
#include "Topology/MessageSender.h"
#include "Topology/NetworkConfig.h"

namespace {

Range<std::uint8_t const*> View( std::vector<std::uint8_t> const& bytes ) {
    return Range<std::uint8_t const*>( bytes.data(), bytes.data() + bytes.size() );
}

template <typename T>
bool IsControl( MessageLabel const& label ) {
    return label.label.Code() == ( NameOf<T>().Number() ^ IntendedForClientControl().Number() );
}

// Label (from the node, to the given address) and message in one datagram's worth of bytes.
template <typename T>
std::vector<std::uint8_t> Encode( T const& message,
                                  MessageIntent const& intent,
                                  ClientAddress const& from,
                                  ClientAddress const& to ) {
    std::vector<std::uint8_t> buffer( MAX_DATAGRAM_ON_STREAM_SIZE );
    SplitRange<std::uint8_t*> out(
        Range<std::uint8_t*>( buffer.data(), buffer.data() + buffer.size() ) );
    out = out << MessageLabel( SimpleMessageLabel( 1, NameOf<T>(), intent ), from, to );
    out = FieldOperator<HypothesisProtocol_1, T>::Write( out, HypothesisProtocol_1(), message );
    buffer.resize( out.Fore().size() );
    return buffer;
}

template <typename T>
std::vector<std::uint8_t> EncodeReport( T const& message, NetworkConfig const& config ) {
    return Encode( message, IntendedForHypothesisReporting(), config.GetSourceAddress(),
                   config.GetServerAddress( 0 ) );
}

std::atomic<void ( * )()> g_beforeReplacingBuffer{ nullptr };

}  // namespace

PeerSendQueue::PeerSendQueue( Clock& clock,
                              ThreadModel& threadModel,
                              StopInterface& stop,
                              NetworkConfig& config,
                              MainWorkSchedule& sendingSchedule,
                              std::string workingFolder,
                              unsigned seed,
                              Connections& connections,
                              Fallback& fallback )
    : m_clock( clock ),
      m_stop( stop ),
      m_config( config ),
      m_schedule( sendingSchedule ),
      m_workingFolder( std::move( workingFolder ) ),
      m_connections( connections ),
      m_fallback( fallback ),
      m_queueMutex( threadModel.NewMutex( false ) ) {
    m_random.Reset( seed );
}

PeerSendQueue::~PeerSendQueue() = default;

void PeerSendQueue::ScheduleSending( MutexLock const& ) {
    if ( !m_sendingScheduled ) {
        m_schedule.Push( [this]( WorkEvent const& event ) { return DoSending( event ); }, 0 );
        m_sendingScheduled = true;
    }
}

void PeerSendQueue::SendToPeer( Range<std::uint8_t const*> message, bool back ) {
    Item item( std::vector<std::uint8_t>( message.begin(), message.end() ), back );
    MutexLock lock = LockMutex( *m_queueMutex );
    // The limit is tested before the append: while a run is scheduled the queue holds at most
    // the limit plus one.
    if ( m_config.GetTopologyManagerBufferLimit() < m_queue.size() && m_sendingScheduled ) {
        throw TopologyManagerBufferFull();
    }
    m_queue.push_back( std::move( item ) );
    ScheduleSending( lock );
}

void PeerSendQueue::SetStopping() {
    MutexLock lock = LockMutex( *m_queueMutex );
    m_stopping = true;
}

WorkReply PeerSendQueue::EndRun( bool quit ) {
    MutexLock lock = LockMutex( *m_queueMutex );
    m_sendingScheduled = false;
    WorkReply reply;
    reply.quit = quit;
    return reply;
}

WorkReply PeerSendQueue::DoSending( WorkEvent const& event ) {
    KORVEL_LOG( 80, "Enter DoSending" );
    try {
        MessageSender sender( m_config, m_stop );
        if ( event.flushing ) {
            return EndRun( true );
        }
        KORVEL_LOG( 80, "Enter DoSending (not quitting)" );
        AbsoluteTime const now = event.now;
        std::size_t n = 0;
        {
            MutexLock lock = LockMutex( *m_queueMutex );
            n = m_queue.size();
        }
        KORVEL_LOG( 80, "Before DoSending Loop, count = " << n );
        if ( n == 0 ) {
            // Left set, the flag would keep every later message from scheduling a run.
            return EndRun( false );
        }
        while ( n != 0 ) {
            if ( m_stop.IsStopped() ) {
                return EndRun( true );
            }
            Item item;
            {
                MutexLock lock = LockMutex( *m_queueMutex );
                if ( m_stopping ) {
                    m_sendingScheduled = false;
                    WorkReply reply;
                    reply.quit = true;
                    return reply;
                }
                if ( m_queue.empty() ) {
                    // A save took the queue away meanwhile.
                    m_sendingScheduled = false;
                    return WorkReply();
                }
                item = std::move( m_queue.front() );
                m_queue.pop_front();
            }
            std::optional<Lease> const lease = m_connections.AcquireConnection( item.second );
            --n;
            if ( lease ) {
                KORVEL_LOG( 80, "Sending message to peer: " << lease->address.ToString() );
                AbsoluteTime const attempt = m_clock.Now();
                m_config.SetLastSendAttemptTime( attempt );
                try {
                    sender.SendWithAck(
                        *lease->ackReceiver,
                        TimeDifference( m_config.GetPeerAckTimeoutInMilliseconds() * 0.001 ),
                        View( item.first ), *lease->endpoint );
                    AbsoluteTime const t = m_clock.Now();
                    m_connections.ReleaseConnection( *lease );
                    m_config.SetLastSendSuccessTime( t );
                    if ( t - attempt > m_config.GetMaxPeerSendTime() ) {
                        m_config.SetSlowLinkDetected( lease->address, t );
                    }
                } catch ( ... ) {
                    KORVEL_LOG( 10,
                                "Failed to send to peer on current connection, try again on next "
                                "connection. count = "
                                    << n << " - " << WhatOfCaughtException() );
                    m_connections.FailConnection( *lease, item.second );
                    MutexLock lock = LockMutex( *m_queueMutex );
                    m_queue.push_front( std::move( item ) );
                    ++n;
                }
            } else {
                HandleNoConnection( item, now, static_cast<unsigned>( n ) );
            }
            if ( n == 0 ) {
                MutexLock lock = LockMutex( *m_queueMutex );
                n = m_queue.size();
                if ( n == 0 ) {
                    m_sendingScheduled = false;
                }
                lock.Reset();
                KORVEL_LOG( 80, "End of DoSending Loop, count = " << n );
            }
        }
        return WorkReply();
    } catch ( ... ) {
        KORVEL_LOG( 0, "Caught unhandled exception inside DoSending: " << WhatOfCaughtException() );
        return EndRun( false );
    }
}

void PeerSendQueue::HandleNoConnection( Item const& item, AbsoluteTime now, unsigned count ) {
    try {
        MessageLabel label;
        SplitRange<std::uint8_t const*> in( View( item.first ) );
        in = in >> label;
        if ( IsControl<QueryMessage>( label ) ) {
            QueryMessage question;
            FieldOperator<HypothesisProtocol_1, QueryMessage>::Read( in, HypothesisProtocol_1(),
                                                                     question );
            if ( question.Empty() || question.Expiration() < now ) {
                KORVEL_LOG( 40, "DoSending: Dropping Empty or Expired QueryMessage" );
                return;
            }
            if ( question.reportID == 0 ) {
                question.reportID = m_random.GetWord();
            }
            ReportQuestion( question, item.second );
        } else if ( IsControl<StringHashMessage>( label ) ) {
            StringHashMessage message;
            FieldOperator<HypothesisProtocol_1, StringHashMessage>::Read(
                in, HypothesisProtocol_1(), message );
            try {
                std::vector<std::uint8_t> const report = EncodeReport( message, m_config );
                m_fallback.SendNewReport( View( report ) );
            } catch ( ... ) {
                KORVEL_LOG( 10,
                            "Caught exception trying to report string message that would "
                            "reflect, MESSAGE DROPPED. count = "
                                << count << " - " << WhatOfCaughtException() );
            }
        } else {
            KORVEL_LOG(
                10, "No Peer Connection, cannot send to peer, MESSAGE DROPPED. count = " << count );
        }
    } catch ( ... ) {
        KORVEL_LOG( 10,
                    "Caught exception trying to handle message drop, cannot send to peer, "
                    "MESSAGE DROPPED. count = "
                        << count << " - " << WhatOfCaughtException() );
    }
}

void PeerSendQueue::ReportQuestion( QueryMessage& question, bool back ) {
    std::vector<std::uint8_t> report;
    try {
        report = EncodeReport( question, m_config );
    } catch ( ... ) {
        // Too big to report: it travels on, far enough to reach the next reporting node.
        if ( question.ttl < question.HopsPerReport() ) {
            question.ttl = question.HopsPerReport();
        }
        if ( m_fallback.SendQuestionControl( question, !back ) &&
             m_fallback.SendQuestionControl( question, back ) ) {
            std::vector<std::uint8_t> const control =
                Encode( question, IntendedForClientControl(), m_config.GetSourceAddress(),
                        ClientAddress() );
            SendToPeer( View( control ), back );
        }
        return;
    }
    m_fallback.SendNewReport( View( report ) );
}

void PeerSendQueue::SetBeforeReplacingBufferForTesting( void ( *hook )() ) {
    g_beforeReplacingBuffer.store( hook );
}

std::string PeerSendQueue::BufferFilePath() const {
    return m_workingFolder + "/config/MessageBuffer";
}

void PeerSendQueue::SaveTopologyData() {
    std::deque<Item> items;
    {
        MutexLock lock = LockMutex( *m_queueMutex );
        items.swap( m_queue );
    }
    std::string const temp = FileUtils::EnsureDirectoryExists( m_workingFolder + "/temp" );
    std::string const tempFile = temp + "/MessageBuffer.tmp";
    std::string const target = BufferFilePath();
    boost::system::error_code ignored;
    bool saved = false;
    try {
        // Never write through a link left in the temporary file's place.
        boost::filesystem::remove( tempFile, ignored );
        std::ofstream file( tempFile, std::ios::binary | std::ios::out | std::ios::trunc );
        if ( !file ) {
            throw OutStream::WriteFailed();
        }
        OutStreamToOStream out( file, MakeStreamVersion( 2017, 5, 25 ) );
        for ( Item const& item : items ) {
            WriteFormatted( out, HexData(), item.first );
            WriteFormattedUIntMax( out, UnsignedDecimal{ 3 }, item.second ? 1 : 0 );
        }
        file.close();
        if ( !file ) {
            throw OutStream::WriteFailed();
        }
        FileUtils::EnsureDirectoryExists( m_workingFolder + "/config" );
        if ( auto hook = g_beforeReplacingBuffer.load() ) {
            hook();
        }
        // Over the old file in one step: a crash leaves the old or the new buffer, never none.
        boost::system::error_code renameError;
        boost::filesystem::rename( tempFile, target, renameError );
        saved = !renameError;
    } catch ( ... ) {
        KORVEL_LOG( 10, "Failed to save message buffer: " << WhatOfCaughtException() );
    }
    if ( !saved ) {
        boost::filesystem::remove( tempFile, ignored );
        MutexLock lock = LockMutex( *m_queueMutex );
        for ( Item& item : items ) {
            m_queue.push_back( std::move( item ) );
        }
    }
}

void PeerSendQueue::LoadTopologyData() {
    std::string const configFolder = m_workingFolder + "/config";
    try {
        FileUtils::MoveFiles( m_workingFolder, configFolder, "MessageBuffer" );
    } catch ( ... ) {
        KORVEL_LOG( 10, "LoadTopologyData: " << WhatOfCaughtException() );
    }
    std::string const path = BufferFilePath();
    AbsoluteTime const now = m_clock.Now();
    boost::system::error_code error;
    std::time_t const written = boost::filesystem::last_write_time( path, error );
    if ( !error && now - Time_t_to_AbsoluteTime( written ) > kMaximumBufferAge ) {
        KORVEL_LOG( 80, "LoadTopologyData: Ignoring file that is more than 10 minutes old" );
        return;
    }
    std::ifstream file( path, std::ios::binary | std::ios::in );
    if ( !file ) {
        return;
    }
    std::vector<Item> records;
    try {
        InStreamFromIStream in( file );
        // Every record ends in its separating space, so the stream's end follows the last one.
        while ( file.peek() != std::ifstream::traits_type::eof() ) {
            Item item;
            ReadFormatted( in, HexData(), item.first );
            item.second = ReadFormattedUIntMax( in, UnsignedDecimal{ 3 }, 255 ) != 0;
            records.push_back( std::move( item ) );
        }
    } catch ( ... ) {
        KORVEL_LOG(
            10, "LoadTopologyData: Failed to read " << path << ": " << WhatOfCaughtException() );
        return;
    }
    for ( Item& record : records ) {
        try {
            MessageLabel label;
            SplitRange<std::uint8_t const*> in( View( record.first ) );
            in = in >> label;
            if ( IsControl<QueryMessage>( label ) ) {
                QueryMessage question;
                FieldOperator<HypothesisProtocol_1, QueryMessage>::Read( in, HypothesisProtocol_1(),
                                                                         question );
                if ( question.Empty() || question.Expiration() < now ) {
                    KORVEL_LOG( 80, "LoadTopologyData: Dropping Empty or Expired QueryMessage" );
                    continue;
                }
            } else if ( IsControl<KeepAliveMessage>( label ) ) {
                KORVEL_LOG( 80, "LoadTopologyData: Dropping KeepAliveMessage" );
                continue;
            }
        } catch ( ... ) {
            KORVEL_LOG(
                10, "LoadTopologyData: Dropping unreadable message: " << WhatOfCaughtException() );
            continue;
        }
        MutexLock lock = LockMutex( *m_queueMutex );
        m_queue.push_back( std::move( record ) );
    }
}

std::vector<PeerSendQueue::Item> PeerSendQueue::ItemsForTesting() const {
    MutexLock lock = LockMutex( *m_queueMutex );
    return std::vector<Item>( m_queue.begin(), m_queue.end() );
}

bool PeerSendQueue::IsSendingScheduledForTesting() const {
    MutexLock lock = LockMutex( *m_queueMutex );
    return m_sendingScheduled;
}
