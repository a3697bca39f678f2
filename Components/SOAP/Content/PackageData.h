// PackageData.h - a package in the form that is signed: its signed text, the parameter
// substitution that makes a derived package from its source, and the checks of its signature.

#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Download/DownloadIdentifier.h"
#include "Runtime/AbsoluteTime.h"

class PublicKey;

// One file of a package as the package's signature covers it.
struct PackageFileData {
    // The identifier text is read with the identifier's stream reader; an empty text, or one the
    // reader refuses, gives the empty identifier.
    PackageFileData( std::string hash,
                     std::string fileName,
                     std::uint64_t size,
                     std::string const& downloadIdentifier,
                     std::string source,
                     unsigned downloadSeconds );

    std::string hash;
    std::string fileName;
    std::uint64_t size = 0;
    DownloadIdentifier downloadIdentifier;
    std::string source;
    // Non-zero for a file named by its source (fetched again at this interval), 0 for a file
    // named by its hash.
    std::uint32_t downloadSeconds = 0;
};

// Hash, file name, size and download identifier; source and interval are not compared.
bool operator==( PackageFileData const& a, PackageFileData const& b );

// A file of a source package whose name, hash and source the parameters of a derived package
// fill in.
struct PackageFileTemplate {
    PackageFileTemplate( std::string fileName,
                         std::string hash,
                         std::string source,
                         unsigned downloadSeconds );

    std::string fileName;
    std::string hash;
    std::string source;
    std::uint32_t downloadSeconds = 0;
};

// One parameter of a derived package: every occurrence of the name is replaced by the value.
struct PackageParameterValue {
    // Values of every kind fill the name and command; only AllFields values fill file templates.
    enum ParamType : std::uint32_t {
        AllFields = 0,
        NameAndCommand = 1,
    };

    PackageParameterValue( std::string name, std::string value, ParamType type );

    std::string name;
    std::string value;
    ParamType type = AllFields;
};

// A package as the registration service loads, signs and verifies it. The signed text is built
// by the first GetSignatureString and kept, and a successful check is remembered, so a source
// package shared by many derived ones is verified once; a failed check is not remembered, so
// the next key is still tried. A plain value, used by one thread at a time.
class PackageData {
public:
    PackageData() = default;

    // name "**" command, then "**" and each file and template entry in ascending byte order,
    // duplicates once: "file^^hash^^" for a file named by its hash, "file^^^^source" for one
    // named by its source, "file^^hash^^source" for a template.
    std::string const& GetSignatureString();

    // Each value of the type in list order replaces every occurrence of its name; text a value
    // inserted is not searched again. Values with an empty name are skipped.
    static std::string SubstituteParameter( std::string const& text,
                                            std::vector<PackageParameterValue> const& values,
                                            PackageParameterValue::ParamType type );

    // Whether the signature (upper-case hex) is the key's SHA-512 signature of the text. A
    // signature over 65530 bytes is refused with a log line; a failed verification is false.
    // Making the key's verifier may throw.
    bool VerifySignature( std::string const& text, PublicKey* key );
    // The check of this package's own signed text, a success remembered.
    bool VerifySignature( PublicKey* key );
    // True at the first key that verifies; false for none or no keys.
    bool VerifySignature( std::vector<PublicKey*>& keys );
    // The check of a derived package (this) against its source: the source's signature must
    // verify, this name and command must be the source's with this package's values
    // substituted, and each file must come from a file or a template of the source.
    bool VerifySignature( PublicKey* key, PackageData& source );
    bool VerifySignature( std::vector<PublicKey*>& keys, PackageData& source );

    std::uint32_t id = 0;
    std::string name;
    std::string command;
    std::uint32_t commandTimeout = 0;
    std::vector<PackageFileData> files;
    std::vector<PackageFileTemplate> fileTemplates;
    std::vector<PackageParameterValue> parameterValues;
    AbsoluteTime lastUpdate{ 0 };
    // Whole seconds of lastUpdate.
    std::int64_t lastUpdateSeconds = 0;
    // 0 for a source package.
    std::uint32_t sourceId = 0;
    // Upper-case hex.
    std::string signature;
    std::uint32_t verifyGroupId = 0;
    std::uint32_t verifyExpireSeconds = 0;
    std::uint32_t contentSetGroupId = 0;
    bool processGroupFlag = false;

private:
    bool FileComesFromSource( PackageFileData const& file, PackageData const& source ) const;

    bool m_checkMade = false;
    bool m_signatureValid = false;
    std::string m_signedText;
};

// Ids, names, commands, files pairwise and last update times; templates, parameters and
// signatures are not compared.
bool operator==( PackageData const& a, PackageData const& b );
