// ResultCacheInfo.cpp - the result summary, its XML element and its computation.

#include "Server/Results/ResultCacheInfo.h"

#include <array>
#include <optional>
#include <unordered_map>

#include "Foundation/Fnv1a.h"
#include "Foundation/LogStream.h"
#include "Messages/StringHashMessage.h"
#include "SOAP/Commands/SOAPUtilities.h"
#include "SOAP/Content/XMLLoad.h"
#include "SOAP/Requests/KorvelSOAPTagData.h"
#include "SOAP/Results/ResultCache.h"
#include "Server/Results/AnswerValues.h"
#include "Server/Results/SelectResultShape.h"
#include "Server/Strings/SQLStringHashes.h"

namespace {

using StatusHashes = std::array<std::uint32_t, 10>;

StatusHashes MakeStatusHashes( std::uint32_t actionID ) {
    static char const* const suffixes[] = { ":downloading.", ":completed.",    ":running.",
                                            ":stopped.",     ":expired.",      ":failed.",
                                            ":succeeded.",   ":notsucceeded.", ":pendingverification.",
                                            ":waiting." };
    StatusHashes hashes{};
    std::string const prefix = std::to_string( actionID );
    for ( std::size_t i = 0; i < hashes.size(); ++i ) {
        hashes[i] = Fnv1aLow32( prefix + suffixes[i] );
    }
    return hashes;
}

bool IsStatusHash( StatusHashes const& hashes, std::uint32_t value ) {
    for ( std::uint32_t hash : hashes ) {
        if ( hash == value ) {
            return true;
        }
    }
    return false;
}

// Where the second column's values sit: plural lists and singular values are each counted
// from the front, so the first column's kind decides the index.
std::size_t SecondColumnIndex( QueryMessage::SelectResult const& row ) {
    return IsPluralColumn( row, 0 ) ? 1 : 0;
}

std::size_t SecondSingularIndex( QueryMessage::SelectResult const& row ) {
    return IsPluralColumn( row, 0 ) ? 0 : 1;
}

// The row reduced to its first column and the action's status, or none when the row holds no
// status of the action. A row without a first value has none either.
std::optional<QueryMessage::SelectResult> ShapeActionStatus( QueryMessage::SelectResult const& row,
                                                             StatusHashes const& statusHashes ) {
    QueryMessage::SelectResult shaped;
    shaped.answerTime = row.answerTime;
    shaped.computerID = row.computerID;
    shaped.evaluationTimes = row.evaluationTimes;
    bool const firstPlural = IsPluralColumn( row, 0 );
    if ( firstPlural ) {
        if ( row.pluralResults.empty() ) {
            return std::nullopt;
        }
        shaped.pluralResults.push_back( row.pluralResults[0] );
        shaped.pluralFlags.push_back( 0x80 );
    } else {
        if ( row.singularResults.empty() ) {
            return std::nullopt;
        }
        shaped.singularResults.push_back( row.singularResults[0] );
        shaped.pluralFlags.push_back( 0 );
    }
    std::optional<std::uint32_t> status;
    if ( IsPluralColumn( row, 1 ) ) {
        std::size_t const index = SecondColumnIndex( row );
        if ( index < row.pluralResults.size() ) {
            for ( std::uint32_t value : row.pluralResults[index] ) {
                if ( IsStatusHash( statusHashes, value ) ) {
                    status = value;
                    break;
                }
            }
        }
    } else {
        std::size_t const index = SecondSingularIndex( row );
        if ( index < row.singularResults.size() &&
             IsStatusHash( statusHashes, row.singularResults[index] ) ) {
            status = row.singularResults[index];
        }
    }
    if ( !status ) {
        return std::nullopt;
    }
    shaped.singularResults.push_back( *status );
    return shaped;
}

void MarkVerified( QueryMessage::SelectResult& row ) {
    if ( IsPluralColumn( row, 1 ) ) {
        std::size_t const index = SecondColumnIndex( row );
        if ( index < row.pluralResults.size() ) {
            for ( std::uint32_t& value : row.pluralResults[index] ) {
                value = QueryMessage::ActionStatusVerifiedHash;
            }
        }
    } else {
        std::size_t const index = SecondSingularIndex( row );
        if ( index < row.singularResults.size() ) {
            row.singularResults[index] = QueryMessage::ActionStatusVerifiedHash;
        }
    }
}

QueryMessage::SelectResult StatusColumnOnly( QueryMessage::SelectResult const& row ) {
    QueryMessage::SelectResult shaped;
    shaped.answerTime = row.answerTime;
    shaped.computerID = row.computerID;
    if ( row.evaluationTimes.size() == 2 ) {
        shaped.evaluationTimes.push_back( row.evaluationTimes[1] );
    }
    if ( IsPluralColumn( row, 1 ) ) {
        std::size_t const index = SecondColumnIndex( row );
        if ( index < row.pluralResults.size() ) {
            shaped.pluralResults.push_back( row.pluralResults[index] );
            shaped.pluralFlags.push_back( 0x80 );
        }
    } else {
        std::size_t const index = SecondSingularIndex( row );
        if ( index < row.singularResults.size() ) {
            shaped.singularResults.push_back( row.singularResults[index] );
            shaped.pluralFlags.push_back( 0 );
        }
    }
    return shaped;
}

template <typename Values>
void WriteJoined( LogStream& stream, Values const& values ) {
    bool first = true;
    for ( auto const& value : values ) {
        if ( !first ) {
            stream << ",";
        }
        first = false;
        stream << value;
    }
}

void LogNewRow( std::uint32_t questionID,
                std::uint32_t verificationQuestionID,
                QueryMessage::SelectResult const& row ) {
    Logger<0, LogName::General> statement( 80 );
    if ( !statement.IsEnabled() ) {
        return;
    }
    try {
        LogStream& out = statement;
        out << "MakeResultCacheInfo: qid=" << questionID << " vqid=" << verificationQuestionID
            << " Found new unique result for uniqueResultMap: " << "computerID: " << row.computerID
            << "\nanswerTime: " << row.answerTime << "\npluralFlags: ";
        bool first = true;
        for ( std::uint8_t flags : row.pluralFlags ) {
            out << ( first ? "" : "," ) << static_cast<char>( flags );
            first = false;
        }
        out << "\nsingularResults: ";
        WriteJoined( out, row.singularResults );
        out << "\npluralResults: ";
        first = true;
        for ( std::vector<std::uint32_t> const& list : row.pluralResults ) {
            out << ( first ? "" : " | " );
            WriteJoined( out, list );
            first = false;
        }
        out << "\nevaluationTimes: ";
        WriteJoined( out, row.evaluationTimes );
        out << "\n" << std::endl;
    } catch ( ... ) {
    }
}

void LogDone( std::uint32_t questionID,
              std::uint32_t verificationQuestionID,
              ResultCache const& cache,
              ResultCache const& verificationCache,
              ResultCacheInfo const& info ) {
    Logger<0, LogName::General> statement( 20 );
    if ( !statement.IsEnabled() ) {
        return;
    }
    try {
        LogStream& out = statement;
        out << "MakeResultCacheInfo: qid=" << questionID;
        if ( verificationQuestionID != 0 ) {
            out << " vqid=" << verificationQuestionID;
        }
        out << " Done. reportCount=" << cache.reportCount;
        if ( verificationQuestionID != 0 ) {
            out << " vrc.reportCount=" << verificationCache.reportCount;
        }
        out << " rowCount=" << info.row_count << " errorCount=" << info.error_count
            << " noResultsCount=" << info.no_results_count
            << " rowCountMachines=" << info.row_count_machines << std::endl;
    } catch ( ... ) {
    }
}

}  // namespace

