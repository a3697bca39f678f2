// ServerPackageManager.h - the packages as the server's cleaners see them, and the package
// operations they use, over the server database.

#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class DatabaseConnectionPool;
class SQLConnector;

// What one server recorded of a package file.
struct ServerFileStatus {
    std::string cacheStatus;
    // The download ID text the server recorded: identifier text or error text.
    std::string downloadId;

    bool IsCached() const { return cacheStatus == "Cached"; }
};

struct ServerPackageFileView {
    std::uint32_t id = 0;
    bool deleted = false;
    // By server name.
    std::map<std::string, ServerFileStatus> serverStatuses;
};

struct ServerPackageView {
    std::uint32_t id = 0;
    std::string name;
    std::vector<ServerPackageFileView> files;
};

// The live packages with their files, and the deletions, which only mark rows. An in-memory
// package cache implements it as well, keeping its view in step.
class ServerPackageManager {
public:
    virtual ~ServerPackageManager() = default;

    virtual std::vector<ServerPackageView> GetAll() = 0;
    // Marks the package deleted.
    virtual void DeletePackage( SQLConnector& connector, std::uint32_t packageId ) = 0;
    // Marks the file deleted; packageId 0 stands for no package.
    virtual void DeletePackageFile( SQLConnector& connector,
                                    std::uint32_t packageId,
                                    std::uint32_t packageFileId ) = 0;
};

// Reads and writes the database directly. A server's status of a file counts as "Cached" when it
// recorded a download identifier for it (not an error) with status 200.
class DatabasePackageManager : public ServerPackageManager {
public:
    explicit DatabasePackageManager( DatabaseConnectionPool& pool ) : m_pool( pool ) {}

    std::vector<ServerPackageView> GetAll() override;
    void DeletePackage( SQLConnector& connector, std::uint32_t packageId ) override;
    void DeletePackageFile( SQLConnector& connector,
                            std::uint32_t packageId,
                            std::uint32_t packageFileId ) override;

private:
    DatabaseConnectionPool& m_pool;
};
