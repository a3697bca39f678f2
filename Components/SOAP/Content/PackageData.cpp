// PackageData.cpp - the signed text of a package, parameter substitution and signature checks.

#include "SOAP/Content/PackageData.h"

#include <array>
#include <set>
#include <sstream>
#include <utility>

#include "Cryptosystem/Authentication.h"
#include "Cryptosystem/HashAlgorithms.h"
#include "Cryptosystem/Keys.h"
#include "Foundation/LogStream.h"
#include "Foundation/Owned.h"

namespace {

// The longest signature that is checked, in bytes.
constexpr std::size_t kMaximumSignatureSize = 65530;

// Every signature this system makes fits in place; longer ones from outside take the heap.
constexpr std::size_t kInPlaceSignatureSize = 256;

// Only digits and capitals are hex here: any other character, a lower-case letter included,
// counts as 0.
unsigned char UpperHexValue( char digit ) {
    if ( digit >= '0' && digit <= '9' ) {
        return static_cast<unsigned char>( digit - '0' );
    }
    if ( digit >= 'A' && digit <= 'F' ) {
        return static_cast<unsigned char>( digit - 'A' + 10 );
    }
    return 0;
}

DownloadIdentifier ReadIdentifier( std::string const& text ) {
    DownloadIdentifier identifier;
    if ( text.empty() ) {
        return identifier;
    }
    try {
        std::istringstream stream( text );
        DownloadIdentifier read;
        stream >> read;
        if ( !stream.fail() ) {
            identifier = read;
        }
    } catch ( ... ) {
        // Malformed percent or hex text: the file keeps the empty identifier, as for any other
        // text the reader refuses.
    }
    return identifier;
}

}  // namespace

PackageFileData::PackageFileData( std::string hash,
                                  std::string fileName,
                                  std::uint64_t size,
                                  std::string const& downloadIdentifier,
                                  std::string source,
                                  unsigned downloadSeconds )
    : hash( std::move( hash ) ),
      fileName( std::move( fileName ) ),
      size( size ),
      downloadIdentifier( ReadIdentifier( downloadIdentifier ) ),
      source( std::move( source ) ),
      downloadSeconds( downloadSeconds ) {}

bool operator==( PackageFileData const& a, PackageFileData const& b ) {
    return a.hash == b.hash && a.fileName == b.fileName && a.size == b.size &&
           a.downloadIdentifier == b.downloadIdentifier;
}

PackageFileTemplate::PackageFileTemplate( std::string fileName,
                                          std::string hash,
                                          std::string source,
                                          unsigned downloadSeconds )
    : fileName( std::move( fileName ) ),
      hash( std::move( hash ) ),
      source( std::move( source ) ),
      downloadSeconds( downloadSeconds ) {}

PackageParameterValue::PackageParameterValue( std::string name, std::string value, ParamType type )
    : name( std::move( name ) ), value( std::move( value ) ), type( type ) {}

std::string const& PackageData::GetSignatureString() {
    if ( !m_signedText.empty() ) {
        return m_signedText;
    }
    std::set<std::string> entries;
    for ( PackageFileData const& file : files ) {
        if ( file.downloadSeconds == 0 ) {
            entries.insert( file.fileName + "^^" + file.hash + "^^" );
        } else {
            entries.insert( file.fileName + "^^^^" + file.source );
        }
    }
    for ( PackageFileTemplate const& fileTemplate : fileTemplates ) {
        entries.insert( fileTemplate.fileName + "^^" + fileTemplate.hash + "^^" +
                        fileTemplate.source );
    }
    std::string text = name + "**" + command;
    for ( std::string const& entry : entries ) {
        text += "**";
        text += entry;
    }
    m_signedText = std::move( text );
    return m_signedText;
}

std::string PackageData::SubstituteParameter( std::string const& text,
                                              std::vector<PackageParameterValue> const& values,
                                              PackageParameterValue::ParamType type ) {
    std::string result = text;
    for ( PackageParameterValue const& value : values ) {
        // An empty name would match at every position and never end.
        if ( value.type != type || value.name.empty() ) {
            continue;
        }
        for ( std::size_t at = result.find( value.name ); at != std::string::npos;
              at = result.find( value.name, at + value.value.size() ) ) {
            result.replace( at, value.name.size(), value.value );
        }
    }
    return result;
}

