// SAException.cpp - error texts of the database-access layer.

#include "SQLAccess/SAException.h"

std::string SQLErrorMessage( SAException const& error ) {
    // The layer keeps its texts in UTF-8 already.
    return error.ErrText();
}
