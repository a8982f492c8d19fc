# Natively the dependencies come from the system's packages. The Windows cross
# build finds none of them, and a static build does not want the shared YAML
# library; both compile them from source trees that scripts/deps unpacks under
# third_party/src (never committed).
include(FetchContent)
set(TAPELOOM_THIRD_PARTY ${PROJECT_SOURCE_DIR}/third_party/src)

if(NOT TAPELOOM_STATIC)
  find_package(yaml-cpp CONFIG QUIET)
endif()
if(NOT yaml-cpp_FOUND)
  set(YAML_CPP_BUILD_TESTS OFF CACHE BOOL "" FORCE)
  set(YAML_CPP_BUILD_TOOLS OFF CACHE BOOL "" FORCE)
  set(YAML_CPP_BUILD_CONTRIB OFF CACHE BOOL "" FORCE)
  set(YAML_CPP_INSTALL OFF CACHE BOOL "" FORCE)
  set(YAML_BUILD_SHARED_LIBS OFF CACHE BOOL "" FORCE)
  FetchContent_Declare(yaml-cpp SOURCE_DIR ${TAPELOOM_THIRD_PARTY}/yaml-cpp)
  FetchContent_MakeAvailable(yaml-cpp)
endif()

find_package(nlohmann_json CONFIG QUIET)
if(NOT nlohmann_json_FOUND)
  set(JSON_BuildTests OFF CACHE BOOL "" FORCE)
  set(JSON_Install OFF CACHE BOOL "" FORCE)
  FetchContent_Declare(nlohmann_json SOURCE_DIR ${TAPELOOM_THIRD_PARTY}/nlohmann-json)
  FetchContent_MakeAvailable(nlohmann_json)
endif()

if(BUILD_TESTING)
  find_package(GTest CONFIG QUIET)
  if(NOT GTest_FOUND)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
    FetchContent_Declare(googletest SOURCE_DIR /usr/src/googletest)
    FetchContent_MakeAvailable(googletest)
  endif()
endif()
