# Build settings shared by every target of the project.

if(QUV_WERROR)
  add_compile_options(-Wall -Wextra -Werror)
else()
  add_compile_options(-Wall -Wextra)
endif()

if(QUV_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(QUV_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT QUV_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QUV_SANITIZE must be empty, 'address' or 'thread'")
endif()

# libFuzzer needs clang; with other compilers, and in the thread-sanitizer
# build, the fuzz targets are built as plain programs that replay their seed
# corpus. (libFuzzer's coverage counters are not meant for threads: a target
# that runs a server thread, as fuzz_dirldap does, races on them, which
# ThreadSanitizer rightly reports but which says nothing of our code.)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND NOT QUV_SANITIZE STREQUAL "thread")
  set(QUV_LIBFUZZER ON)
else()
  set(QUV_LIBFUZZER OFF)
endif()

# Adds every immediate subdirectory of DIR that has a CMakeLists.txt, in name order.
function(quv_add_subdirectories dir)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/${dir} ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*/CMakeLists.txt)
  list(SORT children)
  foreach(child IN LISTS children)
    get_filename_component(sub ${child} DIRECTORY)
    add_subdirectory(${dir}/${sub})
  endforeach()
endfunction()

# In the sanitizer build the library itself carries libFuzzer's coverage
# instrumentation, so that the fuzz targets are guided through its code.
if(QUV_LIBFUZZER AND QUV_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
