# What the platform has beyond POSIX. The library's sources use each of
# these interfaces only when its TALVERN_HAVE_... definition is 1, and a
# POSIX fallback otherwise; TALVERN_FORCE_FALLBACKS sets every one to 0.
include(CheckCXXSymbolExists)
include(CheckStructHasMember)

# glibc gives 32-bit targets 32-bit off_t, ino_t and time_t unless asked
# (the year 2038, EOVERFLOW on large files and inode numbers); elsewhere
# they are 64 bits already.
check_cxx_symbol_exists(__GLIBC__ limits.h TALVERN_GLIBC)
set(TALVERN_LARGEFILE_DEFINITIONS)
if(TALVERN_GLIBC)
  set(TALVERN_LARGEFILE_DEFINITIONS _FILE_OFFSET_BITS=64 _TIME_BITS=64)
endif()
list(TRANSFORM TALVERN_LARGEFILE_DEFINITIONS PREPEND -D OUTPUT_VARIABLE CMAKE_REQUIRED_DEFINITIONS)

set(TALVERN_PLATFORM_INTERFACES
    STRERRORDESC_NP  # glibc 2.32: the error text without the locale's words
    FDATASYNC        # absent on macOS: fsync then
    F_FULLFSYNC      # macOS: fsync there does not reach the disk itself
    ST_MTIM          # the modification time's nanoseconds, POSIX 2008 ...
    ST_MTIMESPEC     # ... or the BSDs' and macOS's name for it
    VFORK            # gone from POSIX 2008: fork then
    PIPE2            # the exec error's pipe made close-on-exec at once
    CHILD_SUBREAPER  # Linux: what the archiver's shell leaves becomes ours
    TM_GMTOFF)       # a broken-down time's offset from UTC
if(NOT TALVERN_FORCE_FALLBACKS)
  check_cxx_symbol_exists(strerrordesc_np string.h TALVERN_HAVE_STRERRORDESC_NP)
  check_cxx_symbol_exists(fdatasync unistd.h TALVERN_HAVE_FDATASYNC)
  check_cxx_symbol_exists(F_FULLFSYNC fcntl.h TALVERN_HAVE_F_FULLFSYNC)
  check_struct_has_member("struct stat" st_mtim sys/stat.h TALVERN_HAVE_ST_MTIM LANGUAGE CXX)
  check_struct_has_member("struct stat" st_mtimespec sys/stat.h TALVERN_HAVE_ST_MTIMESPEC
                          LANGUAGE CXX)
  check_cxx_symbol_exists(vfork unistd.h TALVERN_HAVE_VFORK)
  check_cxx_symbol_exists(pipe2 unistd.h TALVERN_HAVE_PIPE2)
  check_cxx_symbol_exists(PR_SET_CHILD_SUBREAPER sys/prctl.h TALVERN_HAVE_CHILD_SUBREAPER)
  check_struct_has_member("struct tm" tm_gmtoff time.h TALVERN_HAVE_TM_GMTOFF LANGUAGE CXX)
endif()
unset(CMAKE_REQUIRED_DEFINITIONS)

set(TALVERN_PLATFORM_DEFINITIONS)
set(fallbacks)
foreach(have ${TALVERN_PLATFORM_INTERFACES})
  if(NOT TALVERN_FORCE_FALLBACKS AND TALVERN_HAVE_${have})
    list(APPEND TALVERN_PLATFORM_DEFINITIONS TALVERN_HAVE_${have}=1)
  else()
    list(APPEND TALVERN_PLATFORM_DEFINITIONS TALVERN_HAVE_${have}=0)
    list(APPEND fallbacks ${have})
  endif()
endforeach()
if(fallbacks)
  string(REPLACE ";" " " fallbacks "${fallbacks}")
  message(STATUS "Not used (a POSIX fallback stands in): ${fallbacks}")
endif()