ResultCacheInfo::ResultCacheInfo( std::uint32_t questionID,
                                  std::uint32_t savedQuestionID,
                                  std::uint32_t secondsSinceIssued,
                                  std::uint32_t issueSeconds,
                                  std::uint32_t expireSeconds,
                                  std::uint32_t estimatedTotal,
                                  std::uint32_t selectCount )
    : question_id( questionID ),
      saved_question_id( savedQuestionID ),
      id( questionID ),
      seconds_since_issued( secondsSinceIssued ),
      issue_seconds( issueSeconds ),
      expire_seconds( expireSeconds ),
      estimated_total( estimatedTotal ),
      select_count( selectCount ) {}

ResultCacheInfo::ResultCacheInfo( KorvelSOAPTagData const& element ) {
    struct Field {
        char const* name;
        std::uint32_t ResultCacheInfo::*field;
    };
    // In the order read; the flag between them has no number field.
    static Field const fields[] = {
        { "age", &ResultCacheInfo::age },
        { "id", &ResultCacheInfo::id },
        { "saved_question_id", &ResultCacheInfo::saved_question_id },
        { "question_id", &ResultCacheInfo::question_id },
        { "archived_question_id", &ResultCacheInfo::archived_question_id },
        { "seconds_since_issued", &ResultCacheInfo::seconds_since_issued },
        { "expire_seconds", &ResultCacheInfo::expire_seconds },
        { "estimated_total", &ResultCacheInfo::estimated_total },
        { "select_count", &ResultCacheInfo::select_count },
        { "row_count_flag", nullptr },
        { "report_count", &ResultCacheInfo::report_count },
        { "tested", &ResultCacheInfo::tested },
        { "passed", &ResultCacheInfo::passed },
        { "mr_tested", &ResultCacheInfo::mr_tested },
        { "mr_passed", &ResultCacheInfo::mr_passed },
        { "row_count", &ResultCacheInfo::row_count },
        { "row_count_machines", &ResultCacheInfo::row_count_machines },
        { "error_count", &ResultCacheInfo::error_count },
        { "no_results_count", &ResultCacheInfo::no_results_count },
    };
    for ( Field const& f : fields ) {
        if ( f.field == nullptr ) {
            XMLLoad<bool, KorvelSOAPTagData>( element, f.name, options.rowCountFlag );
        } else {
            XMLLoad<unsigned int, KorvelSOAPTagData>( element, f.name, this->*f.field );
        }
    }
}

