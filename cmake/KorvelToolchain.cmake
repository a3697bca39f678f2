# Compiler launcher, linker, warnings and sanitizers shared by every target.

find_program(KORVEL_CCACHE ccache)
if(KORVEL_CCACHE)
    # The base directory and the prefix map together let a clone in another folder hit the cache.
    set(CMAKE_CXX_COMPILER_LAUNCHER /usr/bin/env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_SLOPPINESS=pch_defines,time_macros ${KORVEL_CCACHE})
    add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}/= -ffile-prefix-map=${CMAKE_BINARY_DIR}/=build/)
endif()

find_program(KORVEL_MOLD mold)
if(KORVEL_MOLD)
    add_link_options(-fuse-ld=mold)
else()
    find_program(KORVEL_LLD ld.lld)
    if(KORVEL_LLD)
        add_link_options(-fuse-ld=lld)
    endif()
endif()

add_compile_options(-Wall -Wextra)

if(KORVEL_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()
if(KORVEL_TSAN)
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
endif()

# libFuzzer builds (clang only): coverage instrumentation everywhere, the fuzzer's own main linked
# only into the fuzz executables, and every sanitizer finding fatal so that the fuzzer saves it.
if(KORVEL_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "KORVEL_FUZZ needs clang (configure with the fuzz preset)")
    endif()
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()
