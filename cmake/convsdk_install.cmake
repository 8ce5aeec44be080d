# Installation: the libraries, the public headers, the resources folder, a
# CMake package with two components and a pkg-config file for each.
#
#   core       convsdk::core (also convsdk::convsdk): the conversation core
#              with its audio front end and base library; convsdk.pc
#   videochat  convsdk::videochat: the session object (LMVideoChat), the
#              conversation manager and the platform layer they run on,
#              with the core; convsdk-videochat.pc
#
# find_package(convsdk) loads both; find_package(convsdk COMPONENTS core)
# only the core. The public headers are the only headers installed, each
# below include/convsdk at its path in the tree ("core/conversation.h",
# "Source/LMVideoChat.h"). Each compiles alone with only the public headers
# on the include path (and JsonCpp's for the voice-chat layer), which the
# target convsdk_public_header_check proves in every build. Nothing of the
# simulated cloud or the test support is installed.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(CONVSDK_VERSION 0.5.6)

# Headers a host includes, relative to the repository root.
set(CONVSDK_CORE_HEADERS
    core/conversation.h
    core/conv_types.h
    core/event/conv_event.h)
set(CONVSDK_VIDEOCHAT_HEADERS
    Source/LMVideoChat.h
    Source/LMVoiceChatManager.h
    Source/LMVoiceChatTypes.h
    Source/LMRTCManager.h
    Source/LMAudioRecorder.h
    Source/Libs/Headers/NativeConversation.h
    Source/Base/LMAtomic.h
    Source/Base/LMCallbackSlot.h
    Source/Base/LMGCDTimer.h
    Source/Base/LMVoiceChatUsageTimeManager.h
    # What an application plugs in or drives: its RTC engine and HTTP
    # client, its folders, the lifecycle notifications, the main queue, the
    # clock, the console and the audio input.
    platform/rtc/rtc_engine.h
    platform/rtc/video_view.h
    platform/net/http_client.h
    platform/system/paths.h
    platform/system/notification_center.h
    platform/dispatch/dispatch_queue.h
    platform/dispatch/clock.h
    platform/dispatch/timer_source.h
    platform/console/console.h
    platform/audio/audio_input_device.h
    platform/audio/audio_unit.h
    platform/audio/pcm_source.h
    platform/ui/share_sheet.h)

# Libraries of each component, lowest last.
set(CONVSDK_CORE_LIBRARIES convsdk_core convsdk_frontend convsdk_runtime)
set(CONVSDK_VIDEOCHAT_LIBRARIES lmvideochat lmplatform)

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

# --- Public header check: each header compiled alone (and twice, for its
# guard) with only the staged public headers on the include path.
set(_stage "${CMAKE_BINARY_DIR}/public_include")
function(_convsdk_header_checks out)
  set(checks "")
  foreach(h ${ARGN})
    configure_file("${CMAKE_SOURCE_DIR}/${h}" "${_stage}/${h}" COPYONLY)
    string(MAKE_C_IDENTIFIER "${h}" id)
    set(src "${CMAKE_BINARY_DIR}/public_header_check/${id}.cc")
    file(WRITE "${src}.in" "#include \"${h}\"\n#include \"${h}\"  // and guarded\n")
    configure_file("${src}.in" "${src}" COPYONLY)
    list(APPEND checks "${src}")
  endforeach()
  set(${out} "${checks}" PARENT_SCOPE)
endfunction()
_convsdk_header_checks(_core_checks ${CONVSDK_CORE_HEADERS})
_convsdk_header_checks(_videochat_checks ${CONVSDK_VIDEOCHAT_HEADERS})
add_library(convsdk_public_header_check OBJECT ${_core_checks})
target_include_directories(convsdk_public_header_check PRIVATE "${_stage}")
add_library(convsdk_videochat_public_header_check OBJECT ${_videochat_checks})
target_include_directories(convsdk_videochat_public_header_check PRIVATE "${_stage}")
target_include_directories(convsdk_videochat_public_header_check SYSTEM PRIVATE
                           $<TARGET_PROPERTY:PkgConfig::JSONCPP,INTERFACE_INCLUDE_DIRECTORIES>)
