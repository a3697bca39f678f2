// ServerInstanceLock.h - one server process per folder: a locked file in the folder.

#pragma once

#include <string>

#include "Foundation/Exceptions.h"

// Another process holds the folder's lock.
class ServerAlreadyRunning : public DetailedException {
public:
    explicit ServerAlreadyRunning( std::string const& folder );
};

// Holds an exclusive lock on "KorvelServer.lock" in the folder for as long as it lives; the lock
// goes with the process, however it ends. The file is opened without following a link, must be a
// regular file of this user, and is kept 0600; it holds the process id for the administrator.
class ServerInstanceLock {
public:
    // Throws ServerAlreadyRunning, or DetailedException for a file that is no regular file of
    // this user or cannot be opened.
    explicit ServerInstanceLock( std::string const& folder );
    ~ServerInstanceLock();

    ServerInstanceLock( ServerInstanceLock const& ) = delete;
    ServerInstanceLock& operator=( ServerInstanceLock const& ) = delete;

private:
    int m_fd;
};
