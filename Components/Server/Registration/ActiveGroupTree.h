// ActiveGroupTree.h - the database's active filter groups with their subgroups and filter specs,
// read through the three group procedures.

#pragma once

#include "Server/Registration/QuestionData.h"

#include <cstdint>

class SAConnection;
class SQLCommand;
class StopInterface;

// Column reads shared by the loaders of groups and questions.
namespace GroupColumns {
// NULL reads as 0 or false.
std::uint32_t Number( SQLCommand& command, char const* column );
bool Flag( SQLCommand& command, char const* column );
// A column that must fit 8 bits; a larger value throws.
std::uint8_t Octet( SQLCommand& command, char const* column );
}  // namespace GroupColumns

// Fills groups from "get_active_groups", then appends the rows of "get_active_group_subgroups"
// and "get_active_group_filterspecs" to their groups in row order; rows of groups the first
// procedure did not return, and filter specs of what hash 0, are left out. False when a stop
// request ended the reading between two rows. A value that does not fit its field (a one-octet
// column above 255) and database failures throw.
bool ReadActiveGroupTree( SAConnection& connection, StopInterface& stop, FilterGroupMap& groups );
