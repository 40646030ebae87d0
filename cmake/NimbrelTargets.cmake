# Helpers that keep the per-directory CMake boilerplate in one place.

set(NIMBREL_WARNINGS -Wall -Wextra -Wshadow -Wno-unused-parameter)

# nimbrel_library(<target> <dir> <deps>...): a static library of <dir>/*.cc
# (tests excluded).
function(nimbrel_library target dir)
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.cc)
  list(FILTER sources EXCLUDE REGEX "_test\\.cc$")
  if(NOT sources)
    message(FATAL_ERROR "${target}: no sources in ${dir}")
  endif()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/gen)
  target_compile_options(${target} PRIVATE ${NIMBREL_WARNINGS})
  target_link_libraries(${target} PUBLIC ${ARGN})
endfunction()

# nimbrel_proto_library(<target>): compiles every .proto under proto/ and lib/.
function(nimbrel_proto_library target)
  file(GLOB_RECURSE protos CONFIGURE_DEPENDS
       RELATIVE ${PROJECT_SOURCE_DIR}
       ${PROJECT_SOURCE_DIR}/proto/*.proto ${PROJECT_SOURCE_DIR}/lib/*.proto)
  set(gen_dir ${PROJECT_BINARY_DIR}/gen)
  file(MAKE_DIRECTORY ${gen_dir})
  set(generated)
  foreach(proto ${protos})
    string(REGEX REPLACE "\\.proto$" "" stem ${proto})
    set(out_cc ${gen_dir}/${stem}.pb.cc)
    set(out_h ${gen_dir}/${stem}.pb.h)
    add_custom_command(
      OUTPUT ${out_cc} ${out_h}
      COMMAND protobuf::protoc --cpp_out=${gen_dir} -I ${PROJECT_SOURCE_DIR} ${proto}
      DEPENDS ${PROJECT_SOURCE_DIR}/${proto} protobuf::protoc
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      COMMENT "protoc ${proto}")
    list(APPEND generated ${out_cc})
  endforeach()
  if(generated)
    add_library(${target} STATIC ${generated})
    target_include_directories(${target} PUBLIC ${gen_dir})
    target_link_libraries(${target} PUBLIC protobuf::libprotobuf)
  else()
    add_library(${target} INTERFACE)
  endif()
endfunction()
