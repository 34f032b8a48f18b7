# Included by the top-level CMakeLists.txt before any library when PELLIX_FUZZ
# is ON: everything is compiled with libFuzzer's coverage hooks and ASan+UBSan.
# With PELLIX_SANITIZE and the tests as well (`make test`), one build holds the
# tests and the fuzz targets.
# Only the fuzz executables link libFuzzer itself (see fuzz/CMakeLists.txt).
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "PELLIX_FUZZ needs clang: configure with -DCMAKE_CXX_COMPILER=clang++")
endif()
if(NOT CMAKE_BUILD_TYPE)
  # Unoptimized code fuzzes several times slower.
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "" FORCE)
endif()
# The coverage hooks are one option of their own, so that tests/, which a
# combined test and fuzz build compiles too, can leave them out.
add_compile_options(-fsanitize=fuzzer-no-link)
add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
add_link_options(-fsanitize=address,undefined)
