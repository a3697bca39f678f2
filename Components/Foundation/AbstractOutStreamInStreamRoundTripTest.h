// AbstractOutStreamInStreamRoundTripTest.h - checks that a type's versioned stream form reads back.

#pragma once

#include <string>
#include <typeinfo>
#include <utility>

#include "Foundation/InStream.h"
#include "Foundation/OutStream.h"
#include "Foundation/StreamVersion.h"

// Writes a value between the literals ">>>" and "<<<" with a trailing version line, reads it back
// and compares. A failed comparison is reported on standard error with the stream text; the
// caller checks the result.
class AbstractOutStreamInStreamRoundTripTest {
public:
    virtual ~AbstractOutStreamInStreamRoundTripTest() = default;

    virtual void WriteValue( OutStream& out ) const = 0;

    // Reads a value and returns whether it equals the value written.
    virtual bool ReadAndCompare( InStream& in ) const = 0;

    virtual std::type_info const& ValueType() const = 0;

    // The stream text and the actual version of its trailing line as read back.
    std::pair<std::string, StreamVersion> Test( StreamVersion const& target );

    // Tests with this build's latest version, then with a target just before each actual version
    // reached, until a stream uses no versioned form; returns the stream texts one after another.
    // A stream that needs a newer format than this build knows ends the texts with
    // "Version <target> is required.\n".
    std::string TestAllVersions();

    // Whether every Test so far read back the value written.
    bool AllEqual() const { return m_allEqual; }

private:
    bool m_allEqual = true;
};

// The round trip of a value through its stream operators << and >>, compared with ==.
template <typename T>
class OutStreamInStreamRoundTripTest : public AbstractOutStreamInStreamRoundTripTest {
public:
    explicit OutStreamInStreamRoundTripTest( T value ) : m_value( std::move( value ) ) {}

    void WriteValue( OutStream& out ) const override { out << m_value; }

    bool ReadAndCompare( InStream& in ) const override {
        T read{};
        in >> read;
        return read == m_value;
    }

    std::type_info const& ValueType() const override { return typeid( T ); }

private:
    T m_value;
};
