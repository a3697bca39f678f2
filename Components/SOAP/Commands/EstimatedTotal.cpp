// EstimatedTotal.cpp - the estimated agent count shared by the registration service and the API.

#include "SOAP/Commands/EstimatedTotal.h"

#include <atomic>

namespace {

std::atomic<unsigned>& EstimatedTotalValue() {
    static std::atomic<unsigned> value{ 0 };
    return value;
}

}  // namespace

unsigned GetEstimatedTotal() {
    return EstimatedTotalValue().load();
}

void SetEstimatedTotal( unsigned total ) {
    EstimatedTotalValue().store( total );
}
