# Installation: the libraries, the public headers, the resources folder, a
# CMake package (find_package(convsdk) gives convsdk::convsdk) and a
# pkg-config file (convsdk.pc).
#
# The public headers are the only headers installed; they compile alone
# (without JsonCpp or any internal header), which the target
# convsdk_public_header_check proves in every build.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(CONVSDK_VERSION 0.5.6)

# Headers a host includes, relative to the repository root. They install
# below include/convsdk, keeping their paths ("core/conversation.h").
set(CONVSDK_PUBLIC_HEADERS
    core/conversation.h
    core/conv_types.h
    core/event/conv_event.h)

# Libraries of the package, lowest last.
set(CONVSDK_INSTALL_LIBRARIES convsdk_core convsdk_frontend convsdk_runtime)

# Resource folders of the build tree installed beside the libraries, each
# to share/convsdk/<its name> (for example LmResources with the model
# "mindaes.bin"). A folder that does not exist (yet) is skipped. Add one with
#   convsdk_add_resource_dir(<absolute folder>)
# before this file is included, or append to CONVSDK_RESOURCE_DIRS.
if(NOT DEFINED CONVSDK_RESOURCE_DIRS)
  set(CONVSDK_RESOURCE_DIRS "${CMAKE_BINARY_DIR}/LmResources")
endif()
function(convsdk_add_resource_dir dir)
  list(APPEND CONVSDK_RESOURCE_DIRS "${dir}")
  list(REMOVE_DUPLICATES CONVSDK_RESOURCE_DIRS)
  set(CONVSDK_RESOURCE_DIRS "${CONVSDK_RESOURCE_DIRS}" PARENT_SCOPE)
endfunction()

# --- Public header check: each header compiled alone with only the staged
# public headers on the include path.
set(_stage "${CMAKE_BINARY_DIR}/public_include")
set(_checks "")
foreach(h ${CONVSDK_PUBLIC_HEADERS})
  configure_file("${CMAKE_SOURCE_DIR}/${h}" "${_stage}/${h}" COPYONLY)
  string(MAKE_C_IDENTIFIER "${h}" id)
  set(src "${CMAKE_BINARY_DIR}/public_header_check/${id}.cc")
  file(WRITE "${src}.in" "#include \"${h}\"\n#include \"${h}\"  // and guarded\n")
  configure_file("${src}.in" "${src}" COPYONLY)
  list(APPEND _checks "${src}")
endforeach()
add_library(convsdk_public_header_check OBJECT ${_checks})
target_include_directories(convsdk_public_header_check PRIVATE "${_stage}")

# --- Libraries and headers.
set(_include_root "${CMAKE_INSTALL_INCLUDEDIR}/convsdk")
foreach(lib ${CONVSDK_INSTALL_LIBRARIES})
  target_include_directories(${lib} INTERFACE "$<INSTALL_INTERFACE:${_include_root}>")
endforeach()
add_library(convsdk INTERFACE)
target_link_libraries(convsdk INTERFACE convsdk_core)
add_library(convsdk::convsdk ALIAS convsdk)

install(TARGETS convsdk ${CONVSDK_INSTALL_LIBRARIES}
        EXPORT convsdkTargets
        ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}"
        LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
        INCLUDES DESTINATION "${_include_root}")
foreach(h ${CONVSDK_PUBLIC_HEADERS})
  get_filename_component(sub "${h}" DIRECTORY)
  install(FILES "${CMAKE_SOURCE_DIR}/${h}" DESTINATION "${_include_root}/${sub}")
endforeach()

# --- Resources.
foreach(dir ${CONVSDK_RESOURCE_DIRS})
  install(DIRECTORY "${dir}" DESTINATION "${CMAKE_INSTALL_DATADIR}/convsdk" OPTIONAL)
endforeach()

# --- CMake package.
set(_cmake_dir "${CMAKE_INSTALL_LIBDIR}/cmake/convsdk")
install(EXPORT convsdkTargets NAMESPACE convsdk:: DESTINATION "${_cmake_dir}")
configure_package_config_file("${CMAKE_SOURCE_DIR}/cmake/convsdkConfig.cmake.in"
                              "${CMAKE_BINARY_DIR}/convsdkConfig.cmake"
                              INSTALL_DESTINATION "${_cmake_dir}")
write_basic_package_version_file("${CMAKE_BINARY_DIR}/convsdkConfigVersion.cmake"
                                 VERSION ${CONVSDK_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES "${CMAKE_BINARY_DIR}/convsdkConfig.cmake"
              "${CMAKE_BINARY_DIR}/convsdkConfigVersion.cmake"
        DESTINATION "${_cmake_dir}")

# --- pkg-config. The libraries are static, so their dependencies are
# public requirements.
# The prefix is found from the file's own place, so the package may be
# installed to any prefix (cmake --install --prefix).
file(RELATIVE_PATH CONVSDK_PC_TO_PREFIX "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
string(REGEX REPLACE "/$" "" CONVSDK_PC_TO_PREFIX "${CONVSDK_PC_TO_PREFIX}")
configure_file("${CMAKE_SOURCE_DIR}/cmake/convsdk.pc.in" "${CMAKE_BINARY_DIR}/convsdk.pc" @ONLY)
install(FILES "${CMAKE_BINARY_DIR}/convsdk.pc" DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