void ResultCacheInfo::SetResultCacheInfo( ResultCache const& cache ) {
    report_count = cache.reportCount;
    tested = cache.tested;
    passed = cache.passed;
    mr_tested = cache.mr_tested;
    mr_passed = cache.mr_passed;
}

std::string ResultCacheInfo::ToXML() const {
    std::string xml = "<result_info><age>0</age>";
    auto element = [&xml]( char const* name, std::uint32_t value ) {
        xml.append( "<" ).append( name ).append( ">" );
        xml.append( std::to_string( value ) );
        xml.append( "</" ).append( name ).append( ">" );
    };
    element( "id", id );
    element( "report_count", report_count );
    element( "saved_question_id", saved_question_id );
    element( "question_id", question_id );
    xml.append( "<archived_question_id>0</archived_question_id>" );
    element( "seconds_since_issued", seconds_since_issued );
    element( "issue_seconds", issue_seconds );
    element( "expire_seconds", expire_seconds );
    element( "tested", tested );
    element( "passed", passed );
    element( "mr_tested", mr_tested );
    element( "mr_passed", mr_passed );
    element( "estimated_total", estimated_total );
    element( "select_count", select_count );
    element( "row_count", row_count );
    element( "row_count_machines", row_count_machines );
    element( "error_count", error_count );
    element( "no_results_count", no_results_count );
    xml.append( "<row_count_flag>0</row_count_flag></result_info>" );
    return xml;
}

