// HomeDirectory.h - the current user's home folder.

#pragma once

#include <string>

#include "Foundation/Exceptions.h"

class UnableToFindHomeDirectory : public BasicException {};

// The current user's home directory: HOME when set (even empty), else the password entry's.
std::string GetHomeDir();
