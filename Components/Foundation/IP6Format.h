// IP6Format.h - the format object of IPv6 address fields, binary and text alike.

#pragma once

// One format class serves the binary codec, which ignores the flags (the binary form is always
// the sixteen network-order octets), and the text field forms, which pass them on to the text
// writer in this order.
struct IP6Format {
    bool noCompression = false;
    bool pad = false;
    bool noIPv4Tail = false;
    bool upperCase = false;
};
