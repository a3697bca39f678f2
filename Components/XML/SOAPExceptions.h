// SOAPExceptions.h - the API's failures of work that cannot be done, shared by the API objects and
// the code below them that converts API texts.

#pragma once

#include <string>

#include "Foundation/Exceptions.h"

// Work asked through the API that cannot be done; the API replies with its text.
class SOAPProcessingException : public DetailedException {
public:
    using DetailedException::DetailedException;
};

// An API script-type name that names no sensor type.
class InvalidSensorScriptType : public SOAPProcessingException {
public:
    InvalidSensorScriptType()
        : SOAPProcessingException(
              "InvalidSensorScriptType: The type of the sensor script is not a valid type." ) {}
};