namespace {

void CountLayout( SQLStringHashes& hashes,
                  std::uint32_t questionID,
                  ResultCache const& cache,
                  std::set<std::uint32_t>& questionIDs,
                  ResultCacheInfo& info ) {
    ResultCacheInfo::Options const& options = info.options;
    std::uint32_t const countedWhatHash = cache.whatHashVector[1];
    info.row_count = static_cast<std::uint32_t>( cache.howHashToCountMap.size() );
    for ( auto const& [howHash, count] : cache.howHashToCountMap ) {
        auto const recent = cache.mostRecentQIDAndTimeMap.find( howHash );
        if ( recent == cache.mostRecentQIDAndTimeMap.end() ||
             ( !options.allQuestionIDs && questionID != 0 && recent->second.first != questionID ) ) {
            --info.row_count;
            continue;
        }
        if ( options.collectQuestionIDs ) {
            questionIDs.insert( recent->second.first );
        }
        if ( static_cast<std::int32_t>( count ) < 1 ) {
            --info.row_count;
            continue;
        }
        if ( IsNoResultValue( howHash ) ) {
            ++info.no_results_count;
            if ( options.excludeNoResultRows ) {
                --info.row_count;
            } else {
                info.row_count_machines += count;
            }
            continue;
        }
        if ( IsErrorValue( hashes, howHash, countedWhatHash, 0 ) ) {
            ++info.error_count;
            if ( options.excludeErrorRows ) {
                --info.row_count;
                continue;
            }
        }
        info.row_count_machines += count;
    }
}

struct RowMarks {
    bool noResult = false;
    bool error = false;
};

// Scans the row's columns; false when the row is dropped by the options (and then counted).
bool ScanColumns( SQLStringHashes& hashes,
                  std::uint32_t computerID,
                  QueryMessage::SelectResult const& row,
                  std::vector<std::uint32_t> const& whatHashes,
                  ResultCacheInfo& info,
                  RowMarks& marks ) {
    ResultCacheInfo::Options const& options = info.options;
    std::size_t plural = 0;
    std::size_t singular = 0;
    for ( std::size_t column = 0; column < whatHashes.size(); ++column ) {
        if ( IsPluralColumn( row, column ) ) {
            if ( plural < row.pluralResults.size() ) {
                for ( std::uint32_t value : row.pluralResults[plural] ) {
                    if ( IsNoResultValue( value ) ) {
                        marks.noResult = true;
                        break;
                    }
                    if ( IsErrorValue( hashes, value, whatHashes[column], computerID ) ) {
                        marks.error = true;
                        break;
                    }
                }
            }
            ++plural;
        } else {
            if ( singular >= row.singularResults.size() ||
                 IsNoResultValue( row.singularResults[singular] ) ) {
                marks.noResult = true;
            } else if ( options.excludeErrorRows &&
                        IsErrorValue( hashes, row.singularResults[singular], whatHashes[column],
                                      computerID ) ) {
                marks.error = true;
            }
            ++singular;
        }
        if ( ( options.excludeNoResultRows && marks.noResult ) ||
             ( options.excludeErrorRows && marks.error ) ) {
            info.no_results_count += marks.noResult ? 1 : 0;
            info.error_count += marks.error ? 1 : 0;
            return false;
        }
    }
    return true;
}

}  // namespace

