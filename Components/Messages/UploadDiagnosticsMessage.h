// UploadDiagnosticsMessage.h - the small signed control message that asks for diagnostics.

#pragma once

#include <cstdint>
#include <utility>

#include "Messages/HypothesisProtocol.h"

// The clear part: one number (the hop budget).
class UploadDiagnosticsMessageClear {
public:
    std::uint32_t value = 0;

    friend bool operator==( UploadDiagnosticsMessageClear const&,
                            UploadDiagnosticsMessageClear const& ) = default;
};

// The signed part: two numbers.
class UploadDiagnosticsMessageSigned {
public:
    std::uint32_t first = 0;
    std::uint32_t second = 0;

    friend bool operator==( UploadDiagnosticsMessageSigned const&,
                            UploadDiagnosticsMessageSigned const& ) = default;
};

template <>
struct FieldOperator<HypothesisProtocol_1, UploadDiagnosticsMessageClear> {
    static SplitRange<std::uint8_t*> Write( SplitRange<std::uint8_t*> buffer,
                                            HypothesisProtocol_1 const& protocol,
                                            UploadDiagnosticsMessageClear const& message ) {
        return FieldOperator<HypothesisProtocol_1, std::uint32_t>::Write( buffer, protocol,
                                                                          message.value );
    }

    static SplitRange<std::uint8_t const*> Read( SplitRange<std::uint8_t const*> buffer,
                                                 HypothesisProtocol_1 const& protocol,
                                                 UploadDiagnosticsMessageClear& message ) {
        return FieldOperator<HypothesisProtocol_1, std::uint32_t>::Read( buffer, protocol,
                                                                         message.value );
    }
};

template <>
struct FieldOperator<HypothesisProtocol_1, UploadDiagnosticsMessageSigned> {
    static SplitRange<std::uint8_t*> Write( SplitRange<std::uint8_t*> buffer,
                                            HypothesisProtocol_1 const& protocol,
                                            UploadDiagnosticsMessageSigned const& message ) {
        buffer = FieldOperator<HypothesisProtocol_1, std::uint32_t>::Write( buffer, protocol,
                                                                            message.first );
        return FieldOperator<HypothesisProtocol_1, std::uint32_t>::Write( buffer, protocol,
                                                                          message.second );
    }

    static SplitRange<std::uint8_t const*> Read( SplitRange<std::uint8_t const*> buffer,
                                                 HypothesisProtocol_1 const& protocol,
                                                 UploadDiagnosticsMessageSigned& message ) {
        UploadDiagnosticsMessageSigned read;
        buffer = FieldOperator<HypothesisProtocol_1, std::uint32_t>::Read( buffer, protocol,
                                                                           read.first );
        buffer = FieldOperator<HypothesisProtocol_1, std::uint32_t>::Read( buffer, protocol,
                                                                           read.second );
        message = read;
        return buffer;
    }
};

// The clear part first, then the signed part.
template <>
struct FieldOperator<HypothesisProtocol_1,
                     std::pair<UploadDiagnosticsMessageClear, UploadDiagnosticsMessageSigned>> {
    using Pair = std::pair<UploadDiagnosticsMessageClear, UploadDiagnosticsMessageSigned>;

    static SplitRange<std::uint8_t*> Write( SplitRange<std::uint8_t*> buffer,
                                            HypothesisProtocol_1 const& protocol,
                                            Pair const& message ) {
        buffer = FieldOperator<HypothesisProtocol_1, UploadDiagnosticsMessageClear>::Write(
            buffer, protocol, message.first );
        return FieldOperator<HypothesisProtocol_1, UploadDiagnosticsMessageSigned>::Write(
            buffer, protocol, message.second );
    }

    static SplitRange<std::uint8_t const*> Read( SplitRange<std::uint8_t const*> buffer,
                                                 HypothesisProtocol_1 const& protocol,
                                                 Pair& message ) {
        Pair read;
        buffer = FieldOperator<HypothesisProtocol_1, UploadDiagnosticsMessageClear>::Read(
            buffer, protocol, read.first );
        buffer = FieldOperator<HypothesisProtocol_1, UploadDiagnosticsMessageSigned>::Read(
            buffer, protocol, read.second );
        message = read;
        return buffer;
    }
};
