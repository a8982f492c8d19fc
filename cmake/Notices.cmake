# THIRD-PARTY-NOTICES.txt for this build (TAPELOOM_NOTICES), and the matching
# paragraphs of the Debian copyright file (TAPELOOM_THIRD_PARTY_FILES and
# TAPELOOM_THIRD_PARTY_LICENSES, for cmake/copyright.in). Each licence text is
# taken from where the software comes from: yaml-cpp's and nlohmann-json's from
# their source trees, the holders of nlohmann-json from the headers compiled in,
# the GCC and mingw-w64 runtimes' from packaging/notices/, copied out of
# Debian's copyright files of those packages.

set(TAPELOOM_NOTICES ${PROJECT_BINARY_DIR}/THIRD-PARTY-NOTICES.txt)
set(notices_dir ${PROJECT_SOURCE_DIR}/packaging/notices)

# Which of them this build links in.
get_target_property(yaml_cpp_imported yaml-cpp IMPORTED)
if(yaml_cpp_imported)
  set(with_yaml_cpp FALSE)
else()
  set(with_yaml_cpp TRUE)
endif()
if(WIN32 OR TAPELOOM_STATIC)
  set(with_gcc_runtime TRUE)
else()
  set(with_gcc_runtime FALSE)
endif()

set(notices_parts "")
set(notices_list "")
set(copyright_files "")
set(copyright_licenses "")
set(notice_count 0)

# notice(<title> <where from> <text>): one numbered part of the file.
function(notice title source text)
  math(EXPR n "${notice_count} + 1")
  set(notice_count ${n} PARENT_SCOPE)
  set(rule "------------------------------------------------------------------------------")
  string(STRIP "${text}" text)
  set(notices_list "${notices_list}  ${n}. ${title}\n" PARENT_SCOPE)
  set(notices_parts "${notices_parts}\n${rule}\n${n}. ${title}\n   ${source}\n${rule}\n\n${text}\n"
      PARENT_SCOPE)
endfunction()

# read_notice(<variable> <file>): the file, which the configuration then follows.
# Without it a build still configures, for work that makes no package; the
# package test finds the notice missing.
function(read_notice var file)
  if(NOT EXISTS ${file})
    message(WARNING "${file} is missing, and so is its notice in THIRD-PARTY-NOTICES.txt "
                    "(scripts/deps unpacks the dependencies' sources)")
    set(${var} "(missing: ${file})" PARENT_SCOPE)
    return()
  endif()
  file(READ ${file} text)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  set(${var} "${text}" PARENT_SCOPE)
endfunction()