# The list of what is installed, for scripts/check-install.
set(_listed ${CONVSDK_CORE_HEADERS} ${CONVSDK_VIDEOCHAT_HEADERS})
list(SORT _listed)
list(JOIN _listed "\n" _listed_text)
file(WRITE "${CMAKE_BINARY_DIR}/convsdk_public_headers.txt" "${_listed_text}\n")

# --- Libraries, component targets and headers.
set(_include_root "${CMAKE_INSTALL_INCLUDEDIR}/convsdk")
foreach(lib ${CONVSDK_CORE_LIBRARIES} ${CONVSDK_VIDEOCHAT_LIBRARIES})
  target_include_directories(${lib} INTERFACE "$<INSTALL_INTERFACE:${_include_root}>")
endforeach()
add_library(convsdk_package_core INTERFACE)
target_link_libraries(convsdk_package_core INTERFACE convsdk_core)
set_target_properties(convsdk_package_core PROPERTIES EXPORT_NAME core)
add_library(convsdk_package_convsdk INTERFACE)
target_link_libraries(convsdk_package_convsdk INTERFACE convsdk_core)
set_target_properties(convsdk_package_convsdk PROPERTIES EXPORT_NAME convsdk)
add_library(convsdk_package_videochat INTERFACE)
target_link_libraries(convsdk_package_videochat INTERFACE lmvideochat)
set_target_properties(convsdk_package_videochat PROPERTIES EXPORT_NAME videochat)
add_library(convsdk::core ALIAS convsdk_package_core)
add_library(convsdk::convsdk ALIAS convsdk_package_convsdk)
add_library(convsdk::videochat ALIAS convsdk_package_videochat)

install(TARGETS convsdk_package_core convsdk_package_convsdk ${CONVSDK_CORE_LIBRARIES}
        EXPORT convsdkCoreTargets
        ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}"
        LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
        INCLUDES DESTINATION "${_include_root}")
install(TARGETS convsdk_package_videochat ${CONVSDK_VIDEOCHAT_LIBRARIES}
        EXPORT convsdkVideochatTargets
        ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}"
        LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
        INCLUDES DESTINATION "${_include_root}")
foreach(h ${CONVSDK_CORE_HEADERS} ${CONVSDK_VIDEOCHAT_HEADERS})
  get_filename_component(sub "${h}" DIRECTORY)
  install(FILES "${CMAKE_SOURCE_DIR}/${h}" DESTINATION "${_include_root}/${sub}")
endforeach()

# --- Resources.
foreach(dir ${CONVSDK_RESOURCE_DIRS})
  install(DIRECTORY "${dir}" DESTINATION "${CMAKE_INSTALL_DATADIR}/convsdk" OPTIONAL)
endforeach()

# --- CMake package.
set(_cmake_dir "${CMAKE_INSTALL_LIBDIR}/cmake/convsdk")
install(EXPORT convsdkCoreTargets NAMESPACE convsdk:: DESTINATION "${_cmake_dir}")
install(EXPORT convsdkVideochatTargets NAMESPACE convsdk:: DESTINATION "${_cmake_dir}")
configure_package_config_file("${CMAKE_SOURCE_DIR}/cmake/convsdkConfig.cmake.in"
                              "${CMAKE_BINARY_DIR}/convsdkConfig.cmake"
                              INSTALL_DESTINATION "${_cmake_dir}")
write_basic_package_version_file("${CMAKE_BINARY_DIR}/convsdkConfigVersion.cmake"
                                 VERSION ${CONVSDK_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES "${CMAKE_BINARY_DIR}/convsdkConfig.cmake"
              "${CMAKE_BINARY_DIR}/convsdkConfigVersion.cmake"
        DESTINATION "${_cmake_dir}")

# --- pkg-config. The libraries are static, so their dependencies are
# public requirements. The prefix is found from the file's own place, so the
# package may be installed to any prefix (cmake --install --prefix).
file(RELATIVE_PATH CONVSDK_PC_TO_PREFIX "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
string(REGEX REPLACE "/$" "" CONVSDK_PC_TO_PREFIX "${CONVSDK_PC_TO_PREFIX}")
foreach(pc convsdk convsdk-videochat)
  configure_file("${CMAKE_SOURCE_DIR}/cmake/${pc}.pc.in" "${CMAKE_BINARY_DIR}/${pc}.pc" @ONLY)
  install(FILES "${CMAKE_BINARY_DIR}/${pc}.pc" DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
endforeach()
