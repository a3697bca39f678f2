// ClusterBatchBenchmark.cpp - a cluster batch of 10,000 reports sent to a peer over loopback
// (copied, stripped, encoded and framed by the batch sender) against copying the same datagrams,
// encoded beforehand, with their lengths into pieces sent on a plain socket.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "Messages/HypothesisProtocol.h"
#include "Messages/MessageIntents.h"
#include "Messages/MessageLabel.h"
#include "Messages/QueryMessage.h"
#include "Network/ConnectionFactory.h"
#include "Network/DatagramLimits.h"
#include "Network/Posix/PosixNetwork.h"
#include "Runtime/Clock.h"
#include "Runtime/Posix/SignalAction.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/StopInterface.h"
#include "SOAP/Results/AtomicExchangeable.h"
#include "Server/Cluster/BatchMessageSender.h"
#include "Server/Cluster/ServerConnection.h"

namespace {

constexpr std::size_t kReports = 10000;
// The default of BatchMessageSender's write size.
constexpr std::size_t kPiece = 14000;

class NeverStopped : public StopInterface {
public:
    bool IsStopped() const override { return false; }
};

// An agent's report: a serial, a filter and one row of three values.
QueryMessage AgentReport( std::uint32_t id ) {
    QueryMessage::FilterGroup filter;
    filter.ops.push_back( QueryMessage::FilterOperation( 5, 6, "filter text", 0, AbsoluteTime(),
                                                         AbsoluteTime(), TimeDifference( 0 ) ) );
    QueryMessage report( 3, 4, 7, id, 5, AbsoluteTime( 1e9 ), filter, {}, false, 4, 2, 10, 0, 0, 0, 0,
                         64000, 10, 10, 5, {}, { 11, 12, 13 }, {},
                         { TimeDifference( 0 ), TimeDifference( 0 ), TimeDifference( 0 ) }, false, false );
    QueryMessage::SelectResult row;
    row.pluralFlags = { 0 };
    row.singularResults = { id, id + 1, id + 2 };
    row.computerID = id;
    row.answerTime = QueryMessage::Epoch() + TimeDifference( 100 );
    report.MutableSelectResults() = { row };
    return report;
}

// A loopback listener that reads and drops everything each connection sends.
class Sink {
public:
    Sink() {
        m_listener = socket( AF_INET, SOCK_STREAM, 0 );
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl( INADDR_LOOPBACK );
        bind( m_listener, reinterpret_cast<sockaddr*>( &address ), sizeof address );
        socklen_t length = sizeof address;
        getsockname( m_listener, reinterpret_cast<sockaddr*>( &address ), &length );
        m_port = ntohs( address.sin_port );
        listen( m_listener, 16 );
        m_acceptor = std::thread( [this] {
            for ( ;; ) {
                int const connection = accept( m_listener, nullptr, nullptr );
                if ( connection < 0 ) {
                    return;
                }
                std::thread( [connection] {
                    std::vector<char> buffer( 1 << 16 );
                    while ( read( connection, buffer.data(), buffer.size() ) > 0 ) {
                    }
                    close( connection );
                } ).detach();
            }
        } );
    }

    ~Sink() {
        shutdown( m_listener, SHUT_RDWR );
        close( m_listener );
        m_acceptor.join();
    }

    unsigned short Port() const { return m_port; }

