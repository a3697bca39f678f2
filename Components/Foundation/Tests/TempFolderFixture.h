// TempFolderFixture.h - a test fixture with random names drawn from a test cryptosystem and a
// temporary folder of its own.

#pragma once

#include <memory>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "Foundation/TempFiles.h"
#include "Runtime/Cryptosystem.h"
#include "TestSupport/RandomOnlyCryptosystem.h"

// Random bytes for RandomString from std::random_device; tests need variety, not secrecy.
class DeviceCryptosystem : public RandomOnlyCryptosystem {
public:
    unsigned int GenerateWord32() const override { return m_device(); }

    void GenerateRandomBytes( SplitRange<unsigned char*> range ) const override {
        for ( unsigned char& byte : range.Aft() ) {
            byte = static_cast<unsigned char>( m_device() );
        }
    }

private:
    mutable std::random_device m_device;
};

// Installs the test cryptosystem and makes a folder that goes with the test.
class TempFolderTest : public ::testing::Test {
protected:
    TempFolderTest()
        : m_previous( InstallKorvelCryptosystem( &m_cryptosystem ) ),
          m_folder( std::make_unique<ScopedTempDir>() ) {}

    ~TempFolderTest() override {
        m_folder.reset();
        InstallKorvelCryptosystem( m_previous );
    }

    std::string Folder() const { return m_folder->GetPath().string(); }

    std::string PathOf( std::string const& name ) const { return Folder() + "/" + name; }

private:
    DeviceCryptosystem m_cryptosystem;
    Cryptosystem* m_previous;
    std::unique_ptr<ScopedTempDir> m_folder;
};
