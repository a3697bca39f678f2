// CertificateNameTest.cpp - distinguished names over OpenSSL: entries, texts, equality, copies.

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Cryptosystem/OpenSSL/OpenSSLCryptosystem.h"
#include "Cryptosystem/OpenSSL/OpenSSLError.h"
#include "Cryptosystem/OpenSSL/OpenSSLX509Name.h"
#include "TestSupport/AssertionMatchers.h"

namespace {

std::string Text( Range<std::uint8_t const*> bytes ) {
    return std::string( bytes.begin(), bytes.end() );
}

std::vector<std::pair<std::string, std::string>> Entries( CertificateName const& name ) {
    std::vector<std::pair<std::string, std::string>> entries;
    for ( unsigned i = 0; i < name.GetNumEntries(); ++i ) {
        entries.emplace_back( name.GetEntryField( i )->GetString(),
                              Text( name.GetEntryValue( i ) ) );
    }
    return entries;
}

using EntryList = std::vector<std::pair<std::string, std::string>>;

// A name of another implementation, kept as plain entries.
class PlainName : public CertificateName {
public:
    explicit PlainName( EntryList entries ) : m_entries( std::move( entries ) ) {}

    unsigned GetNumEntries() const override { return static_cast<unsigned>( m_entries.size() ); }

    Owned<CryptoLibraryString*> GetEntryField( unsigned index ) const override {
        return Owned<CryptoLibraryString*>( new CryptoLibraryString( m_entries[index].first ) );
    }

    Range<std::uint8_t const*> GetEntryValue( unsigned index ) const override {
        auto begin = reinterpret_cast<std::uint8_t const*>( m_entries[index].second.data() );
        return Range<std::uint8_t const*>( begin, begin + m_entries[index].second.size() );
    }

    void AddEntry( std::string const& field, std::string const& value ) override {
        m_entries.emplace_back( field, value );
    }

    void SetEntry( std::string const&, std::string const& ) override {}

    void SetCommonName( std::string const& ) override {}

    Owned<CryptoLibraryString*> MakeString() const override {
        return Owned<CryptoLibraryString*>( new CryptoLibraryString( "" ) );
    }

    bool Equals( CertificateName const& ) const override { return false; }

