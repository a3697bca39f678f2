// SensorNameData.cpp - making a sensor's name record and adding its columns.

#include "Server/Strings/SensorNameData.h"

#include <utility>

#include "Foundation/StringHelpers.h"

SensorNameData::SensorNameData( unsigned nameHash,
                                std::string const& name,
                                OperatorType resultType,
                                bool ignoreCase,
                                std::string const& delimiter,
                                std::string parameters,
                                unsigned maxStrings )
    : name( name ),
      lower_name( ToLowerASCIICopy( name ) ),
      display_name( name ),
      delimiter( delimiter ),
      parameters( std::move( parameters ) ),
      name_hash( nameHash ),
      result_type( resultType ),
      ignore_case_flag( ignoreCase ),
      max_strings( maxStrings ) {}

void SensorNameData::AddSubColumn( std::string const& columnName,
                                   unsigned index,
                                   OperatorType resultType,
                                   bool ignoreCase,
                                   bool hidden,
                                   bool flag ) {
    sub_columns.push_back( SubColumn{ columnName, index, resultType, ignoreCase, hidden, flag } );
}
