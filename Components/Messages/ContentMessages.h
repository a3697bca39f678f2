// ContentMessages.h - the signed sensor, client-setting, auto-update and computer-group messages
// with their codecs.

#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include "Config/ClientSettings.h"
#include "Messages/HypothesisProtocol.h"
#include "Messages/LabeledBlock.h"
#include "Messages/SignedPair.h"
#include "Network/SocketAddress.h"
#include "Runtime/AbsoluteTime.h"

// Every clear part is one hop budget, kept outside the signature: a pair is passed on with it
// decremented, and not at all once it is 0.
class AddSensorMessageClear {
public:
    AddSensorMessageClear() = default;

    explicit AddSensorMessageClear( std::uint32_t ttlValue ) : ttl( ttlValue ) {}

    std::uint32_t ttl = 0;

    friend bool operator==( AddSensorMessageClear const&, AddSensorMessageClear const& ) = default;
};

class AutoUpdateMessageClear {
public:
    AutoUpdateMessageClear() = default;

    explicit AutoUpdateMessageClear( std::uint32_t ttlValue ) : ttl( ttlValue ) {}

    std::uint32_t ttl = 0;

    friend bool operator==( AutoUpdateMessageClear const&,
                            AutoUpdateMessageClear const& ) = default;
};

class ClientSettingMessageClear {
public:
    std::uint32_t ttl = 0;

    friend bool operator==( ClientSettingMessageClear const&,
                            ClientSettingMessageClear const& ) = default;
};

class ComputerGroupMessageClear {
public:
    std::uint32_t ttl = 0;

    friend bool operator==( ComputerGroupMessageClear const&,
                            ComputerGroupMessageClear const& ) = default;
};

class ComputerGroupMessageEntryClear {
public:
    std::uint32_t ttl = 0;

    friend bool operator==( ComputerGroupMessageEntryClear const&,
                            ComputerGroupMessageEntryClear const& ) = default;
};

// Defines, replaces or deletes one sensor. Both hashes zero make a deletion message; receivers
// also drop the sensors whose name hashes lie between this one's neighbours.
class AddSensorMessageSigned {
public:
    AddSensorMessageSigned() = default;
    AddSensorMessageSigned( std::string const& name,
                            std::string const& query,
                            unsigned period,
                            unsigned type,
                            unsigned resultType,
                            bool eventFlag,
                            bool ignoreCaseFlag,
                            bool keepDuplicatesFlag,
                            double weight,
                            unsigned contentHash,
                            unsigned nameHash,
                            unsigned previousHash,
                            unsigned nextHash );

    std::string name;
    std::string query;
    std::uint32_t period = 0;
    std::uint32_t type = 0;
    std::uint32_t resultType = 0;
    bool eventFlag = false;
    bool ignoreCaseFlag = false;
    bool keepDuplicatesFlag = false;
    double weight = 0;
    std::uint32_t contentHash = 0;
    std::uint32_t nameHash = 0;
    std::uint32_t previousHash = 0;
    std::uint32_t nextHash = 0;

    friend bool operator==( AddSensorMessageSigned const&,
                            AddSensorMessageSigned const& ) = default;
};

// The files of an agent update and the script that applies them.
class AutoUpdateMessageSigned {
public:
    struct FileManifest {
        std::string name;
        std::uint32_t size = 0;
        // Hexadecimal content hash.
        std::string hash;

        friend bool operator==( FileManifest const&, FileManifest const& ) = default;
    };

    AutoUpdateMessageSigned() = default;
    AutoUpdateMessageSigned( std::vector<FileManifest> const& files, std::string const& script );

    // SHA-512 of length bytes of the stream from position, as 128 upper-case hex digits. The
    // file is streamed through one buffer.
    static std::string HashFileContent( std::istream& stream,
                                        std::streampos position,
                                        std::uint32_t length );
    // Two upper-case digits per byte, high half first.
    static std::string MakeHexString( unsigned char const* bytes, unsigned count );

    std::vector<FileManifest> files;
    std::string script;

    friend bool operator==( AutoUpdateMessageSigned const&,
                            AutoUpdateMessageSigned const& ) = default;
};

