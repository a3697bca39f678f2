// ExtensionLibraryTest.cpp - an extension library loaded into a host binds to the host's SDK and
// schema code instead of carrying its own, so each schema file is registered once.

#include <dlfcn.h>
#include <google/protobuf/descriptor.h>

#include <gtest/gtest.h>

#include "Protobuf/KorvelClientExtensions_Core.pb.h"

namespace {

TEST( ExtensionLibraryTest, UsesTheHostsSchemasAndSdk ) {
    // A schema file registered a second time ends the process, so getting past the load is the
    // first check.
    void* const library = ::dlopen( CLIENT_TEST_EXTENSION, RTLD_NOW | RTLD_LOCAL );
    ASSERT_NE( nullptr, library ) << ::dlerror();

    auto const schemaSeenByLibrary =
        reinterpret_cast<void const* (*)()>( ::dlsym( library, "test_extension_core_schema" ) );
    ASSERT_NE( nullptr, schemaSeenByLibrary );
    google::protobuf::FileDescriptor const* const file =
        google::protobuf::DescriptorPool::generated_pool()->FindFileByName(
            "KorvelClientExtensions_Core.proto" );
    ASSERT_NE( nullptr, file );
    EXPECT_EQ( file, korvel::client_extensions::core::LoggingCommandIn::descriptor()->file() );
    EXPECT_EQ( static_cast<void const*>( file ), schemaSeenByLibrary() );

    // Looked up in the library and its own dependencies only (not in this executable): the
    // library uses these, yet defines none of them.
    char const* const borrowed[] = {
        "_ZN6korvel17client_extensions4core35_LoggingCommandIn_default_instance_E",
        "_ZTIN6korvel17client_extensions3api9CommandInE",
        "_ZN6korvel17client_"
        "extensions3api11ProtobufMsg8CopyFromERKN6google8protobuf7MessageER17korvel_"
        "ext_buffer",
        "_ZN6korvel17client_extensions4core6Logger4EmitENS1_12LoggingLevelERKNSt7__cxx1112basic_"
        "stringIcSt11char_traitsIcESaIcEEE",
        "descriptor_table_KorvelClientExtensions_5fCore_2eproto",
    };
    for ( char const* symbol : borrowed ) {
        EXPECT_EQ( nullptr, ::dlsym( library, symbol ) ) << symbol;
    }
    EXPECT_EQ( 0, ::dlclose( library ) );
}

}  // namespace
