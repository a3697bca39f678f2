// SQLCommand.cpp - forwarding to the access layer and converting its errors.

#include "Server/Database/SQLCommand.h"

#include "SQLAccess/SAException.h"
#include "Server/Database/KorvelDatabaseQuery.h"

namespace {

template <typename Operation>
auto Converted( Operation operation ) -> decltype( operation() ) {
    try {
        return operation();
    } catch ( SAException const& error ) {
        throw SQLException( SQLErrorMessage( error ) );
    }
}

}  // namespace

SQLCommand::SQLCommand( SAConnection& connection, KorvelDatabaseQuery const& query )
    : m_command( &connection, query.Get( connection ) ) {}

void SQLCommand::Execute() {
    Converted( [&] { m_command.Execute(); } );
}

bool SQLCommand::FetchNext() {
    return Converted( [&] { return m_command.FetchNext(); } );
}

SAParam& SQLCommand::Param( int index ) {
    return Converted( [&]() -> SAParam& { return m_command.Param( index ); } );
}

SAParam& SQLCommand::Param( char const* name ) {
    return Converted( [&]() -> SAParam& { return m_command.Param( name ); } );
}

SAField& SQLCommand::Field( int index ) {
    return Converted( [&]() -> SAField& { return m_command.Field( index ); } );
}

SAField& SQLCommand::Field( char const* name ) {
    return Converted( [&]() -> SAField& { return m_command.Field( name ); } );
}

void SQLCommand::SetParam( char const* name, std::string const& value ) {
    Param( name ).setAsString() = value;
}

void SQLCommand::SetParam( char const* name, unsigned value ) {
    Param( name ).setAsULong() = value;
}

void SQLCommand::SetParam( char const* name, AbsoluteTime value ) {
    SADateTime const time = Converted( [&] { return SADateTime::FromUnixTime( AbsoluteTime_to_time_t( value ) ); } );
    Param( name ).setAsDateTime() = time;
}

unsigned SQLCommand::GetNumeric( char const* name ) {
    SAField& field = Field( name );
    return Converted( [&] { return static_cast<unsigned>( field.asULong() ); } );
}

unsigned SQLCommand::GetNumericOr( char const* name, unsigned otherwise ) {
    SAField& field = Field( name );
    return Converted( [&] { return field.isNull() ? otherwise : static_cast<unsigned>( field.asULong() ); } );
}

std::string SQLCommand::GetString( char const* name ) {
    SAField& field = Field( name );
    return Converted( [&] { return field.asString(); } );
}

std::string SQLCommand::GetStringOr( char const* name, std::string const& otherwise ) {
    SAField& field = Field( name );
    return Converted( [&] { return field.isNull() ? otherwise : field.asString(); } );
}

AbsoluteTime SQLCommand::GetAbsoluteTime( char const* name ) {
    SAField& field = Field( name );
    std::tm const universal = Converted( [&] { return field.asDateTime().AsTm(); } );
    return UniversalTimeToAbsoluteTime( universal );
}

AbsoluteTime SQLCommand::GetAbsoluteTimeOr( char const* name, AbsoluteTime otherwise ) {
    SAField& field = Field( name );
    if ( Converted( [&] { return field.isNull(); } ) ) {
        return otherwise;
    }
    return GetAbsoluteTime( name );
}

void BindSigned32( SACommand& command, char const* name, std::uint32_t value ) {
    command.Param( name ).setAsLong() = static_cast<std::int32_t>( value );
}
