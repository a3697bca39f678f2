// main.cpp - the entry point of the KorvelClient executable.

#include <iostream>

int main() {
    // Until the start-up roles exist the executable only reports what it is.
    std::cout << "KorvelClient version " << KORVEL_VERSION << std::endl;
    return 0;
}
