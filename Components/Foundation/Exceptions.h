// Exceptions.h - the root exception classes, failed system calls and errno texts.

#pragma once

#include <exception>
#include <string>

// The root of the system's exceptions. A condition that needs no words derives from it directly
// and has no members: what() is the name the type information gives for the dynamic type.
class BasicException : public std::exception {
public:
    char const* what() const noexcept override;
};

// An exception that carries a message; what() is the message.
class DetailedException : public BasicException {
public:
    explicit DetailedException( std::string const& message ) : m_message( message ) {}

    char const* what() const noexcept override { return m_message.c_str(); }

private:
    std::string m_message;
};

// A failed system call: the message ends in the name and description of the error number, which
// handlers read to retry after EINTR or EAGAIN.
class ErrnoException : public DetailedException {
public:
    explicit ErrnoException( int error );
    ErrnoException( std::string const& text, int error );

    int ErrorNumber() const { return m_error; }

private:
    int m_error;
};

// "<no error>" for 0, else the symbolic name (or "Error code N"), ": " and the C library's text.
std::string ErrnoToString( int error );

// The text of the exception being handled; call only inside a catch block. Never throws.
std::string WhatOfCaughtException();
