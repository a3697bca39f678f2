// SensorParams.h - the XML text of a parameterised sensor and its reader.

#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Client/ExpatElementParser.h"
#include "Client/KorvelClientSOAPTagData.h"
#include "Client/Sensors/SensorEvaluationData.h"
#include "Foundation/Exceptions.h"

// A refused parameterised sensor text; what() is the message alone.
class SensorParamParseError : public BasicException {
public:
    explicit SensorParamParseError( std::string message ) : m_message( std::move( message ) ) {}

    char const* what() const noexcept override { return m_message.c_str(); }

private:
    std::string m_message;
};

// Collects the elements the XML parser reports into a tree whose root is the first element
// completed at the outermost level.
class SensorParamsData : public ElementEventReceiver {
public:
    void Start( std::string const& name ) override;
    void Characters( std::string const& text ) override;
    void End( std::string const& name ) override;

    // The root's single name child's text, empty when absent.
    std::string GetName() const;
    // The root's single source child as an unsigned decimal (boost::bad_lexical_cast otherwise).
    std::uint32_t GetSourceHash() const;
    // Checked keys and values in one canonical percent-encoding, in document order.
    std::vector<SensorParameterValue> GetParams() const;

    KorvelClientSOAPTagData const& Root() const { return m_root; }

private:
    std::vector<KorvelClientSOAPTagData> m_open;
    KorvelClientSOAPTagData m_root;
};

// Parses the whole text with expat; SensorParamParseError with the parser's error text when it
// is not well-formed.
SensorParamsData ParseSensorParams( std::string const& text );
