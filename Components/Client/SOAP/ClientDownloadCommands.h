// ClientDownloadCommands.h - the local API's download commands: AddObject, DeleteObject and
// GetObject over the agent's download manager.

#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Foundation/Exceptions.h"

class ClientSOAPSessionData;
class KorvelClientSOAPTagData;

class URLNotSpecified : public BasicException {};

class URLTooLong : public BasicException {};

class NameNotSpecified : public BasicException {};

class NameIsReserved : public BasicException {};

class NameMustNotContainSlashes : public BasicException {};

class NoDownloadFlagRequiresNoNameTag : public BasicException {};

// Longer URLs are refused.
constexpr std::size_t MAX_DOWNLOAD_URL_LENGTH = 64000;

// Adds the three commands to the command map (a name already there keeps its function).
void RegisterClientSOAPCommands();

std::string ClientSOAPAddObject( ClientSOAPSessionData& session,
                                 KorvelClientSOAPTagData& request,
                                 bool capitalized );
std::string ClientSOAPDeleteObject( ClientSOAPSessionData& session,
                                    KorvelClientSOAPTagData& request,
                                    bool capitalized );
std::string ClientSOAPGetObject( ClientSOAPSessionData& session,
                                 KorvelClientSOAPTagData& request,
                                 bool capitalized );

std::string AddDownload( ClientSOAPSessionData& session,
                         KorvelClientSOAPTagData const& download,
                         bool noDownload,
                         bool unzip );
std::string DeleteDownload( ClientSOAPSessionData& session,
                            KorvelClientSOAPTagData const& download,
                            bool noDownload );
std::string GetDownload( ClientSOAPSessionData& session,
                         KorvelClientSOAPTagData const& download,
                         std::uint32_t rowStart,
                         std::uint32_t rowCount,
                         std::vector<int> const& sortKeys,
                         std::string const& filter,
                         bool noDownload );

// An empty name with no-download becomes "UrlRequestNoDownload"; throws the name errors.
void ValidateDownloadName( std::string& name, bool noDownload );

// Orders status rows (URL, name, path, status) by the keys: column |k| (1 to 4, else 1),
// ascending for positive k; letters compared without regard to case.
class CompareDownloadStatusRows {
public:
    explicit CompareDownloadStatusRows( std::vector<int> keys ) : m_keys( std::move( keys ) ) {}

    bool operator()( std::vector<std::string> const& a, std::vector<std::string> const& b ) const;

private:
    std::vector<int> m_keys;
};
