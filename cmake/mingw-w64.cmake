# Cross build for 64-bit Windows with Debian's MinGW-w64 (posix thread model, for std::thread).
# Everything links statically, so that ruzudozi.exe and the test programs run alone. The
# dependencies come from RUZUDOZI_WIN_PREFIX (scripts/windows-deps builds them there).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)

if(NOT RUZUDOZI_WIN_PREFIX)
  set(RUZUDOZI_WIN_PREFIX $ENV{RUZUDOZI_WIN_PREFIX})
endif()
set(RUZUDOZI_WIN_PREFIX ${RUZUDOZI_WIN_PREFIX} CACHE PATH "Prefix of the Windows builds of the dependencies")
set(CMAKE_FIND_ROOT_PATH /usr/${triple} ${RUZUDOZI_WIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(ZLIB_USE_STATIC_LIBS ON)
set(ENV{PKG_CONFIG_LIBDIR} ${RUZUDOZI_WIN_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Windows 7 API level at least (SetFileInformationByHandle, FILE_RENAME_INFO, CNG).
add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601 UNICODE _UNICODE)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

