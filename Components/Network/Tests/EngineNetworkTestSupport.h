// EngineNetworkTestSupport.h - a network, sockets, send operations, read operations and pumps
// of the server engine without a platform: they record what would reach the system, and tests
// complete their operations with chosen bytes and errors.

#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Network/EngineStreamSocket.h"
#include "Network/IOCPNetwork.h"
#include "Network/IOCPStreamPump.h"
#include "Network/Linux/IOCP.h"
#include "Runtime/Clock.h"
#include "Runtime/PeriodicJobThread.h"
#include "Runtime/Posix/ThreadModel.h"

namespace EngineNetTest {

inline ConstOctetRange OctetsOf( std::string const& text ) {
    return ConstOctetRange( reinterpret_cast<std::uint8_t const*>( text.data() ),
                            reinterpret_cast<std::uint8_t const*>( text.data() ) + text.size() );
}

// The text of what the action throws.
inline std::string WhatOf( std::function<void()> const& action ) {
    try {
        action();
    } catch ( std::exception const& e ) {
        return e.what();
    }
    return "(nothing thrown)";
}

// What completions that the test runs itself are handed.
class SharedData : public IOCPSharedData {
public:
    SharedData()
        : IOCPSharedData( m_threadModel, std::make_shared<CStandardClock>(), 0, 0, 1000 ) {}

    void PostOp( IOCPOperation& ) override {}

    IOCPOperation* GetOp( unsigned*, unsigned*, MonotonicTime ) override {
        return &GetStopThisThreadOp();
    }

private:
    Posix::ThreadModel m_threadModel;
};

class Socket;

// Keeps the bytes it was given; DoSend records the operation as handed to the platform.
class RecordingSendOp : public SendOp {
public:
    RecordingSendOp( EngineStreamSocket* socket, unsigned size ) : SendOp( socket, size ) {}

    void CopyData( Range<std::uint8_t const*> data ) override {
        bytes.assign( data.begin(), data.end() );
    }

    unsigned DoSend() override;

    std::string Text() const { return std::string( bytes.begin(), bytes.end() ); }

    std::vector<std::uint8_t> bytes;
};

// The platform socket: what was sent directly, disconnects and connects are counted; a connect
// completes at once unless told otherwise.
class Socket : public EngineStreamSocket {
public:
    Socket( unsigned short family, IOCPNetwork& network )
        : EngineStreamSocket( family, network, network.GetMaxBytesPerSend() ) {}

    SocketAddress Address() const override { return SocketAddress(); }

    SplitRange<std::uint8_t*> Receive( SplitRange<std::uint8_t*> buffer ) override {
        return buffer;
    }

    void ShutdownInput() override {}

    void ShutdownOutput() override {}

    bool IsReceivePending( unsigned ) override { return false; }

    void DoSend( Range<std::uint8_t const*> data ) override {
        direct.append( data.begin(), data.end() );
    }

    void DoDisconnectEx() override { ++disconnects; }

    void DoConnectEx( SocketAddress const&, TimeDifference ) override {
        ++connects;
        if ( connectAtOnce ) {
            SetDisconnectedFlag( false );
        } else {
            SetConnectPendingFlag( true );
        }
    }

    void DoConnectSockOpt() override {}

    std::string GetLastErrorMessage() const override { return "test error"; }

    void CloseDescriptor() override {
        ++closes;
        if ( onClose ) {
            onClose();
        }
    }

    int DescriptorNumber() const override { return 7; }

    std::string direct;
    std::atomic<int> disconnects{ 0 };
    int connects = 0;
    int closes = 0;
    bool connectAtOnce = true;
    std::function<void()> onClose;
};

// The order in which operations reached the platform; a test completes them from here.
struct HandedOn {
    std::mutex mutex;
    std::vector<RecordingSendOp*> ops;

    void Add( RecordingSendOp* op ) {
        std::lock_guard<std::mutex> const lock( mutex );
        ops.push_back( op );
    }

    std::vector<RecordingSendOp*> Take() {
        std::lock_guard<std::mutex> const lock( mutex );
        return std::exchange( ops, {} );
    }

    std::vector<std::string> Texts() {
        std::lock_guard<std::mutex> const lock( mutex );
        std::vector<std::string> texts;
        for ( RecordingSendOp* op : ops ) {
            texts.push_back( op->Text() );
        }
        return texts;
    }
};

// The network without a platform. Sockets for outgoing connections are test sockets.
class Network : public IOCPNetwork {
public:
    struct Settings {
        unsigned maxBytesPerSend = 100;
        unsigned allocLimit = 0;
        unsigned pendingLimit = kDefaultSocketSendOpPendingLimit;
        std::string throttleFile = "/nonexistent/ThrottleSubnets.txt";
        unsigned bufferedTimeLimit = 60;
    };

    Network( Clock& clock, ThreadModel& threadModel, StopInterface& stop, Settings const& s )
        : IOCPNetwork( s.maxBytesPerSend,
                       clock,
                       threadModel,
                       17,
                       240,
                       s.allocLimit,
                       s.pendingLimit,
                       s.throttleFile,
                       1073741824,
                       s.bufferedTimeLimit,
                       20,
                       stop ) {
        Init();
        // One thread of each kind; the engine only runs when a test starts it.
        SetConcurrency( 1, 1, 0, 1000, 1, 100, 1000, 1, 1 );
    }

    ~Network() override {
        try {
            Clean();
        } catch ( ... ) {
        }
    }

    // The platform's sockets and pumps come with the platform's network.
    StreamSocket* NewStreamSocket( SocketAddress const&, TimeDifference ) override {
        return nullptr;
    }

