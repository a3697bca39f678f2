// StopInterface.h - what every blocking loop observes to learn that it should end.

#pragma once

// Reports whether a stop has been requested for the owning job or process.
class StopInterface {
public:
    virtual ~StopInterface() = default;

    virtual bool IsStopped() const = 0;

    // Requests the stop; this base ignores the request.
    virtual void RequestStop() {}
};
