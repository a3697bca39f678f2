// ExecutableInfoTest.cpp - the running executable's version, path, name and folder.

#include "Foundation/ExecutableInfo.h"

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

namespace {

TEST( ExecutableInfoTest, DescribesTheRunningExecutable ) {
    EXPECT_EQ( "7.2.314.3211", ExecutableInfo::GetExeVersion() );
    std::string const path = ExecutableInfo::GetExecutablePath();
    std::string const folder = ExecutableInfo::GetExecutableFolderPath();
    std::string const name = ExecutableInfo::GetFileName();
    EXPECT_EQ( "FoundationTests", name );
    EXPECT_EQ( folder + "/" + name, path );
    ASSERT_FALSE( folder.empty() );
    EXPECT_EQ( '/', folder[0] );

    // The same file as the one the kernel runs.
    struct stat ours, running;
    ASSERT_EQ( 0, stat( path.c_str(), &ours ) );
    ASSERT_EQ( 0, stat( "/proc/self/exe", &running ) );
    EXPECT_EQ( running.st_ino, ours.st_ino );
    EXPECT_EQ( running.st_dev, ours.st_dev );
}

// The parent's path as seen from a child is checked in ProductNamesTest, which starts this
// executable under another name.
TEST( ExecutableInfoTest, ParentExecutableIsReadable ) {
    EXPECT_FALSE( ExecutableInfo::GetParentExecutablePath().empty() );
}

}  // namespace
