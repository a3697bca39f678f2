// StopException.h - thrown by an object that has been stopped.

#pragma once

#include "Foundation/Exceptions.h"

// The object was asked to stop and refuses further work; an accept callback also throws it to
// refuse a connection without counting an error. Its text is its class name.
class StopException : public BasicException {};