    StreamSocket* NewStreamSocket( SocketAddress const&,
                                   SocketAddress const&,
                                   TimeDifference ) override {
        return nullptr;
    }

    ListeningSocket* NewListeningSocket( SocketAddress const&, unsigned ) override {
        return nullptr;
    }

    StreamPump* NewStreamPump() override { return nullptr; }

    IOCP* NewIOCP( ThreadModel& threadModel, unsigned seed ) const override {
        return new Linux::IOCP( threadModel, seed );
    }

    void CloseAndReopenSocket( EngineStreamSocket* socket,
                               unsigned short const&,
                               IOCP*,
                               SocketAddress const& ) override {
        ++reopened;
        (void)socket;
    }

    EngineStreamSocket* ReopenSocket( EngineStreamSocket* socket,
                                      unsigned short const& family,
                                      IOCP*,
                                      SocketAddress const& ) override {
        if ( socket != nullptr ) {
            socket->SetDisconnectedFlag( true );
            socket->SetAddressFamily( family );
            return socket;
        }
        auto* const made = new Socket( family, *this );
        made->SetDisconnectedFlag( true );
        return made;
    }

    EngineStreamSocket* DoGetAcceptReadyStreamSocket( unsigned short const& family ) override {
        EngineStreamSocket* s = GetAcceptReadySockets( family ).Pop().Release();
        if ( s == nullptr ) {
            s = new Socket( family, *this );
            s->SetAcceptFlag( true );
            GetAllSockets().Push( Owned<EngineStreamSocket*, DisposeByDeleting>( s ) );
        }
        return s;
    }

    void DoAddAcceptReadyStreamSocket( EngineStreamSocket* socket ) override {
        GetAcceptReadySockets( socket->GetAddressFamily() )
            .Push( Owned<EngineStreamSocket*, DisposeByDeleting>( socket ) );
    }

    SendOp* NewSendOp( EngineStreamSocket* socket, unsigned size ) override {
        return new RecordingSendOp( socket, size );
    }

    void DoAddConnectReadyStreamSocket( EngineStreamSocket* socket ) override {
        GetConnectReadySockets().Push( Owned<EngineStreamSocket*, DisposeByDeleting>( socket ) );
    }

    // An accepted connection on a socket of the network.
    Socket& Accepted( unsigned short family = 2 ) {
        auto* const s = static_cast<Socket*>( GetAcceptReadyStreamSocket( family ) );
        s->SetDisconnectedFlag( false );
        return *s;
    }

    HandedOn handedOn;
    int reopened = 0;
    std::function<void( RecordingSendOp& )> onDoSend;
};

inline unsigned RecordingSendOp::DoSend() {
    auto& network = static_cast<Network&>( GetSocketPtr()->GetNetwork() );
    if ( network.onDoSend ) {
        network.onDoSend( *this );
    }
    network.handedOn.Add( this );
    return unsigned( bytes.size() );
}

// Completions of reads, run by a test thread or the test itself.
class ReadQueue {
public:
    void Post( IOCPOperation* op ) {
        std::lock_guard<std::mutex> const lock( m_mutex );
        m_ops.push_back( op );
    }

    IOCPOperation* Take() {
        std::lock_guard<std::mutex> const lock( m_mutex );
        if ( m_ops.empty() ) {
            return nullptr;
        }
        IOCPOperation* const op = m_ops.front();
        m_ops.pop_front();
        return op;
    }

    std::size_t Size() const {
        std::lock_guard<std::mutex> const lock( m_mutex );
        return m_ops.size();
    }

private:
    mutable std::mutex m_mutex;
    std::deque<IOCPOperation*> m_ops;
};

// Where every test read operation posts itself: operations outlive the tests that made them
// (they are recycled process-wide), so the queue does too.
inline ReadQueue& Reads() {
    static auto* const queue = new ReadQueue();
    return *queue;
}

// A read operation whose reads give what the test scripted; without a script, "x".
class ReadOp : public EngineReadUntilClosedOp {
public:
    explicit ReadOp( IOCPStreamPump* pump ) : EngineReadUntilClosedOp( pump ) {}

    void Script( std::string const& data, unsigned errorCode = 0, bool wouldBlock = false ) {
        std::lock_guard<std::mutex> const lock( m_mutex );
        m_script.push_back( { data, errorCode, wouldBlock } );
    }

    std::atomic<int> posts{ 0 };

protected:
    void DoPostReceive() override {
        ++posts;
        Reads().Post( this );
    }

    ReadResult ReadReady( Range<std::uint8_t*> buffer ) override {
        Step step{ "x", 0, false };
        {
            std::lock_guard<std::mutex> const lock( m_mutex );
            if ( !m_script.empty() ) {
                step = m_script.front();
                m_script.pop_front();
            }
        }
        ReadResult result;
        result.errorCode = step.errorCode;
        result.wouldBlock = step.wouldBlock;
        result.bytes = std::min( step.data.size(), buffer.size() );
        std::copy( step.data.begin(), step.data.begin() + result.bytes, buffer.begin() );
        return result;
    }

private:
    struct Step {
        std::string data;
        unsigned errorCode;
        bool wouldBlock;
    };

    std::mutex m_mutex;
    std::deque<Step> m_script;
};

class Pump : public IOCPStreamPump {
public:
    Pump( ThreadModel& threadModel, Clock& clock ) : IOCPStreamPump( threadModel, clock ) {
        Init();
    }

    ~Pump() override {
        try {
            Clean();
        } catch ( ... ) {
        }
    }

    EngineReadUntilClosedOp* NewReadUntilClosedOp() override {
        ++made;
        return new ReadOp( this );
    }

    std::atomic<int> made{ 0 };
};

}  // namespace EngineNetTest
