# korvel_component(<Folder> DEPENDS <targets...> [EXTRA_SOURCE_DIRS <dirs...>] [TEST_SHARDS <n>])
#
# Builds Components/<Folder> (with its Posix/, Linux/ and OpenSSL/ back ends) into the static
# library Korvel<Folder>, alias Korvel::<Folder>. Tests/ becomes one GoogleTest binary
# <Folder>Tests registered with CTest (split into shards when TEST_SHARDS > 1) and Benchmarks/
# one Google Benchmark binary <Folder>Benchmarks, built with the tests and run by hand.
function(korvel_component folder)
    cmake_parse_arguments(ARG "" "TEST_SHARDS" "DEPENDS;PRIVATE_DEPENDS;TEST_DEPENDS;EXTRA_SOURCE_DIRS" ${ARGN})
    set(dir ${CMAKE_CURRENT_SOURCE_DIR})
    set(globs ${dir}/*.cpp ${dir}/Posix/*.cpp ${dir}/Linux/*.cpp ${dir}/OpenSSL/*.cpp)
    foreach(extra ${ARG_EXTRA_SOURCE_DIRS})
        list(APPEND globs ${extra}/*.cpp ${extra}/Posix/*.cpp ${extra}/Linux/*.cpp ${extra}/OpenSSL/*.cpp)
    endforeach()
    file(GLOB sources CONFIGURE_DEPENDS ${globs})
    set(target Korvel${folder})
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
    if(KORVEL_TESTS)
        file(GLOB test_sources CONFIGURE_DEPENDS ${dir}/Tests/*.cpp)
        if(test_sources)
            set(test_target ${folder}Tests)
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
                    set_tests_properties(${test_target}.${i} PROPERTIES
                        ENVIRONMENT "GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${i}"
                        WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
                endforeach()
            else()
                add_test(NAME ${test_target} COMMAND ${test_target})
                set_tests_properties(${test_target} PROPERTIES WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
            endif()
        endif()
        file(GLOB bench_sources CONFIGURE_DEPENDS ${dir}/Benchmarks/*.cpp)
        if(bench_sources)
            add_executable(${folder}Benchmarks ${bench_sources})
            target_link_libraries(${folder}Benchmarks PRIVATE ${target} ${ARG_TEST_DEPENDS} benchmark::benchmark_main)
        endif()
    endif()
endfunction()
