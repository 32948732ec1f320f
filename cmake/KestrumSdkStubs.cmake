# kestrum_add_sdk_stubs(<target>) generates the C++ protobuf and gRPC code of the SDK's .proto
# into the current binary dir and compiles it into <target>, for the programs that talk to the
# daemon the way a C++ application would (the bench, and the tests of its wire helpers).
find_package(Protobuf REQUIRED)
find_package(gRPC CONFIG REQUIRED)
find_program(KESTRUM_GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)

function(kestrum_add_sdk_stubs target)
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/sdk)
  set(sources ${gen}/kestrum/v1/client_daemon.pb.cc ${gen}/kestrum/v1/client_daemon.grpc.pb.cc)
  add_custom_command(
    OUTPUT ${sources} ${gen}/kestrum/v1/client_daemon.pb.h ${gen}/kestrum/v1/client_daemon.grpc.pb.h
    COMMAND ${CMAKE_COMMAND} -E make_directory ${gen}
    COMMAND ${Protobuf_PROTOC_EXECUTABLE} -I${PROJECT_SOURCE_DIR}/proto --cpp_out=${gen} --grpc_out=${gen}
            --plugin=protoc-gen-grpc=${KESTRUM_GRPC_CPP_PLUGIN} kestrum/v1/client_daemon.proto
    DEPENDS ${PROJECT_SOURCE_DIR}/proto/kestrum/v1/client_daemon.proto
    COMMENT "Generating the SDK's C++ stubs for ${target}")
  target_sources(${target} PRIVATE ${sources})
  # Generated code is not ours to mend: its warnings are not reported, here or through its headers.
  set_source_files_properties(${sources} PROPERTIES COMPILE_OPTIONS -w)
  target_include_directories(${target} SYSTEM PRIVATE ${gen})
  target_link_libraries(${target} PRIVATE gRPC::grpc++ protobuf::libprotobuf)
endfunction()
