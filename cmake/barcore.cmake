# Shared build settings for the barcore modules and the reference host.
#
# Native builds find the interpreter and NumPy through find_package(Python).
# A cross build sets BARCORE_PYTHON_INCLUDE_DIRS, BARCORE_NUMPY_INCLUDE_DIR and
# BARCORE_EXT_SUFFIX instead (see cmake/armhf-toolchain.cmake).
include_guard(GLOBAL)

set(BARCORE_ROOT "${CMAKE_CURRENT_LIST_DIR}/.." CACHE INTERNAL "")
option(BARCORE_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE Release CACHE STRING "" FORCE)
endif()
set(CMAKE_CXX_FLAGS_RELEASE "-O2")

if(NOT BARCORE_PYTHON_INCLUDE_DIRS)
  find_package(Python 3.13 REQUIRED COMPONENTS Interpreter Development.Module)
  set(BARCORE_PYTHON_INCLUDE_DIRS ${Python_INCLUDE_DIRS})
  execute_process(
    COMMAND "${Python_EXECUTABLE}" -c "import numpy; print(numpy.get_include())"
    OUTPUT_VARIABLE BARCORE_NUMPY_INCLUDE_DIR OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _numpy_rc)
  if(NOT _numpy_rc EQUAL 0)
    message(FATAL_ERROR "NumPy is needed to build barcore (${Python_EXECUTABLE})")
  endif()
  execute_process(
    COMMAND "${Python_EXECUTABLE}" -c "import sysconfig; print(sysconfig.get_config_var('EXT_SUFFIX'))"
    OUTPUT_VARIABLE BARCORE_EXT_SUFFIX OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()

# barcore_add_module(<target> <install dir> <file name> <source>)
function(barcore_add_module target destination name source)
  add_library(${target} MODULE ${source})
  set_target_properties(${target} PROPERTIES
    PREFIX "" OUTPUT_NAME "${name}" SUFFIX "${BARCORE_EXT_SUFFIX}"
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
    LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/modules/${destination}")
  target_include_directories(${target} PRIVATE
    "${BARCORE_ROOT}/include" ${BARCORE_PYTHON_INCLUDE_DIRS} "${BARCORE_NUMPY_INCLUDE_DIR}")
  target_compile_definitions(${target} PRIVATE
    NPY_TARGET_VERSION=NPY_1_23_API_VERSION NPY_NO_DEPRECATED_API=NPY_1_23_API_VERSION)
  # -fno-tree-slp-vectorize: the SLP vectoriser merges adjacent double->float->double
  # stores and drops the single-precision rounding of each.
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wshadow -Wno-missing-field-initializers
    -fno-strict-aliasing -fno-tree-slp-vectorize -ffp-contract=off)
  if(BARCORE_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer
      -fno-sanitize-recover=all)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
  install(TARGETS ${target} LIBRARY DESTINATION "${destination}")
endfunction()
