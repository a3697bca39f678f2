// DatagramLimits.h - the largest datagram that travels on a stream connection.

#pragma once

// Also the bound of every element count a peer-protocol reader accepts.
constexpr unsigned MAX_DATAGRAM_ON_STREAM_SIZE = 65530;

// Acknowledged datagrams on a reflection connection are read by one of these (built with the
// stream framing).
class DatagramAckReceiver;
