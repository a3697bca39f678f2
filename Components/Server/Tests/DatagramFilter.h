// DatagramFilter.h - a loopback listener's filter that reads each connection as framed datagrams
// and hands them to one receiver, as a server's acceptor does with its demultiplexer.

#pragma once

#include <memory>
#include <utility>

#include "Network/DatagramFraming.h"
#include "Network/StreamPumpFactory.h"
#include "Network/Tests/NetworkTestSupport.h"

class DatagramFilter : public StreamFilterFactory {
public:
    DatagramFilter( NetworkTest::Fixture& fixture, std::shared_ptr<StreamPump::Stream> receiver )
        : m_fixture( fixture ), m_receiver( std::move( receiver ) ) {}

    std::shared_ptr<StreamPump::Stream> NewStreamFilter(
        std::shared_ptr<StreamPump::Stream> ) override {
        return std::make_shared<StreamToDatagramAdapter>( m_fixture.clock, m_fixture.threadModel,
                                                          m_receiver, nullptr );
    }

private:
    NetworkTest::Fixture& m_fixture;
    std::shared_ptr<StreamPump::Stream> m_receiver;
};
