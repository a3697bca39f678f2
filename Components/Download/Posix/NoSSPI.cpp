// NoSSPI.cpp - this platform has no integrated logons: its context denies every one.

#include "Download/Posix/NoSSPI.h"

std::unique_ptr<SSPI::Context> SSPI::MakeContext() {
    return std::make_unique<NoSSPI::Context>();
}
