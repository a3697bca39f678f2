// QuestionTestStreams.h - versioned text streams over strings, for round trips in the question
// tests.

#pragma once

#include "Foundation/Tests/StringStreams.h"
