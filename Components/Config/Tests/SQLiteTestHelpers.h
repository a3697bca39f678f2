// SQLiteTestHelpers.h - temporary database files, exception texts and observed busy waits for the
// SQLite layer's tests.

#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "Config/SQLiteDatabase.h"
#include "Config/SQLiteStatement.h"
#include "Foundation/Exceptions.h"
#include "Foundation/Tests/TempFolderFixture.h"
#include "Runtime/StopEvent.h"

namespace SQLiteTest {

// The text of the exception of type E that action throws; a failure when it throws none or
// another type.
template <typename E>
std::string ThrownText( std::function<void()> const& action ) {
    try {
        action();
    } catch ( E const& e ) {
        return e.what();
    } catch ( ... ) {
        ADD_FAILURE() << "unexpected exception: " << WhatOfCaughtException();
        return "";
    }
    ADD_FAILURE() << "no exception";
    return "";
}

// The first column of the first row as text; "" when there is no row.
inline std::string QueryText( SQLiteDatabase const& database, std::string const& sql ) {
    SQLiteStatement statement( database, sql );
    return statement.FetchNext() ? statement.GetColumnAsString( 0u ) : "";
}

inline std::int64_t QueryNumber( SQLiteDatabase const& database, std::string const& sql ) {
    SQLiteStatement statement( database, sql );
    return statement.FetchNext() ? statement.GetColumnAsInt64( 0u ) : -1;
}

inline bool TableExists( SQLiteDatabase const& database, std::string const& table ) {
    SQLiteStatement statement(
        database, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = :name" );
    statement.BindStringParameter( ":name", table );
    statement.FetchNext();
    return statement.GetColumnAsInt32( 0u ) > 0;
}

// Reports a stop after a given number of questions (never, by default) and signals an event at
// the first question, so that a test learns that a busy wait has begun without sleeping.
class ObservedStop : public StopInterface {
public:
    explicit ObservedStop( int stopAtQuestion = 0 ) : m_stopAtQuestion( stopAtQuestion ) {}

    bool IsStopped() const override {
        int question = ++m_questions;
        m_asked.RequestStop();
        return m_stopped.IsStopped() || ( m_stopAtQuestion > 0 && question >= m_stopAtQuestion );
    }

    void RequestStop() override { m_stopped.RequestStop(); }

    void AwaitFirstQuestion() const { m_asked.Wait(); }

    int Questions() const { return m_questions; }

private:
    int m_stopAtQuestion;
    mutable std::atomic<int> m_questions{ 0 };
    mutable StopEvent m_asked;
    StopEvent m_stopped;
};

}  // namespace SQLiteTest
