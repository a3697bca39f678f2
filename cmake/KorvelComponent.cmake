# korvel_component(<Folder> DEPENDS <targets...> [EXTRA_SOURCE_DIRS <dirs...>] [TEST_SHARDS <n>])
#
# Builds Components/<Folder> (with its Posix/, Linux/ and OpenSSL/ back ends) into the static
# library Korvel<Folder>, alias Korvel::<Folder>. Tests/ becomes one GoogleTest binary
# <Folder>Tests registered with CTest (split into shards when TEST_SHARDS > 1) and Benchmarks/
# one Google Benchmark binary <Folder>Benchmarks, built with the tests and run by hand. Fuzz/ holds
# fuzz targets, see korvel_component_fuzz.
function(korvel_component folder)
    cmake_parse_arguments(ARG "" "TEST_SHARDS" "DEPENDS;PRIVATE_DEPENDS;TEST_DEPENDS;EXTRA_SOURCE_DIRS" ${ARGN})
    set(dir ${CMAKE_CURRENT_SOURCE_DIR})
    set(globs ${dir}/*.cpp ${dir}/Posix/*.cpp ${dir}/Linux/*.cpp ${dir}/OpenSSL/*.cpp)
    foreach(extra ${ARG_EXTRA_SOURCE_DIRS})
        list(APPEND globs ${extra}/*.cpp ${extra}/Posix/*.cpp ${extra}/Linux/*.cpp ${extra}/OpenSSL/*.cpp)
    endforeach()
    file(GLOB sources CONFIGURE_DEPENDS ${globs})
    set(target Korvel${folder})
    korvel_unity_sources(sources ${target} ${sources})
    add_library(${target} STATIC ${sources})
    add_library(Korvel::${folder} ALIAS ${target})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/Components)
    target_link_libraries(${target} PUBLIC ${ARG_DEPENDS} PRIVATE ${ARG_PRIVATE_DEPENDS})

    korvel_component_tests(${folder} ${target} ${dir} TEST_DEPENDS ${ARG_TEST_DEPENDS} TEST_SHARDS ${ARG_TEST_SHARDS})
endfunction()

# korvel_component_tests(<Folder> <library> <dir> [TEST_DEPENDS ...] [TEST_SHARDS n]): the test and
# benchmark binaries of one folder, for folders whose sources live in another folder's library.
function(korvel_component_tests folder target dir)
    cmake_parse_arguments(ARG "" "TEST_SHARDS" "TEST_DEPENDS" ${ARGN})
    korvel_component_fuzz(${folder} ${target} ${dir} ${ARG_TEST_DEPENDS})
    if(KORVEL_TESTS)
        file(GLOB test_sources CONFIGURE_DEPENDS ${dir}/Tests/*.cpp)
        if(test_sources)
            set(test_target ${folder}Tests)
            korvel_unity_sources(test_sources ${test_target} ${test_sources})
            add_executable(${test_target} ${test_sources})
            target_link_libraries(${test_target} PRIVATE ${target} ${ARG_TEST_DEPENDS} Korvel::TestSupport GTest::gmock GTest::gtest_main)
            set(shards 1)
            if(ARG_TEST_SHARDS)
                set(shards ${ARG_TEST_SHARDS})
            endif()
            if(shards GREATER 1)
                math(EXPR last "${shards} - 1")
                foreach(i RANGE ${last})
                    add_test(NAME ${test_target}.${i} COMMAND ${test_target})
                    # Sharded binaries are the slow ones: started first, they do not
                    # trail the run in a fresh build without timing data.
                    set_tests_properties(${test_target}.${i} PROPERTIES
                        ENVIRONMENT "GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${i}"
                        COST 1000
                        WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
                endforeach()
            else()
                add_test(NAME ${test_target} COMMAND ${test_target})
                set_tests_properties(${test_target} PROPERTIES WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
            endif()
        endif()
        file(GLOB bench_sources CONFIGURE_DEPENDS ${dir}/Benchmarks/*.cpp)
        if(bench_sources)
            korvel_unity_sources(bench_sources ${folder}Benchmarks ${bench_sources})
            add_executable(${folder}Benchmarks ${bench_sources})
            target_link_libraries(${folder}Benchmarks PRIVATE ${target} ${ARG_TEST_DEPENDS} benchmark::benchmark_main)
        endif()
    endif()
endfunction()

set(KORVEL_UNITY_BATCH 8 CACHE STRING "Test and benchmark sources per translation unit (1: each on its own)")
find_package(Python3 COMPONENTS Interpreter QUIET)
set(KORVEL_PYTHON ${Python3_EXECUTABLE})

# korvel_unity_sources(<out var> <target> <sources...>)
#
# Test and benchmark sources compile in batches of KORVEL_UNITY_BATCH, each batch one
# translation unit: every test source repeats the parsing of gtest and the standard library
# and the code of the same inline functions, which costs more than its own tests (four sources
# in one unit take about 60% of their separate CPU time, eight about 53%). A batch keeps apart
# sources that define the same namespace-scope name (see cmake/UnityBatches.py); the original
# sources stay in the target as headers so editors and ninja's dependencies see them.
function(korvel_unity_sources out_var target)
    set(sources ${ARGN})
    if(KORVEL_UNITY_BATCH GREATER 1 AND KORVEL_PYTHON)
        execute_process(
            COMMAND ${KORVEL_PYTHON} ${PROJECT_SOURCE_DIR}/cmake/UnityBatches.py ${PROJECT_SOURCE_DIR}
                    ${CMAKE_CURRENT_BINARY_DIR}/Unity ${target} ${KORVEL_UNITY_BATCH} ${sources}
            OUTPUT_VARIABLE batches
            OUTPUT_STRIP_TRAILING_WHITESPACE
            COMMAND_ERROR_IS_FATAL ANY)
        string(REPLACE "\n" ";" batches "${batches}")
        # g++ takes a file-local type used by a test fixture in an included source for a header's,
        # and warns; in a batch that is how every source arrives.
        if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
            foreach(batch ${batches})
                if(batch MATCHES "/Unity/")
                    set_source_files_properties(${batch} PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
                endif()
            endforeach()
        endif()
        set(batched ${sources})
        list(REMOVE_ITEM batched ${batches})
        if(batched)
            set_source_files_properties(${batched} PROPERTIES HEADER_FILE_ONLY ON)
        endif()
        set(${out_var} ${batches} ${batched} PARENT_SCOPE)
    else()
        set(${out_var} ${sources} PARENT_SCOPE)
    endif()
endfunction()

# korvel_component_fuzz(<Folder> <library> <dir> [<extra libraries>...])
#
# Each <dir>/Fuzz/<Name>Fuzz.cpp defines libFuzzer's LLVMFuzzerTestOneInput (and may define
# LLVMFuzzerInitialize); its seed corpus and saved findings are the files in Fuzz/Corpus/<Name>/.
#  - With KORVEL_FUZZ (clang, the fuzz preset) every target becomes its own libFuzzer executable
#    <Name>Fuzz, run by hand: `build/fuzz/.../<Name>Fuzz <scratch corpus> <dir>/Fuzz/Corpus/<Name>`.
#  - With KORVEL_TESTS (any compiler) all targets of a folder share one replay executable
#    <Folder>FuzzReplay, to keep the link count down: each source is compiled with the libFuzzer
#    names renamed to KorvelFuzz<Name>..., a generated table lists them, and CTest replays every
#    corpus file once as the test <Folder>Fuzz.<Name>. So saved inputs stay regression tests.
# A fuzz source keeps everything but those entry points in an anonymous namespace, since the
# sources of one folder link together.
function(korvel_component_fuzz folder target dir)
    file(GLOB fuzz_sources CONFIGURE_DEPENDS ${dir}/Fuzz/*Fuzz.cpp)
    if(NOT fuzz_sources)
        return()
    endif()
    # Test-only libraries (the throwaway PostgreSQL server) exist only with the tests.
    set(extra "")
    foreach(library ${ARGN})
        if(TARGET ${library})
            list(APPEND extra ${library})
        endif()
    endforeach()
    if(KORVEL_FUZZ)
        foreach(source ${fuzz_sources})
            get_filename_component(stem ${source} NAME_WE)
            add_executable(${stem} ${source})
            target_link_libraries(${stem} PRIVATE ${target} ${extra})
            target_include_directories(${stem} PRIVATE ${PROJECT_SOURCE_DIR}/TestSupport)
            target_link_options(${stem} PRIVATE -fsanitize=fuzzer)
        endforeach()
    elseif(KORVEL_TESTS)
        set(replay ${folder}FuzzReplay)
        set(declarations "")
        set(entries "")
        foreach(source ${fuzz_sources})
            get_filename_component(stem ${source} NAME_WE)
            string(REGEX REPLACE "Fuzz$" "" name ${stem})
            set_source_files_properties(${source} PROPERTIES COMPILE_DEFINITIONS
                "LLVMFuzzerTestOneInput=KorvelFuzz${name}TestOneInput;LLVMFuzzerInitialize=KorvelFuzz${name}Initialize")
            string(APPEND declarations
                "extern \"C\" int KorvelFuzz${name}TestOneInput( const uint8_t*, size_t );\n"
                "extern \"C\" int KorvelFuzz${name}Initialize( int*, char*** ) __attribute__( ( weak ) );\n")
            string(APPEND entries "    { \"${name}\", &KorvelFuzz${name}TestOneInput, &KorvelFuzz${name}Initialize },\n")
            add_test(NAME ${folder}Fuzz.${name} COMMAND ${replay} ${name} ${dir}/Fuzz/Corpus/${name})
            set_tests_properties(${folder}Fuzz.${name} PROPERTIES WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
        endforeach()
        set(table ${CMAKE_CURRENT_BINARY_DIR}/${replay}Targets.cpp)
        file(CONFIGURE OUTPUT ${table} @ONLY CONTENT
"// Generated: the fuzz targets of ${folder} for the replay driver.

#include \"FuzzReplay/FuzzReplay.h\"

${declarations}
namespace {
const FuzzReplayTarget targets[] = {
${entries}};
}  // namespace

int main( int argc, char** argv ) {
    return FuzzReplayMain( argc, argv, targets, sizeof( targets ) / sizeof( targets[0] ) );
}
")
        add_executable(${replay} ${fuzz_sources} ${table})
        target_link_libraries(${replay} PRIVATE ${target} ${extra} Korvel::FuzzReplay)
    endif()
endfunction()
