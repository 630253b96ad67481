# The GTK3 + WebKitGTK backend of the shell and the front-end bundle it serves. Included by the
# shell's CMakeLists after platform_shell is declared.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
find_package(ZLIB REQUIRED)

# The compiled web front end; when the folder is missing the window shows a built-in page.
set(FENDRA_FRONTEND_DIST "${CMAKE_SOURCE_DIR}/../dist" CACHE PATH "Front-end bundle folder to embed")

add_executable(fendra_asset_pack ${CMAKE_CURRENT_LIST_DIR}/asset_pack_main.cpp
               ${CMAKE_CURRENT_LIST_DIR}/asset_pack.cpp)
target_include_directories(fendra_asset_pack PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(fendra_asset_pack PRIVATE platform_base fmt::fmt ZLIB::ZLIB)

file(GLOB_RECURSE fendra_frontend_files CONFIGURE_DEPENDS "${FENDRA_FRONTEND_DIST}/*")
set(fendra_pack "${CMAKE_CURRENT_BINARY_DIR}/front_end.pack")
add_custom_command(OUTPUT ${fendra_pack}
    COMMAND fendra_asset_pack "${FENDRA_FRONTEND_DIST}" ${fendra_pack}
    DEPENDS fendra_asset_pack ${fendra_frontend_files}
    COMMENT "Packing the front-end bundle")
set(FENDRA_FRONT_END_PACK ${fendra_pack})
configure_file(${CMAKE_CURRENT_LIST_DIR}/embedded_front_end.cpp.in
               ${CMAKE_CURRENT_BINARY_DIR}/embedded_front_end.cpp @ONLY)
set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/embedded_front_end.cpp PROPERTIES
    OBJECT_DEPENDS ${fendra_pack})
target_sources(platform_shell PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/embedded_front_end.cpp ${fendra_pack})
target_link_libraries(platform_shell PUBLIC PkgConfig::GTK3 PkgConfig::WEBKITGTK ZLIB::ZLIB)