// One named setting: a number, or a text.
class ClientSettingMessageSigned {
public:
    ClientSettingMessageSigned() = default;
    ClientSettingMessageSigned( std::string const& name, ClientSetting const& setting );

    std::string name;
    // Empty for a numeric setting.
    std::string textValue;
    // 0 for a text setting.
    std::uint32_t numericValue = 0;
    bool override = false;
    bool isText = false;

    friend bool operator==( ClientSettingMessageSigned const&,
                            ClientSettingMessageSigned const& ) = default;
};

// "Recv ClientSetting  ttl=… Name=… TextValue=…|NumericValue=… Override=true|false".
std::string DescribeReceivedSetting( ClientSettingMessageClear const& clear,
                                     ClientSettingMessageSigned const& setting );

// A computer group by number with its validity period; its members travel as entry messages.
class ComputerGroupMessageSigned {
public:
    ComputerGroupMessageSigned() = default;
    ComputerGroupMessageSigned( unsigned groupId,
                                unsigned entryCount,
                                AuthenticatedBlock const& eventValueBlock,
                                AbsoluteTime timestamp,
                                AbsoluteTime expiration,
                                AuthenticatedBlock const& thresholdBlock );

    std::uint32_t groupId = 0;
    std::uint32_t entryCount = 0;
    AbsoluteTime timestamp;
    AbsoluteTime expiration;
    AuthenticatedBlock eventValueBlock;
    AuthenticatedBlock thresholdBlock;
};

// One member of a group: a lower-cased computer name, or an address.
class ComputerGroupMessageEntrySigned {
public:
    ComputerGroupMessageEntrySigned() = default;
    ComputerGroupMessageEntrySigned( unsigned groupId,
                                     unsigned index,
                                     std::string const& name,
                                     AbsoluteTime timestamp );
    ComputerGroupMessageEntrySigned( unsigned groupId,
                                     unsigned index,
                                     SocketAddress const& address,
                                     AbsoluteTime timestamp );

    std::uint32_t groupId = 0;
    std::uint32_t index = 0;
    AbsoluteTime timestamp;
    std::string name;
    SocketAddress address;
};

// Group times travel as whole seconds since 2001 in 4 octets: NaN throws ConversionLostNaN,
// earlier times give 0, later than the largest count give that count.
std::uint32_t GroupTimeCount( AbsoluteTime time );
AbsoluteTime GroupTimeFromCount( std::uint32_t count );

#define KORVEL_CONTENT_CODEC( TYPE )                                                         \
    template <>                                                                              \
    struct FieldOperator<HypothesisProtocol_1, TYPE> {                                       \
        static SplitRange<std::uint8_t*> Write( SplitRange<std::uint8_t*> buffer,            \
                                                HypothesisProtocol_1 const& protocol,        \
                                                TYPE const& message );                       \
        static SplitRange<std::uint8_t const*> Read( SplitRange<std::uint8_t const*> buffer, \
                                                     HypothesisProtocol_1 const& protocol,   \
                                                     TYPE& message );                        \
    };

// Clear parts: the hop budget in 4 octets.
KORVEL_CONTENT_CODEC( AddSensorMessageClear )
KORVEL_CONTENT_CODEC( AutoUpdateMessageClear )
KORVEL_CONTENT_CODEC( ClientSettingMessageClear )
KORVEL_CONTENT_CODEC( ComputerGroupMessageClear )
KORVEL_CONTENT_CODEC( ComputerGroupMessageEntryClear )
// Weight, the seven numbers, a flags word (bits 0, 1 and 3), name, query.
KORVEL_CONTENT_CODEC( AddSensorMessageSigned )
// Script, file count, then per file size, hash and name.
KORVEL_CONTENT_CODEC( AutoUpdateMessageSigned )
// Override, isText, number, both byte counts, then the name and, for a text setting, the text.
KORVEL_CONTENT_CODEC( ClientSettingMessageSigned )
// Group, entry count, the two second-count times, the two blocks.
KORVEL_CONTENT_CODEC( ComputerGroupMessageSigned )
// Address, group, index, second-count time, name.
KORVEL_CONTENT_CODEC( ComputerGroupMessageEntrySigned )

#undef KORVEL_CONTENT_CODEC

// The sensor, setting and auto-update pairs travel with the clear-then-signed pair codec.