if(with_yaml_cpp)
  get_directory_property(yaml_cpp_version DIRECTORY ${yaml-cpp_SOURCE_DIR} DEFINITION YAML_CPP_VERSION)
  read_notice(text ${yaml-cpp_SOURCE_DIR}/LICENSE)
  notice("yaml-cpp ${yaml_cpp_version}" "https://github.com/jbeder/yaml-cpp" "${text}")
  if(NOT text MATCHES "Copyright \\(c\\) ([^\n]+[^.\n])\\.?\n")
    message(FATAL_ERROR "${yaml-cpp_SOURCE_DIR}/LICENSE: no \"Copyright (c) ...\" line")
  endif()
  string(APPEND copyright_files "
Files: third_party/src/yaml-cpp/*
Copyright: ${CMAKE_MATCH_1}
License: Expat
Comment: yaml-cpp ${yaml_cpp_version}, compiled in.
")
endif()

# nlohmann-json: its holders as the headers that are compiled in name them (some
# parts are others' work), its terms from the source tree's LICENSE.MIT, the
# same release as the system's headers that a native build may use instead.
get_target_property(json_includes nlohmann_json::nlohmann_json INTERFACE_INCLUDE_DIRECTORIES)
string(REGEX REPLACE "\\$<BUILD_INTERFACE:([^>]*)>" "\\1" json_includes "${json_includes}")
list(FILTER json_includes EXCLUDE REGEX "^\\$<")
list(REMOVE_DUPLICATES json_includes)
set(json_headers "")
foreach(dir ${json_includes})
  file(GLOB_RECURSE found ${dir}/nlohmann/*.hpp)
  list(APPEND json_headers ${found})
endforeach()
set(json_holders "")
foreach(header ${json_headers})
  file(STRINGS ${header} lines REGEX "SPDX-FileCopyrightText: " ENCODING UTF-8)
  foreach(line ${lines})
    string(REGEX REPLACE ".*SPDX-FileCopyrightText: *" "" line "${line}")
    list(APPEND json_holders "${line}")
  endforeach()
endforeach()
list(REMOVE_DUPLICATES json_holders)
if(NOT json_holders)
  message(FATAL_ERROR "no SPDX-FileCopyrightText in the nlohmann-json headers under ${json_includes}")
endif()
if(NOT nlohmann_json_VERSION)
  get_directory_property(nlohmann_json_VERSION DIRECTORY ${nlohmann_json_SOURCE_DIR}
                         DEFINITION nlohmann_json_VERSION)
endif()
if(nlohmann_json_SOURCE_DIR)
  set(json_license ${nlohmann_json_SOURCE_DIR}/LICENSE.MIT)
else()
  set(json_license ${TAPELOOM_THIRD_PARTY}/nlohmann-json/LICENSE.MIT)
endif()
read_notice(text ${json_license})
set(holders_text "")
set(holders_field "")
foreach(holder ${json_holders})
  string(APPEND holders_text "    Copyright (c) ${holder}\n")
  string(APPEND holders_field "\n           ${holder}")
endforeach()
string(STRIP "${holders_field}" holders_field)
notice("JSON for Modern C++ (nlohmann-json) ${nlohmann_json_VERSION}" "https://github.com/nlohmann/json"
       "Its headers name these holders, all under the licence below\n(SPDX-License-Identifier: MIT):\n\n${holders_text}\n${text}")
string(APPEND copyright_files "
Files: third_party/src/nlohmann-json/*
Copyright: ${holders_field}
License: Expat
Comment: nlohmann-json ${nlohmann_json_VERSION}, compiled in from its headers.
")

if(with_gcc_runtime)
  # The major version only: Debian's mingw-w64 GCC 12.2 calls itself 12.0.0.
  string(REGEX MATCH "^[0-9]+" gcc_version "${CMAKE_CXX_COMPILER_VERSION}")
  read_notice(text ${notices_dir}/gcc-runtime.txt)
  notice("GCC ${gcc_version} runtime libraries: libstdc++ and libgcc" "https://gcc.gnu.org/" "${text}")
  # The exception's own text for the copyright file, in its format.
  set(last "requirements of the license of GCC.")
  string(FIND "${text}" "GCC RUNTIME LIBRARY EXCEPTION" from)
  string(FIND "${text}" "${last}" to)
  if(from EQUAL -1 OR to EQUAL -1)
    message(FATAL_ERROR "${notices_dir}/gcc-runtime.txt does not hold the GCC Runtime Library Exception")
  endif()
  string(LENGTH "${last}" length)
  math(EXPR length "${to} + ${length} - ${from}")
  string(SUBSTRING "${text}" ${from} ${length} exception)
  string(REPLACE "\n\n" "\n.\n" exception "${exception}")
  string(REPLACE "\n" "\n " exception " ${exception}")
  string(APPEND copyright_files "
Files: gcc/libstdc++-v3/* gcc/libgcc/*
Copyright: 1986-2019 Free Software Foundation, Inc.
License: GPL-3+ with GCC-exception-3.1
Comment: GCC ${gcc_version}'s runtime libraries, linked in statically.
 libstdc++'s floating-point to_chars is Ryu, Copyright 2018 Ulf Adams, offered
 under the Apache License 2.0 or the Boost Software License 1.0 and used under
 the latter, which asks for no notice in a program's machine-executable form.

Files: gcc/libstdc++-v3/src/c++17/fast_float/*
Copyright: 2021 The fast_float authors
License: Expat
Comment: libstdc++'s floating-point from_chars. Offered under the Apache License
 2.0 or the MIT licence; used under the latter.
")
  string(APPEND copyright_licenses "
License: GPL-3+ with GCC-exception-3.1
 This program is free software; you can redistribute it and/or modify it under
 the terms of the GNU General Public License as published by the Free Software
 Foundation; either version 3, or (at your option) any later version.
 .
 On Debian systems, the complete text of the GNU General Public License
 version 3 can be found in /usr/share/common-licenses/GPL-3.
 .
${exception}
")
endif()

if(WIN32)
  find_file(TAPELOOM_MINGW_MAC_H _mingw_mac.h)
  set(mingw_version "")
  if(TAPELOOM_MINGW_MAC_H)
    file(STRINGS ${TAPELOOM_MINGW_MAC_H} parts REGEX "^#define __MINGW64_VERSION_(MAJOR|MINOR|BUGFIX) ")
    foreach(part ${parts})
      string(REGEX REPLACE ".* " "" part "${part}")
      string(APPEND mingw_version ".${part}")
    endforeach()
    string(REGEX REPLACE "^\\." " " mingw_version "${mingw_version}")
  endif()
  read_notice(text ${notices_dir}/mingw-w64-runtime.txt)
  notice("mingw-w64${mingw_version} runtime: C runtime additions and winpthreads"
         "https://www.mingw-w64.org/" "${text}")
endif()

if(WIN32)
  set(program tapeloom.exe)
  set(ours "LICENSE")
else()
  set(program /usr/bin/tapeloom)
  set(ours "/usr/share/doc/tapeloom/copyright")
endif()
file(WRITE ${TAPELOOM_NOTICES} "\
Third-party software in tapeloom ${PROJECT_VERSION}

Compiled into ${program}, besides tapeloom's own code, is the software
below. Its licences ask that copies of the program carry these notices.
tapeloom's own licence is in ${ours}.

${notices_list}${notices_parts}")

set(TAPELOOM_THIRD_PARTY_FILES "${copyright_files}")
set(TAPELOOM_THIRD_PARTY_LICENSES "${copyright_licenses}")
