// SOAPMetadata.h - one name/value metadata item of an API object.

#pragma once

#include <cstdint>
#include <string>

// The id is -1 for an item read from a request, else its row id; equality ignores it.
struct SOAPMetadata {
    std::int32_t id = -1;
    bool admin_flag = false;
    std::string name;
    std::string value;

    bool operator==( SOAPMetadata const& other ) const {
        return name == other.name && value == other.value && admin_flag == other.admin_flag;
    }

    bool operator!=( SOAPMetadata const& other ) const { return !( *this == other ); }
};
