# Cross build for 64-bit Windows with Debian's MinGW-w64 (POSIX thread model,
# so that std::thread and std::mutex are available).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZFW_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZFW_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZFW_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ZFW_MINGW_TRIPLE}-windres)
set(CMAKE_OBJDUMP ${ZFW_MINGW_TRIPLE}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${ZFW_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest starts every test program through Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tools/wine/run-under-wine.sh)