ResultCacheInfo MakeResultCacheInfo( SQLStringHashes& hashes,
                                     std::uint32_t questionID,
                                     std::uint32_t verificationQuestionID,
                                     ResultCacheInfo::Options const& options,
                                     ResultCache const& cache,
                                     ResultCache const& verificationCache,
                                     AbsoluteTime now,
                                     std::vector<std::uint32_t> const& ages,
                                     std::set<std::uint32_t>& questionIDs,
                                     DistinctResultRows& distinctRows ) {
    ResultCacheInfo info;
    info.options = options;
    info.SetResultCacheInfo( cache );
    info.whatHashVector = cache.whatHashVector;
    KORVEL_LOG( 20, "MakeResultCacheInfo: qid=" << questionID << " vqid=" << verificationQuestionID
                                               << " Start." << std::endl );
    std::vector<std::uint32_t> const& whatHashes = cache.whatHashVector;
    if ( whatHashes.size() == 2 && whatHashes[0] == 0 ) {
        CountLayout( hashes, questionID, cache, questionIDs, info );
        LogDone( questionID, verificationQuestionID, cache, verificationCache, info );
        return info;
    }

    std::optional<StatusHashes> statusHashes;
    if ( whatHashes.size() == 2 && whatHashes[1] == ACTION_STATUS_WHAT_HASH && options.actionID != 0 ) {
        statusHashes = MakeStatusHashes( options.actionID );
    }
    std::size_t const columns = whatHashes.size();
    std::optional<std::uint32_t> lastCollected;
    std::unordered_map<std::set<std::uint32_t>*, std::vector<std::uint32_t>> joining;
    auto recent = cache.mostRecentQIDAndTimeMap.begin();
    auto const recentEnd = cache.mostRecentQIDAndTimeMap.end();
    for ( auto const& [computerID, row] : cache.computerToResultMap ) {
        // Both maps ascend by computer ID: walk them together.
        while ( recent != recentEnd && recent->first < computerID ) {
            ++recent;
        }
        if ( recent == recentEnd || recent->first != computerID ||
             ( !options.allQuestionIDs && questionID != 0 && recent->second.first != questionID ) ) {
            continue;
        }
        // Most computers answered the same question: insert it once per run of equal IDs.
        if ( options.collectQuestionIDs && ( !lastCollected || *lastCollected != recent->second.first ) ) {
            questionIDs.insert( recent->second.first );
            lastCollected = recent->second.first;
        }
        if ( QueryMessage::IsDeletedResult( row, columns ) ) {
            continue;
        }
        if ( !IsConsistentSelectResult( row, columns ) ) {
            ++info.malformed_row_count;
            continue;
        }
        RowMarks marks;
        if ( !ScanColumns( hashes, computerID, row, whatHashes, info, marks ) ) {
            continue;
        }

        std::optional<QueryMessage::SelectResult> shaped;
        if ( statusHashes ) {
            shaped = ShapeActionStatus( row, *statusHashes );
            if ( !shaped ) {
                continue;
            }
        }
        if ( verificationQuestionID != 0 ) {
            auto const verified = verificationCache.computerToResultMap.find( computerID );
            if ( verified != verificationCache.computerToResultMap.end() &&
                 !QueryMessage::IsDeletedResult( verified->second,
                                                 verificationCache.whatHashVector.size() ) ) {
                if ( !shaped ) {
                    shaped = row;
                }
                MarkVerified( *shaped );
            }
        }
        if ( options.statusColumnOnly ) {
            shaped = StatusColumnOnly( shaped ? *shaped : row );
        }
        QueryMessage::SelectResult const& counted = shaped ? *shaped : row;
        AbsoluteTime const answerTime = NormalizeAnswerTime( counted.answerTime, now, ages );

        ++info.row_count_machines;
        auto const found = distinctRows.find( SelectResultWithTime{ counted, answerTime } );
        if ( found != distinctRows.end() ) {
            joining[&found->second].push_back( computerID );
            continue;
        }
        QueryMessage::SelectResult key = shaped ? std::move( *shaped ) : row;
        key.answerTime = answerTime;
        if ( options.collectQuestionIDs ) {
            LogNewRow( questionID, verificationQuestionID, key );
        }
        auto const added = distinctRows.emplace( std::move( key ), std::set<std::uint32_t>() ).first;
        joining[&added->second].push_back( computerID );
        ++info.row_count;
        info.no_results_count += marks.noResult ? 1 : 0;
        info.error_count += marks.error ? 1 : 0;
    }
    // The computers join their rows' sets row by row, in ascending order at each set's end:
    // filling a thousand sets one computer at a time costs a cache miss per node.
    for ( auto& [computers, ids] : joining ) {
        for ( std::uint32_t id : ids ) {
            computers->emplace_hint( computers->end(), id );
        }
    }
    if ( info.malformed_row_count != 0 ) {
        KORVEL_LOG( 10, "MakeResultCacheInfo: qid=" << questionID << " skipped "
                                                   << info.malformed_row_count
                                                   << " rows whose values do not match their columns"
                                                   << std::endl );
    }
    LogDone( questionID, verificationQuestionID, cache, verificationCache, info );
    return info;
}

ResultCacheInfo MakeResultCacheInfo( SQLStringHashes& hashes,
                                     std::uint32_t questionID,
                                     std::uint32_t verificationQuestionID,
                                     ResultCacheInfo::Options const& options,
                                     ResultCache const& cache,
                                     ResultCache const& verificationCache,
                                     AbsoluteTime now,
                                     std::vector<std::uint32_t> const& ages ) {
    std::set<std::uint32_t> questionIDs;
    DistinctResultRows distinctRows;
    return MakeResultCacheInfo( hashes, questionID, verificationQuestionID, options, cache,
                                verificationCache, now, ages, questionIDs, distinctRows );
}
