// ContainerFormats.h - the layout tags of containers in versioned text streams.

#pragma once

// A container on one line: the count (width 20), "{", the items, "}", no line breaks.
struct OneLineContainer {};
