# Cross-compiling the plug-in module itself for 64-bit Windows with Debian's MinGW-w64 gcc, on
# the kit scripts/fetch-windows-kit.sh puts into the cache: newer MinGW-w64 headers and import
# libraries (the framework's Direct2D and DirectWrite code needs declarations older ones lack),
# static zlib, libpng and libjpeg, and a copy of the framework patched for MinGW.
include("${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake")

set(KEYFERRY_WINDOWS_KIT "$ENV{KEYFERRY_WINDOWS_KIT}" CACHE PATH "The folder scripts/fetch-windows-kit.sh printed")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KEYFERRY_WINDOWS_KIT)
if(NOT EXISTS "${KEYFERRY_WINDOWS_KIT}/mingw/usr/x86_64-w64-mingw32/include/d2d1_3.h")
    message(FATAL_ERROR "KEYFERRY_WINDOWS_KIT (${KEYFERRY_WINDOWS_KIT}) holds no Windows kit: run scripts/fetch-windows-kit.sh")
endif()

set(mingw_root "${KEYFERRY_WINDOWS_KIT}/mingw/usr/x86_64-w64-mingw32")
execute_process(COMMAND "${CMAKE_C_COMPILER}" -print-file-name=include
                OUTPUT_VARIABLE gcc_include OUTPUT_STRIP_TRAILING_WHITESPACE)
get_filename_component(gcc_dir "${gcc_include}" DIRECTORY)

# gcc's own folders and libstdc++'s stay; the kit's headers take the place of the system's older
# ones, which -nostdinc drops; then the kit's image codecs.
set(c_includes "-isystem ${gcc_dir}/include -isystem ${gcc_dir}/include-fixed -isystem ${mingw_root}/include")
set(c_includes "${c_includes} -isystem ${KEYFERRY_WINDOWS_KIT}/deps/include")
set(cxx_includes "-isystem ${gcc_dir}/include/c++ -isystem ${gcc_dir}/include/c++/x86_64-w64-mingw32 -isystem ${gcc_dir}/include/c++/backward")
# Windows 10 version 2004 and later: the version the framework's Direct2D code is written for.
set(windows_version "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00 -DNTDDI_VERSION=0x0A00000C")
set(CMAKE_C_FLAGS_INIT "-nostdinc ${c_includes} ${windows_version}")
set(CMAKE_CXX_FLAGS_INIT "-nostdinc ${cxx_includes} ${c_includes} ${windows_version}")
set(CMAKE_RC_FLAGS_INIT "-I${mingw_root}/include")

set(link_paths "-B${mingw_root}/lib -L${mingw_root}/lib -L${KEYFERRY_WINDOWS_KIT}/deps/lib")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static ${link_paths}")
# The module needs only the system's DLLs: C and C++ runtimes and threads linked in; no symbols.
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -s ${link_paths}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static ${link_paths}")
list(PREPEND CMAKE_FIND_ROOT_PATH "${KEYFERRY_WINDOWS_KIT}/deps" "${KEYFERRY_WINDOWS_KIT}/mingw/usr/x86_64-w64-mingw32")