    int Connect() const {
        int const s = socket( AF_INET, SOCK_STREAM, 0 );
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl( INADDR_LOOPBACK );
        address.sin_port = htons( m_port );
        connect( s, reinterpret_cast<sockaddr*>( &address ), sizeof address );
        return s;
    }

private:
    int m_listener;
    unsigned short m_port = 0;
    std::thread m_acceptor;
};

std::vector<QueryMessage> const& Batch() {
    static std::vector<QueryMessage> const batch = [] {
        std::vector<QueryMessage> reports;
        for ( std::uint32_t i = 0; i < kReports; ++i ) {
            reports.push_back( AgentReport( i + 1 ) );
        }
        return reports;
    }();
    return batch;
}

void BM_Baseline_MemcpyAndSend( benchmark::State& state ) {
    Sink sink;
    int const s = sink.Connect();
    // Encoded once, stripped as peers get them.
    std::vector<std::vector<std::uint8_t>> datagrams;
    for ( QueryMessage report : Batch() ) {
        report.serial = 0;
        report.ClearFilters();
        std::vector<std::uint8_t> datagram( MAX_DATAGRAM_ON_STREAM_SIZE );
        SplitRange<std::uint8_t*> out( Range<std::uint8_t*>( datagram.data(), datagram.data() + datagram.size() ) );
        out = out << MessageLabel( SimpleMessageLabel( 1, NameOf<QueryMessage>(), IntendedForHypothesisReporting() ),
                                   ClientAddress::LoopBack(), ClientAddress::LoopBack() );
        out = FieldOperator<HypothesisProtocol_1, QueryMessage>::Write( out, HypothesisProtocol_1(), report );
        datagram.resize( out.Fore().size() );
        datagrams.push_back( std::move( datagram ) );
    }
    std::vector<std::uint8_t> piece( kPiece );
    std::size_t bytes = 0;
    for ( auto _ : state ) {
        std::size_t fill = 0;
        for ( auto const& datagram : datagrams ) {
            if ( kPiece - fill < datagram.size() + 2 ) {
                send( s, piece.data(), fill, 0 );
                fill = 0;
            }
            piece[fill] = std::uint8_t( datagram.size() >> 8 );
            piece[fill + 1] = std::uint8_t( datagram.size() );
            std::memcpy( piece.data() + fill + 2, datagram.data(), datagram.size() );
            fill += datagram.size() + 2;
            bytes += datagram.size() + 2;
        }
        send( s, piece.data(), fill, 0 );
    }
    close( s );
    state.SetItemsProcessed( state.iterations() * kReports );
    state.SetBytesProcessed( static_cast<std::int64_t>( bytes ) );
}
BENCHMARK( BM_Baseline_MemcpyAndSend )->Unit( benchmark::kMillisecond )->UseRealTime();

void BM_ClusterBatchToOnePeer( benchmark::State& state ) {
    Posix::InstallEmptySignalAction( SIGUSR1 );
    Sink sink;
    Posix::ThreadModel threads;
    CStandardClock clock;
    Posix::Network network( threads, clock );
    NeverStopped stop;
    ConnectionFactory factory( network, clock, threads, stop );
    ServerConnection peer( factory, "127.0.0.1:" + std::to_string( sink.Port() ) );
    peer.Reconnect( network, stop, clock, TimeDifference( 5 ) );
    ClientAddress source = ClientAddress::LoopBack();
    HypothesisProtocol_1 protocol;
    AtomicExchangeable<unsigned> abort;
    std::vector<std::uint8_t> storage( 2 + MAX_DATAGRAM_ON_STREAM_SIZE );
    std::vector<QueryMessage> stripped = Batch();
    for ( QueryMessage& report : stripped ) {
        report.serial = 0;
        report.ClearFilters();
    }
    std::vector<QueryMessage> const& reports = state.range( 0 ) != 0 ? Batch() : stripped;
    std::size_t bytes = 0;
    for ( auto _ : state ) {
        // What the cluster job does with a batch for one peer.
        BatchMessageSender sender( peer, source, kPiece, TimeDifference( 5 ), protocol, stop, clock,
                                   threads, network, abort );
        SplitRange<std::uint8_t*> buffer( Range<std::uint8_t*>( storage.data(), storage.data() + storage.size() ) );
        for ( QueryMessage const& queued : reports ) {
            // The job strips a copy of each report once for all peers: with argument 1 that
            // copy is counted here, with 0 the reports come stripped.
            SplitRange<std::uint8_t*> const before = buffer;
            if ( state.range( 0 ) != 0 ) {
                QueryMessage report( queued );
                report.serial = 0;
                report.ClearFilters();
                buffer = sender.SendBatchMessage( report, buffer, IntendedForHypothesisReporting() );
            } else {
                buffer = sender.SendBatchMessage( queued, buffer, IntendedForHypothesisReporting() );
            }
            // A send of the full buffer starts it again.
            bytes += buffer.Split() > before.Split() ? buffer.Split() - before.Split() : buffer.Fore().size();
        }
        sender.DoSendBatch( buffer.Fore() );
    }
    state.SetItemsProcessed( state.iterations() * kReports );
    state.SetBytesProcessed( static_cast<std::int64_t>( bytes ) );
}
BENCHMARK( BM_ClusterBatchToOnePeer )->Arg( 0 )->Arg( 1 )->Unit( benchmark::kMillisecond )->UseRealTime();

// The codec's share of the batch: the stripped reports' bodies encoded one after another into
// one buffer, without labels, framing or sockets.
void BM_EncodeReportBodies( benchmark::State& state ) {
    std::vector<QueryMessage> stripped = Batch();
    for ( QueryMessage& report : stripped ) {
        report.serial = 0;
        report.ClearFilters();
    }
    std::vector<std::uint8_t> storage( MAX_DATAGRAM_ON_STREAM_SIZE );
    std::size_t bytes = 0;
    for ( auto _ : state ) {
        for ( QueryMessage const& report : stripped ) {
            SplitRange<std::uint8_t*> out( Range<std::uint8_t*>( storage.data(), storage.data() + storage.size() ) );
            out = FieldOperator<HypothesisProtocol_1, QueryMessage>::Write( out, HypothesisProtocol_1(), report );
            bytes += out.Fore().size();
        }
        benchmark::DoNotOptimize( storage.data() );
    }
    state.SetItemsProcessed( state.iterations() * kReports );
    state.SetBytesProcessed( static_cast<std::int64_t>( bytes ) );
}
BENCHMARK( BM_EncodeReportBodies )->Unit( benchmark::kMillisecond );

}  // namespace
