// VerboseCertificateData.h - certificates described in JSON for diagnostics.

#pragma once

#include <string>

class Certificate;
class CertificateCollection;
class JSONWriter;

// Writes the member "CertificateDetails" (subject, issuer, fingerprint, serial number and every
// extension's name and readable value) into the writer's current value, which it leaves current.
void SerializeVerboseCertificateData( JSONWriter& writer, Certificate const& certificate );

// Writes the member "Certificates", an array with one details object per certificate.
void SerializeVerboseCertificateData( JSONWriter& writer, CertificateCollection const& collection );

// The same into a new document, as indented text.
std::string GetVerboseCertificateData( Certificate const& certificate );
std::string GetVerboseCertificateData( CertificateCollection const& collection );
