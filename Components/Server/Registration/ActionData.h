// ActionData.h - an action and an action stop as the action loader reads them from the database,
// and the signers of the previous server keys that the key-rotation action is also signed with.

#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Runtime/AbsoluteTime.h"

class AuthenticationCreator;

// One action row: what it delivers, whom it targets and when it expires.
struct ActionData {
    std::uint32_t id = 0;
    // A package id, or a package-file id when contentIdType is set.
    std::uint32_t contentId = 0;
    bool contentIdType = false;
    // Start time plus expire seconds, UTC.
    AbsoluteTime expiration{ 0 };
    // The effective group of the issuing user; 0 for none.
    std::uint32_t userGroupId = 0;
    std::uint32_t groupId = 0;
    // Only fetch the files, run nothing.
    bool noCommand = false;
    bool skipLock = false;
    // The action group whose filter group is the management-rights group; 0 for none.
    std::uint32_t actionGroupId = 0;
    // A stop of this action was loaded with it: it is not served.
    bool stopped = false;
    std::uint32_t distributeSeconds = 0;
};

struct ActionStopData {
    std::uint32_t id = 0;
    std::uint32_t actionId = 0;
    // The stopped action's expiration.
    AbsoluteTime expiration{ 0 };
};

// A signer for every old key path whose "<path>.pub" has a non-zero CRC-32 and whose "<path>.pvk"
// gives a private key, by that CRC (a later path with the same CRC replaces the earlier signer).
// A path that fails is logged and skipped. The caller owns the signers.
std::map<unsigned, AuthenticationCreator*> CreateOldSigners(
    std::vector<std::string> const& paths );
