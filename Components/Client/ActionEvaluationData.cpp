// ActionEvaluationData.cpp - action records: option parsing and the text form.

#include "Client/ActionEvaluationData.h"

#include <algorithm>
#include <istream>
#include <ostream>

#include <boost/lexical_cast.hpp>

#include "Foundation/Assertions.h"
#include "Foundation/Base64.h"
#include "Foundation/NumericConversion.h"
#include "Messages/QueryMessageSize.h"
#include "Protobuf/ActionMessage314.pb.h"

namespace {

// A leading separator gives one empty first value; runs of separators count as one and a
// trailing one adds nothing.
std::vector<std::string> SplitOptions( std::string const& text ) {
    std::vector<std::string> values;
    if ( !text.empty() && text.front() == '|' ) {
        values.emplace_back();
    }
    std::size_t position = 0;
    while ( position < text.size() ) {
        std::size_t const start = text.find_first_not_of( '|', position );
        if ( start == std::string::npos ) {
            break;
        }
        std::size_t end = text.find( '|', start );
        if ( end == std::string::npos ) {
            end = text.size();
        }
        values.push_back( text.substr( start, end - start ) );
        position = end;
    }
    return values;
}

std::uint32_t ToUnsigned( std::string const& text ) {
    return boost::lexical_cast<unsigned int>( text );
}

// Reads one character that separates the fields; its value is not checked.
void SkipSeparator( std::istream& stream ) {
    stream.get();
}

}  // namespace

ActionEvaluationData::ActionEvaluationData() = default;

ActionEvaluationData::ActionEvaluationData(
    unsigned int id,
    std::vector<ActionMessageSigned::FileManifest> const& files,
    std::string const& commandLine,
    unsigned int commandTimeout,
    QueryMessage const& question,
    unsigned int retrySeconds )
    : id( id ),
      files( files ),
      commandLine( commandLine ),
      commandTimeout( commandTimeout ),
      question( question ),
      retrySeconds( retrySeconds ) {
    ParseOptions();
}

void ActionEvaluationData::ParseOptions() {
    hasVerifyGroup = false;
    verifyGroup = QueryMessage::FilterGroup();
    initialRetrySeconds = 30;
    minRetrySeconds = 60;
    maxRetrySeconds = 3600;
    verifyInitialRetrySeconds = 10;
    verifyMinRetrySeconds = 10;
    verifyMaxRetrySeconds = 1800;
    verifyExpireSeconds = 300.0;
    distributeSeconds = 0;
    extensions = ActionExtensions();
    if ( question.SelectWhatHashes().empty() ) {
        return;
    }
    QueryMessage::FilterGroup const& options = question.SelectFilterGroups().at( 0 );
    if ( !options.groups.empty() ) {
        verifyGroup = options.groups.front();
        hasVerifyGroup = true;
    }
    if ( options.ops.empty() ) {
        return;
    }
    std::vector<std::string> const values = SplitOptions( options.ops.front().howString );
    KORVEL_ASSERT( values.size() >= 7 );
    initialRetrySeconds = ToUnsigned( values[0] );
    minRetrySeconds = ToUnsigned( values[1] );
    maxRetrySeconds = ToUnsigned( values[2] );
    verifyInitialRetrySeconds = ToUnsigned( values[3] );
    verifyMinRetrySeconds = ToUnsigned( values[4] );
    verifyMaxRetrySeconds = ToUnsigned( values[5] );
    verifyExpireSeconds = static_cast<double>( ToUnsigned( values[6] ) );
    if ( values.size() >= 8 ) {
        distributeSeconds = ToUnsigned( values[7] );
    }
    if ( values.size() >= 9 ) {
        std::vector<unsigned char> const bytes = Base64Decode( values[8] );
        int const size = Narrow<int>( bytes.size() );
        ActionMessage314::Extensions parsed;
        if ( parsed.ParseFromArray( bytes.data(), size ) ) {
            extensions.processGroupFlag = parsed.process_group_flag();
            extensions.packageName = parsed.package_name();
        }
    }
}

ActionEvaluationData MakeActionEvaluationData(
    std::pair<ActionMessageClear, ActionMessageSigned> const& message ) {
    ActionMessageSigned const& action = message.second;
    return ActionEvaluationData( action.id, action.files, action.command, action.commandTimeout,
                                 action.query, 0 );
}

std::ostream& operator<<( std::ostream& stream, ActionEvaluationData const& action ) {
    stream << action.id << "\n"
           << action.commandTimeout << "\n"
           << action.retrySeconds << "\n"
           << action.commandLine.size() << "\n";
    stream.write( action.commandLine.data(),
                  static_cast<std::streamsize>( action.commandLine.size() ) );
    stream << "\n" << action.files.size() << "\n";
    for ( ActionMessageSigned::FileManifest const& file : action.files ) {
        stream << file;
    }
    WriteToStream( stream, action.question );
    return stream;
}

std::istream& operator>>( std::istream& stream, ActionEvaluationData& action ) {
    stream.unsetf( std::ios::skipws );
    try {
        unsigned int id = 0;
        unsigned int timeout = 0;
        unsigned int retry = 0;
        std::size_t length = 0;
        stream >> id;
        SkipSeparator( stream );
        stream >> timeout;
        SkipSeparator( stream );
        stream >> retry;
        SkipSeparator( stream );
        stream >> length;
        SkipSeparator( stream );
        // The length comes from the file: read in bounded pieces, never reserve by it.
        std::string command;
        char piece[4096];
        while ( command.size() < length && stream ) {
            std::size_t const want = std::min( sizeof piece, length - command.size() );
            stream.read( piece, static_cast<std::streamsize>( want ) );
            command.append( piece, static_cast<std::size_t>( stream.gcount() ) );
        }
        SkipSeparator( stream );
        std::size_t count = 0;
        stream >> count;
        SkipSeparator( stream );
        std::vector<ActionMessageSigned::FileManifest> files;
        for ( std::size_t i = 0; i < count && stream; ++i ) {
            ActionMessageSigned::FileManifest file;
            stream >> file;
            if ( stream ) {
                files.push_back( std::move( file ) );
            }
        }
        QueryMessage question;
        if ( stream ) {
            ReadFromStream( stream, question );
        }
        stream.setf( std::ios::skipws );
        if ( stream ) {
            action = ActionEvaluationData( id, files, command, timeout, question, retry );
        }
    } catch ( ... ) {
        stream.setf( std::ios::skipws );
        throw;
    }
    return stream;
}
