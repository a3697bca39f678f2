// ProtectedString.h - secrets kept encrypted in memory and opened on demand into zeroing storage.

#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "Cryptosystem/DataProtection.h"
#include "Cryptosystem/ZeroingStorage.h"
#include "Foundation/Range.h"

// Bytes held only in protected form, with their protector. Opening (GetUnsafeData) decrypts once
// into zeroing storage and keeps that copy until it is released or the object goes. Opening is
// safe from several threads at once: one decrypts, all get the same copy. Releasing, assigning
// and destroying need the owner's exclusive use, since they end the life of that copy.
class ProtectedData {
public:
    // The default type and its protector; nothing stored.
    ProtectedData();

    // Protects the bytes, then wipes them in the caller's range. An empty range stores nothing.
    ProtectedData( Range<std::uint8_t*> plain, DataProtection::ProtectorType type );

    // Protects the bytes; the source is left alone.
    ProtectedData( ZeroingData const& plain, DataProtection::ProtectorType type );

    // Adopts bytes that are already protected (loaded from a blob).
    ProtectedData( std::shared_ptr<DataProtection::DataProtector> const& protector,
                   DataProtection::ProtectorType type,
                   Range<std::uint8_t const*> protectedBytes );

    // Copies the opened plain text too and shares the protector.
    ProtectedData( ProtectedData const& other );
    ProtectedData& operator=( ProtectedData const& other );

    virtual ~ProtectedData();

    // The plain text; empty when nothing is stored. A failure leaves the value sealed.
    ZeroingData const& GetUnsafeData() const;
    Range<std::uint8_t const*> GetUnsafeDataRange() const;
    // Wipes the opened plain text.
    void ReleaseUnsafeData() const;

    ZeroingData const& GetProtectedBytes() const { return m_protectedBytes; }

    DataProtection::ProtectorType GetProtectorType() const { return m_type; }

    std::shared_ptr<DataProtection::DataProtector> const& GetProtector() const {
        return m_protector;
    }

private:
    void Protect( Range<std::uint8_t const*> plain );

    mutable std::mutex m_mutex;
    mutable bool m_unsafeDataFlag = false;
    DataProtection::ProtectorType m_type;
    std::shared_ptr<DataProtection::DataProtector> m_protector;
    ZeroingData m_protectedBytes;
    mutable ZeroingData m_unsafeData;
};

// A secret text kept as ProtectedData; GetUnsafeString opens it into a zeroing string with its
// terminator. Threads as ProtectedData: opening from several threads at once is safe.
class ProtectedString {
public:
    ProtectedString();

    ProtectedString( ZeroingData const& plain, DataProtection::ProtectorType type );

    // Protects the characters, then wipes them in the caller's string; its length stays.
    ProtectedString( std::string& text, DataProtection::ProtectorType type );

    // Protects the characters without the terminator.
    ProtectedString( ZeroingBasicString<char> const& text, DataProtection::ProtectorType type );

    explicit ProtectedString( ProtectedData const& data );

    ProtectedString( ProtectedString const& other );
    ProtectedString& operator=( ProtectedString const& other );

    virtual ~ProtectedString();

    ZeroingBasicString<char> const& GetUnsafeString() const;
    // Wipes the opened text; the decrypted bytes inside the data stay until it goes.
    void ReleaseUnsafeString() const;

    ProtectedData const& GetProtectedData() const { return m_data; }

private:
    mutable std::mutex m_mutex;
    mutable bool m_unsafeStringFlag = false;
    mutable ZeroingBasicString<char> m_unsafeString;
    ProtectedData m_data;
};
