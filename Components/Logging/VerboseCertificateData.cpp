// VerboseCertificateData.cpp - certificates described in JSON for diagnostics.

#include "Logging/VerboseCertificateData.h"

#include <json/value.h>

#include "Cryptosystem/Certificate.h"
#include "Cryptosystem/CertificateExtension.h"
#include "Cryptosystem/CertificateName.h"
#include "XML/JSONWriter.h"

namespace {

void WriteMember( JSONWriter& writer, char const* name, Json::Value const& value ) {
    writer.StartObject( name );
    writer.SetValue( value );
    writer.EndObject();
}

}  // namespace

void SerializeVerboseCertificateData( JSONWriter& writer, Certificate const& certificate ) {
    writer.StartObject( "CertificateDetails" );
    WriteMember( writer, "Subject", certificate.GetSubject().MakeString()->GetString() );
    WriteMember( writer, "Issuer", certificate.GetIssuer().MakeString()->GetString() );
    WriteMember( writer, "Fingerprint", certificate.GetFingerprint() );
    WriteMember( writer, "SerialNumber", certificate.GetSerialNumber() );
    WriteMember( writer, "ExtensionCount", Json::UInt( certificate.GetExtensionCount() ) );
    writer.StartContainer( "Extensions" );
    for ( unsigned i = 0; i < certificate.GetExtensionCount(); ++i ) {
        CertificateExtension const& extension = certificate.GetExtension( i );
        writer.StartObject( "Extension" );
        WriteMember( writer, "name", extension.GetName()->GetString() );
        WriteMember( writer, "value", extension.MakeStringValue()->GetString() );
        WriteMember( writer, "index", Json::UInt( i ) );
        writer.EndObject();
    }
    writer.EndContainer();
    writer.EndObject();
}

void SerializeVerboseCertificateData( JSONWriter& writer,
                                      CertificateCollection const& collection ) {
    writer.StartContainer( "Certificates" );
    for ( unsigned i = 0; i < collection.GetCertificateCount(); ++i ) {
        SerializeVerboseCertificateData( writer, collection.GetCertificate( i ) );
    }
    writer.EndContainer();
}

std::string GetVerboseCertificateData( Certificate const& certificate ) {
    JSONWriter writer;
    SerializeVerboseCertificateData( writer, certificate );
    return writer.GetString( true );
}

std::string GetVerboseCertificateData( CertificateCollection const& collection ) {
    JSONWriter writer;
    SerializeVerboseCertificateData( writer, collection );
    return writer.GetString( true );
}