bool PackageData::VerifySignature( std::string const& text, PublicKey* key ) {
    std::size_t const size = static_cast<std::uint32_t>( signature.size() ) / 2;
    if ( size > kMaximumSignatureSize ) {
        KORVEL_LOG( 0, "Token Size Exceeds Maximum Message Size! Failed to verify package." );
        return false;
    }
    std::array<std::uint8_t, kInPlaceSignatureSize> inPlace;
    std::vector<std::uint8_t> onHeap;
    std::uint8_t* decoded = inPlace.data();
    if ( size > inPlace.size() ) {
        onHeap.resize( size );
        decoded = onHeap.data();
    }
    for ( std::size_t i = 0; i < size; ++i ) {
        decoded[i] = static_cast<std::uint8_t>( UpperHexValue( signature[2 * i] ) << 4 |
                                                UpperHexValue( signature[2 * i + 1] ) );
    }
    Owned<AuthenticationVerifier*, DisposeByDeleting> const verifier(
        key->NewVerifier( GetProtocol314Hash() ) );
    try {
        verifier->Verify( Range<std::uint8_t const*>( decoded, decoded + size ), AsOctets( text ) );
        return true;
    } catch ( ... ) {
        return false;
    }
}

bool PackageData::VerifySignature( PublicKey* key ) {
    if ( m_checkMade && m_signatureValid ) {
        return true;
    }
    bool const valid = VerifySignature( GetSignatureString(), key );
    m_checkMade = true;
    m_signatureValid = valid;
    return valid;
}

bool PackageData::VerifySignature( std::vector<PublicKey*>& keys ) {
    for ( PublicKey* key : keys ) {
        if ( VerifySignature( key ) ) {
            return true;
        }
    }
    return false;
}

bool PackageData::FileComesFromSource( PackageFileData const& file,
                                       PackageData const& source ) const {
    for ( PackageFileData const& sourceFile : source.files ) {
        if ( ( !sourceFile.hash.empty() && sourceFile.hash == file.hash ) ||
             ( sourceFile.downloadSeconds != 0 &&
               sourceFile.downloadSeconds == file.downloadSeconds &&
               sourceFile.source == file.source ) ) {
            return true;
        }
    }
    auto const filled = [this]( std::string const& text ) {
        return SubstituteParameter( text, parameterValues, PackageParameterValue::AllFields );
    };
    for ( PackageFileTemplate const& fileTemplate : source.fileTemplates ) {
        if ( fileTemplate.downloadSeconds == file.downloadSeconds &&
             filled( fileTemplate.fileName ) == file.fileName &&
             filled( fileTemplate.source ) == file.source &&
             ( fileTemplate.hash.empty() || filled( fileTemplate.hash ) == file.hash ) ) {
            return true;
        }
    }
    return false;
}

bool PackageData::VerifySignature( PublicKey* key, PackageData& source ) {
    if ( !source.VerifySignature( key ) ) {
        return false;
    }
    auto const filled = [this]( std::string const& text ) {
        return SubstituteParameter(
            SubstituteParameter( text, parameterValues, PackageParameterValue::NameAndCommand ),
            parameterValues, PackageParameterValue::AllFields );
    };
    if ( name != filled( source.name ) || command != filled( source.command ) ) {
        return false;
    }
    for ( PackageFileData const& file : files ) {
        if ( !FileComesFromSource( file, source ) ) {
            return false;
        }
    }
    return true;
}

bool PackageData::VerifySignature( std::vector<PublicKey*>& keys, PackageData& source ) {
    for ( PublicKey* key : keys ) {
        if ( VerifySignature( key, source ) ) {
            return true;
        }
    }
    return false;
}

bool operator==( PackageData const& a, PackageData const& b ) {
    return a.id == b.id && a.name == b.name && a.command == b.command && a.files == b.files &&
           a.lastUpdate == b.lastUpdate;
}