    CertificateName* NewClone() const override { return new PlainName( m_entries ); }

private:
    EntryList m_entries;
};

TEST( CertificateNameTest, AddsAndSetsEntriesByAnyFieldForm ) {
    Owned<CertificateName*> made( OpenSSLCryptosystem().NewCertificateName() );
    ASSERT_NE( nullptr, dynamic_cast<OpenSSLX509NameOwned*>( made.Get() ) );
    OpenSSLX509NameOwned& name = dynamic_cast<OpenSSLX509NameOwned&>( *made );
    EXPECT_EQ( 0u, name.GetNumEntries() );
    EXPECT_EQ( "", name.MakeString()->GetString() );

    name.AddEntry( "CN", "one" );
    name.AddEntry( "commonName", "two" );
    name.AddEntry( "2.5.4.3", "three" );
    name.AddEntry( "O", "Example Org" );
    EXPECT_EQ( ( EntryList{
                   { "CN", "one" }, { "CN", "two" }, { "CN", "three" }, { "O", "Example Org" } } ),
               Entries( name ) );
    EXPECT_EQ( "/CN=one/CN=two/CN=three/O=Example Org", name.MakeString()->GetString() );

    // Only the first entry of the field changes; a field not present is appended.
    name.SetCommonName( "first" );
    name.SetEntry( "OU", "Unit" );
    name.SetEntry( "organizationName", "Other Org" );
    EXPECT_EQ( ( EntryList{ { "CN", "first" },
                            { "CN", "two" },
                            { "CN", "three" },
                            { "O", "Other Org" },
                            { "OU", "Unit" } } ),
               Entries( name ) );

    OpenSSLX509NameOwned single;
    single.SetCommonName( "a" );
    single.SetCommonName( "b" );
    EXPECT_EQ( ( EntryList{ { "CN", "b" } } ), Entries( single ) );

    // UTF-8 values are stored as given.
    single.SetCommonName(
        "Gr\xC3\xBC\xC3\x9F"
        "e" );
    EXPECT_EQ(
        "Gr\xC3\xBC\xC3\x9F"
        "e",
        Text( single.GetEntryValue( 0 ) ) );
}

TEST( CertificateNameTest, RefusesUnknownFieldsRefusedValuesAndBadIndexes ) {
    OpenSSLX509NameOwned name;
    name.SetCommonName( "kept" );
    try {
        name.AddEntry( "NoSuchField", "x" );
        ADD_FAILURE() << "an unknown field was accepted";
    } catch ( OpenSSLX509Name::UnknownFieldName const& error ) {
        EXPECT_STREQ( "UnknownFieldName:  NoSuchField", error.what() );
    }
    EXPECT_THROW( name.SetEntry( "9.9.9.9.9", "x" ), OpenSSLX509Name::UnknownFieldName );
    // A country must be two letters and a common name at most 64 characters: OpenSSL refuses
    // them, and the name must not silently go without the entry.
    EXPECT_THROW( name.AddEntry( "C", "Germany" ), OpenSSLError );
    EXPECT_THROW( name.SetCommonName( std::string( 65, 'x' ) ), OpenSSLError );
    EXPECT_EQ( ( EntryList{ { "CN", "kept" } } ), Entries( name ) );
    EXPECT_TRUE( OpenSSLErrors::GetErrorString().empty() );

    EXPECT_ASSERTION_FAILURE( name.GetEntryField( 1 ), "index < GetNumEntries()" );
    EXPECT_ASSERTION_FAILURE( name.GetEntryValue( 1 ), "index < GetNumEntries()" );
}

TEST( CertificateNameTest, EqualsOnlyOpenSSLNamesWithTheSameEntries ) {
    OpenSSLX509NameOwned a;
    a.AddEntry( "CN", "host" );
    a.AddEntry( "O", "Org" );
    OpenSSLX509NameOwned b;
    b.AddEntry( "CN", "host" );
    b.AddEntry( "O", "Org" );
    OpenSSLX509NameOwned reversed;
    reversed.AddEntry( "O", "Org" );
    reversed.AddEntry( "CN", "host" );
    PlainName plain( { { "CN", "host" }, { "O", "Org" } } );

    EXPECT_TRUE( a.Equals( b ) );
    EXPECT_FALSE( a.Equals( reversed ) );
    EXPECT_FALSE( a.Equals( plain ) );

    OpenSSLX509NameRef view( a.GetName() );
    EXPECT_TRUE( view.Equals( a ) );
    view.Reset( reversed.GetName() );
    EXPECT_TRUE( view.Equals( reversed ) );
}

TEST( CertificateNameTest, CopiesAndClonesAreIndependent ) {
    OpenSSLX509NameOwned original;
    original.AddEntry( "CN", "host" );
    original.AddEntry( "O", "Org" );

    Owned<CertificateName*> clone( original.NewClone() );
    OpenSSLX509NameOwned copy;
    copy.Copy( original );
    OpenSSLX509NameOwned fromPointer;
    fromPointer.Copy( original.GetName() );
    original.SetCommonName( "changed" );
    for ( CertificateName const* name : { static_cast<CertificateName const*>( clone.Get() ),
                                          &static_cast<CertificateName const&>( copy ),
                                          &static_cast<CertificateName const&>( fromPointer ) } ) {
        EXPECT_EQ( ( EntryList{ { "CN", "host" }, { "O", "Org" } } ), Entries( *name ) );
    }

    PlainName plain( { { "CN", "plain" }, { "O", "Plain Org" } } );
    copy.Copy( plain );
    EXPECT_EQ( ( EntryList{ { "CN", "plain" }, { "O", "Plain Org" } } ), Entries( copy ) );
    EXPECT_EQ( "/CN=plain/O=Plain Org", copy.MakeString()->GetString() );

    // A refused copy leaves the name as it was.
    EXPECT_THROW( copy.Copy( static_cast<X509_NAME*>( nullptr ) ), OpenSSLX509Name::NoNameFound );
    EXPECT_THROW( copy.Copy( PlainName( { { "CN", "x" }, { "Bogus", "y" } } ) ),
                  OpenSSLX509Name::UnknownFieldName );
    EXPECT_EQ( ( EntryList{ { "CN", "plain" }, { "O", "Plain Org" } } ), Entries( copy ) );
}

}  // namespace
