// ReflectionFlag.cpp - the texts of the reflection flags.

#include "Messages/ReflectionFlag.h"

#include <map>

#include "XML/JSONWriter.h"
#include "XML/XMLWriter.h"

namespace {

void SaveText( JSONWriter& writer, std::string const& name, std::string const& text ) {
    writer.StartObject( name );
    JSONSave( writer, text );
    writer.EndObject();
}

void SaveText( XMLWriter& writer, std::string const& name, std::string const& text ) {
    writer.StartElement( name, std::map<std::string, std::string>() );
    XMLSave( writer, text );
    writer.EndElement();
}

}  // namespace

ReflectionFlag::ReflectionFlag( std::uint32_t value ) : m_value( value ) {
    if ( SendNone() ) {
        m_sendState = "None";
    } else if ( SendBackwardOnly() ) {
        m_sendState = "Backward Only";
    } else if ( SendForwardOnly() ) {
        m_sendState = "Forward Only";
    }
    if ( RecvNone() ) {
        m_receiveState = "None";
    } else if ( RecvBackwardOnly() ) {
        m_receiveState = "Previous Only";
    } else if ( RecvForwardOnly() ) {
        m_receiveState = "Next Only";
    }
    if ( LeaderFlag() ) {
        m_status = "Leader";
    }

    struct Word {
        bool set;
        char const* text;
    };

    for ( Word const& word :
          { Word{ BlockedFlag(), "Blocked" }, Word{ SlowLinkAhead(), "Slow Link Ahead" },
            Word{ SlowLinkBehind(), "Slow Link Behind" } } ) {
        if ( word.set ) {
            if ( !m_status.empty() ) {
                m_status += ", ";
            }
            m_status += word.text;
        }
    }
}

template <typename W>
void DoSerializeReflectionFlag( W& writer, ReflectionFlag const& flag ) {
    SaveText( writer, "send_state", flag.SendState() );
    SaveText( writer, "receive_state", flag.ReceiveState() );
    SaveText( writer, "status", flag.Status() );
}

template void DoSerializeReflectionFlag<JSONWriter>( JSONWriter&, ReflectionFlag const& );
template void DoSerializeReflectionFlag<XMLWriter>( XMLWriter&, ReflectionFlag const& );

void SeralizeReflectionFlag( JSONWriter& writer, ReflectionFlag const& flag ) {
    DoSerializeReflectionFlag( writer, flag );
}

void SeralizeReflectionFlag( XMLWriter& writer, ReflectionFlag const& flag ) {
    DoSerializeReflectionFlag( writer, flag );
}
