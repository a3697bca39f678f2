// ActiveGroupTree.cpp - reading the active group tree.

#include "Server/Registration/ActiveGroupTree.h"

#include "Foundation/NumericConversion.h"
#include "Runtime/StopInterface.h"
#include "Server/Database/KorvelDatabaseQuery.h"
#include "Server/Database/SQLCommand.h"

namespace GroupColumns {

std::uint32_t Number( SQLCommand& command, char const* column ) {
    return command.GetNumericOr( column, 0 );
}

bool Flag( SQLCommand& command, char const* column ) {
    return Number( command, column ) != 0;
}

std::uint8_t Octet( SQLCommand& command, char const* column ) {
    SAField& field = command.Field( column );
    return field.isNull() ? 0 : Narrow<std::uint8_t>( field.asLong() );
}

}  // namespace GroupColumns

namespace {

using GroupColumns::Flag;
using GroupColumns::Number;
using GroupColumns::Octet;

FilterSpec ReadGroupFilterSpec( SQLCommand& command ) {
    FilterSpec spec;
    spec.id = Number( command, "fsid" );
    spec.whatHash = Number( command, "what_hash" );
    spec.howHash = Number( command, "how_hash" );
    spec.expression = command.GetStringOr( "how_reg_ex", std::string() );
    spec.maxAge = TimeDifference( double( command.Field( "max_age_seconds" ).asULong() ) );
    spec.notFlagIsNull = command.Field( "not_flag" ).isNull();
    spec.notFlag = Flag( command, "not_flag" );
    spec.greaterFlag = Flag( command, "greater_flag" );
    spec.equalFlag = Flag( command, "equal_flag" );
    spec.ignoreCaseFlag = Flag( command, "ignore_case_flag" );
    spec.substringFlag = Flag( command, "substring_flag" );
    spec.allValuesFlag = Flag( command, "all_values_flag" );
    spec.allTimesFlag = Flag( command, "all_times_flag" );
    spec.utf8Flag = Flag( command, "utf8_flag" );
    spec.delimiter = Octet( command, "delimiter" );
    spec.delimiterIndex = Octet( command, "delimiter_index" );
    spec.resultType = Octet( command, "result_type" );
    spec.aggregation = Octet( command, "aggregation" );
    spec.substringStart = Number( command, "substring_start" );
    spec.substringLength = Number( command, "substring_length" );
    spec.startTime = command.GetAbsoluteTimeOr( "start_time", AbsoluteTime( 0 ) );
    spec.endTime = command.GetAbsoluteTimeOr( "end_time", AbsoluteTime( 0 ) );
    return spec;
}

// Runs the procedure and hands each row to read; false when a stop came first.
template <typename Read>
bool EachRow( SAConnection& connection,
              StopInterface& stop,
              char const* procedure,
              Read const& read ) {
    SQLCommand command( connection, KorvelDatabaseQuery().Procedure( procedure, "" ) );
    command.Execute();
    while ( command.FetchNext() ) {
        if ( stop.IsStopped() ) {
            return false;
        }
        read( command );
    }
    return true;
}

}  // namespace

bool ReadActiveGroupTree( SAConnection& connection, StopInterface& stop, FilterGroupMap& groups ) {
    // Rows come grouped by their group, so the last lookup serves the next row most of the time.
    FilterGroupData* last = nullptr;
    auto const owner = [&groups, &last]( std::uint32_t id ) -> FilterGroupData* {
        if ( last == nullptr || last->groupID != id ) {
            auto const found = groups.find( id );
            last = found == groups.end() ? nullptr : &found->second;
        }
        return last;
    };
    return EachRow( connection, stop, "get_active_groups",
                    [&]( SQLCommand& command ) {
                        FilterGroupData group;
                        group.groupID = Number( command, "group_id" );
                        group.notFlag = Flag( command, "not_flag" );
                        group.notBits = Number( command, "not_bits" );
                        group.booleanBits = Number( command, "boolean_bits" );
                        group.andFlag = command.Field( "and_flag" ).isNull()
                                            ? group.booleanBits != 0
                                            : Flag( command, "and_flag" );
                        groups[group.groupID] = std::move( group );
                    } ) &&
           EachRow(
               connection, stop, "get_active_group_subgroups",
               [&]( SQLCommand& command ) {
                   if ( FilterGroupData* const group = owner( Number( command, "group_id" ) ) ) {
                       group->subgroupIDs.push_back( Number( command, "subgroup_id" ) );
                   }
               } ) &&
           EachRow( connection, stop, "get_active_group_filterspecs", [&]( SQLCommand& command ) {
               FilterGroupData* const group = owner( Number( command, "gid" ) );
               if ( group == nullptr ) {
                   return;
               }
               FilterSpec spec = ReadGroupFilterSpec( command );
               if ( spec.whatHash != 0 ) {
                   group->filterSpecs.push_back( std::move( spec ) );
               }
           } );
}
