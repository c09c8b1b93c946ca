# Keeps build paths out of what the build makes, so two builds of the same commit in different
# folders give the same bytes. Included by the top-level CMakeLists.txt before the targets exist;
# the timestamps of the packages are fixed in cmake/CPackProjectConfig.cmake.

# __FILE__, assertion texts and debug information name sources relative to the tree, whatever
# folder the tree and the build directory sit in. GCC applies the last matching map, so a build
# directory inside the tree maps to ./build/ and not to its own (varying) name.
add_compile_options(
  "-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=./"
  "-ffile-prefix-map=${CMAKE_BINARY_DIR}/=./build/")
